#pragma once
// Small text helpers for protocol texts: ASCII only, no locale.
#include <cstdint>
#include <string_view>

namespace varnodel::text {

// Equal when ASCII letters are compared without regard to case.
bool iequals(std::string_view a, std::string_view b) noexcept;

// `s` without the leading and trailing characters found in `chars`.
std::string_view trim(std::string_view s, std::string_view chars = " \t") noexcept;

// A base-10 signed 64-bit integer: an optional "+" or "-", then one or more
// digits and nothing else. Each caller keeps its own rule for what the
// other outcomes mean.
struct ParsedInt {
  enum Outcome { Ok, Malformed, OutOfRange } outcome = Malformed;
  // Ok: the value; OutOfRange: the limit on the side of the sign; else 0.
  int64_t value = 0;
};
ParsedInt parseInteger(std::string_view s) noexcept;

}  // namespace varnodel::text
