#pragma once
#include <string_view>

namespace varnodel {
// The start banner: a newline, 15 rows of 104 characters, a row of 20 blanks.
extern const std::string_view ltxt1;
}  // namespace varnodel
