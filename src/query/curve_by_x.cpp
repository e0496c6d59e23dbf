#include "query/curve_by_x.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/text.h"
#include "http/answer.h"
#include "json/json.h"
#include "query/keyed_reads.h"
#include "query/parse_int.h"
#include "query/read_job.h"
#include "storage/database.h"

namespace varnodel::query {

namespace {

struct Curve {
  int64_t fixId = 0;
  std::vector<int64_t> xTimes;
  std::vector<double> yValues;
  std::optional<bool> reduced;  // set when max_points was asked for
};

// The optional parameters; none of them changes the answer when absent.
struct CurveOptions {
  std::optional<TimeWindow> window;
  std::optional<int64_t> maxPoints;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Digits with at most one point and at least one digit; returns the end.
size_t mantissaEnd(std::string_view s, size_t i, bool hex) {
  size_t digits = 0;
  bool point = false;
  for (; i < s.size(); ++i) {
    if (s[i] == '.' && !point) {
      point = true;
    } else if (hex ? isHexDigit(s[i]) : isDigit(s[i])) {
      ++digits;
    } else {
      break;
    }
  }
  return digits ? i : std::string_view::npos;
}

// An exponent marker, an optional sign and at least one digit, up to the end.
bool exponentToEnd(std::string_view s, size_t i) {
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i)
    if (!isDigit(s[i])) return false;
  return true;
}

int64_t nearestPosition(const std::vector<double>& xVals, double targetNM) {
  int64_t fixId = 0;
  double minDiff = std::numeric_limits<double>::max();
  for (size_t i = 0; i < xVals.size(); ++i) {
    const double diff = std::fabs(xVals[i] - targetNM);
    // Strictly smaller: a tie keeps the earlier position, NaN never wins.
    if (diff < minDiff) {
      minDiff = diff;
      fixId = static_cast<int64_t>(i);
    }
  }
  return fixId;
}

Curve loadCurve(storage::Conn& conn, const std::string& sn, double targetNM, std::optional<TimeWindow> window) {
  const auto latestBatch = latestAxisBatch(conn, sn);
  if (!latestBatch) throw http::HttpError{404, "no data for this SN"};
  const std::vector<double> xVals = readAxis(conn, *latestBatch, sn);
  if (xVals.empty()) throw http::HttpError{404, "no x data"};

  Curve c;
  c.fixId = nearestPosition(xVals, targetNM);
  for (const auto& [t, v] : valuesAtPosition(conn, sn, c.fixId, window)) {
    c.xTimes.push_back(t);
    c.yValues.push_back(v.value_or(0.0));
  }
  return c;
}

// Keys in sorted order, as the answer is an object built from a text-keyed
// table; empty lists are null.
std::string encodeCurve(const Curve& c, const std::string& sn) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("fix_id");
  w.integer(c.fixId);
  if (c.reduced) {
    w.key("reduced");
    w.boolean(*c.reduced);
  }
  w.key("sn");
  w.string(sn);
  w.key("x_values");
  if (c.xTimes.empty()) {
    w.null();
  } else {
    w.beginArray();
    for (int64_t t : c.xTimes) w.integer(t);
    w.endArray();
  }
  w.key("y_values");
  if (c.yValues.empty()) {
    w.null();
  } else {
    w.beginArray();
    w.numbers(c.yValues.data(), c.yValues.size());
    w.endArray();
  }
  w.endObject();
  out.push_back('\n');
  return out;
}

CurveOptions curveOptions(const http::Context& ctx) {
  auto bound = [&ctx](std::string_view name) -> std::optional<int64_t> {
    const std::string text = ctx.req.query(name);
    if (text.empty()) return std::nullopt;
    auto v = parseInt64(text);
    if (!v) throw http::HttpError{400, "invalid " + std::string(name) + ": " + text};
    return v;
  };
  CurveOptions o;
  const auto from = bound("from");
  const auto to = bound("to");
  if (from || to) {
    o.window = TimeWindow{from.value_or(std::numeric_limits<int64_t>::min()),
                          to.value_or(std::numeric_limits<int64_t>::max())};
    if (o.window->from > o.window->to) throw http::HttpError{400, "invalid window: from is after to"};
  }
  const std::string max = ctx.req.query("max_points");
  if (!max.empty()) {
    o.maxPoints = parseInt64(max);
    if (!o.maxPoints || *o.maxPoints < 2)
      throw http::HttpError{400, "invalid max_points: " + max + " (an integer of at least 2)"};
  }
  return o;
}

}  // namespace

