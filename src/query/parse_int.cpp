#include "query/parse_int.h"

#include <algorithm>
#include <charconv>

namespace varnodel::query {

std::optional<int64_t> parseInt64(std::string_view s) {
  // from_chars refuses a leading "+", and after stripping one it would take
  // "+-5"; so the form is checked here first.
  std::string_view digits = s;
  const bool plus = !s.empty() && s[0] == '+';
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  if (plus) s.remove_prefix(1);
  int64_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace varnodel::query
