/*
 * Keeps only a fully successful text::parseInteger result; every other outcome gives nullopt.
 */
#include "query/parse_int.h"

#include "core/text.h"

namespace varnodel::query {

std::optional<int64_t> parseInt64(std::string_view s) {
  const text::ParsedInt p = text::parseInteger(s);
  if (p.outcome != text::ParsedInt::Ok) return std::nullopt;
  return p.value;
}

}  // namespace varnodel::query