void reduceByTime(std::vector<int64_t>& times, std::vector<double>& values, int64_t maxPoints) {
  const size_t n = times.size();
  if (n <= static_cast<size_t>(maxPoints)) return;
  // Equal spans of time from the first point to the last, two points each.
  const int64_t buckets = maxPoints / 2;
  const __int128 t0 = times.front();
  const __int128 span = static_cast<__int128>(times.back()) - t0 + 1;
  auto bucketOf = [&](size_t i) { return static_cast<int64_t>((times[i] - t0) * buckets / span); };
  // The first NaN-free extreme wins; NaN is kept only where nothing else is.
  auto below = [](double a, double b) { return std::isnan(b) ? !std::isnan(a) : a < b; };
  auto above = [](double a, double b) { return std::isnan(b) ? !std::isnan(a) : a > b; };

  std::vector<int64_t> outTimes;
  std::vector<double> outValues;
  outTimes.reserve(static_cast<size_t>(2 * buckets));
  outValues.reserve(static_cast<size_t>(2 * buckets));
  for (size_t i = 0; i < n;) {
    const int64_t b = bucketOf(i);
    size_t lo = i, hi = i, j = i + 1;
    for (; j < n && bucketOf(j) == b; ++j) {
      if (below(values[j], values[lo])) lo = j;
      if (above(values[j], values[hi])) hi = j;
    }
    // In time order, so the reduced curve still runs left to right.
    const size_t first = std::min(lo, hi), second = std::max(lo, hi);
    outTimes.push_back(times[first]);
    outValues.push_back(values[first]);
    if (second != first) {
      outTimes.push_back(times[second]);
      outValues.push_back(values[second]);
    }
    i = j;
  }
  times = std::move(outTimes);
  values = std::move(outValues);
}

std::optional<double> parseNM(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  const bool sign = !s.empty() && (s[0] == '+' || s[0] == '-');
  if (sign) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (text::iequals(s, "inf") || text::iequals(s, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (!sign && text::iequals(s, "nan")) return std::numeric_limits<double>::quiet_NaN();

  const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  const size_t start = hex ? 2 : 0;
  const size_t end = mantissaEnd(s, start, hex);
  if (end == std::string_view::npos) return std::nullopt;
  if (end < s.size()) {
    const char marker = s[end];
    const bool ok = hex ? (marker == 'p' || marker == 'P') : (marker == 'e' || marker == 'E');
    if (!ok || !exponentToEnd(s, end + 1)) return std::nullopt;
  } else if (hex) {
    return std::nullopt;  // a hexadecimal mantissa needs its "p" exponent
  }

  double v = 0;
  const char* first = s.data() + start;
  const char* last = s.data() + s.size();
  const auto r = std::from_chars(first, last, v, hex ? std::chars_format::hex : std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars says only "out of range"; strtod tells overflow (HUGE_VAL)
    // from underflow (0 or a subnormal, which is kept). The text has been
    // checked above, so strtod reads exactly it.
    const std::string copy(text);
    errno = 0;
    v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) return std::nullopt;
    return v;
  }
  if (r.ec != std::errc() || r.ptr != last) return std::nullopt;
  return negative ? -v : v;
}

namespace {

boost::asio::awaitable<void> curveByX(http::Context& ctx) {
  const std::string sn = ctx.req.query("sn");
  const std::string nmStr = ctx.req.query("nm");
  if (sn.empty() || nmStr.empty()) throw http::HttpError{400, "missing sn or nm"};
  const auto targetNM = parseNM(nmStr);
  if (!targetNM) throw http::HttpError{400, "invalid nm"};
  const CurveOptions options = curveOptions(ctx);
  http::requireDatabase(storage::db);

  Curve curve;
  const std::string* name = &sn;
  auto load = [name, target = *targetNM, window = options.window](storage::Conn& c) {
    return loadCurve(c, *name, target, window);
  };
  curve = co_await readJob(ctx, load);

  if (options.maxPoints) {
    curve.reduced = curve.xTimes.size() > static_cast<size_t>(*options.maxPoints);
    reduceByTime(curve.xTimes, curve.yValues, *options.maxPoints);
  }
  // A non-finite value (PostgreSQL stores them) cannot be sent as JSON; say
  // so rather than answer 200 with an empty body.
  std::string body = http::encodeOr500([&] { return encodeCurve(curve, sn); });
  ctx.res.json(std::move(body));
}

}  // namespace

boost::asio::awaitable<void> apiCurveByX(http::Context& ctx) { co_await http::answer(ctx, curveByX(ctx)); }

}  // namespace varnodel::query
