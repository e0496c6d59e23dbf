#pragma once
// /api/curve_by_x: the value at one X position followed across every stored
// frame of a device, in time order.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/http_types.h"

namespace varnodel::query {

// The `nm` parameter as a 64-bit float: decimal with optional exponent,
// hexadecimal with a "p" exponent, NaN, and Inf or Infinity with an optional
// sign, letter case ignored. nullopt for anything else and for magnitudes
// beyond the largest finite double (values too small become 0 or subnormal).
std::optional<double> parseNM(std::string_view text);

// Keeps, of points in time order, at most maxPoints (>= 2): the time from the
// first point to the last is cut into maxPoints / 2 equal spans and each span
// keeps its lowest and its highest value (the earliest of equal ones), in
// time order, so peaks stay visible. Unchanged when there are no more points
// than that.
void reduceByTime(std::vector<int64_t>& times, std::vector<double>& values, int64_t maxPoints);

// Optional `from` and `to` (inclusive bounds on unixtime1) and `max_points`
// leave the answer as it always was when absent; with max_points it gains
// "reduced".
boost::asio::awaitable<void> apiCurveByX(http::Context& ctx);

}  // namespace varnodel::query
