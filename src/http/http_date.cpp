/*
 * Formats and parses HTTP dates in UTC: output is always in the IMF-fixdate form, while input may
 * be in any of the three forms in kFormats, tried in order.
 */
#include "http/http_date.h"

#include <cstdio>
#include <ctime>

#include "core/platform.h"

namespace varnodel::http {
namespace {

constexpr const char* kFormats[] = {
    "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate
    "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
    "%a %b %e %H:%M:%S %Y",       // asctime
};

}  // namespace

std::string formatHttpDate(std::int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm utc = platform::utcTime(t);
  // Day and month names are fixed English words whatever the locale.
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // 64 bytes holds the 29-character fixed form with room to spare.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday], utc.tm_mday,
                months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return buf;
}

std::optional<std::int64_t> parseHttpDate(std::string_view text) {
  std::string s(text);
  for (const char* format : kFormats) {
    std::tm tm{};
    const char* end = platform::parseTime(s.c_str(), format, &tm);
    // A format counts only when it consumes the whole text, so trailing characters make every
    // format fail and give nullopt.
    if (end != nullptr && *end == '\0') return platform::utcSeconds(tm);
  }
  return std::nullopt;
}

}  // namespace varnodel::http
