#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace varnodel::query {

// A base-10 signed 64-bit integer: an optional "+" or "-", then digits only.
// Anything else, or a value out of range, gives nullopt.
std::optional<int64_t> parseInt64(std::string_view s);

}  // namespace varnodel::query
