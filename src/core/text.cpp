#include "core/text.h"

#include <limits>

namespace varnodel::text {

namespace {
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string_view trim(std::string_view s, std::string_view chars) noexcept {
  const size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(chars) - b + 1);
}

// Hand-written: std::from_chars rejects a leading "+" and gives no value on
// overflow, where some callers want the limit.
ParsedInt parseInteger(std::string_view s) noexcept {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return {};
  // The magnitude accumulates as unsigned; the limit of a negative value is
  // one larger than that of a positive one.
  const uint64_t limit = negative ? uint64_t{1} << 63 : uint64_t{std::numeric_limits<int64_t>::max()};
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return {};
    const unsigned d = static_cast<unsigned>(c - '0');
    if (!overflow && v > (limit - d) / 10) overflow = true;
    if (!overflow) v = v * 10 + d;
  }
  if (overflow)
    return {ParsedInt::OutOfRange,
            negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max()};
  if (negative) return {ParsedInt::Ok, v == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v)};
  return {ParsedInt::Ok, static_cast<int64_t>(v)};
}

}  // namespace varnodel::text
