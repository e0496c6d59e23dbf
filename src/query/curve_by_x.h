#pragma once
// /api/curve_by_x: the value at one X position followed across every stored
// frame of a device, in time order.
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/http_types.h"

namespace varnodel::query {

// The `nm` parameter as a 64-bit float: decimal with optional exponent,
// hexadecimal with a "p" exponent, NaN, and Inf or Infinity with an optional
// sign, letter case ignored. nullopt for anything else and for magnitudes
// beyond the largest finite double (values too small become 0 or subnormal).
std::optional<double> parseNM(std::string_view text);

boost::asio::awaitable<void> apiCurveByX(http::Context& ctx);

}  // namespace varnodel::query
