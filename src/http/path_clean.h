#pragma once
// Lexical clean-up of slash-separated paths; the file system is not asked.
#include <string>
#include <string_view>

namespace varnodel::http {

// Shortest equivalent path: doubled slashes folded, "." segments dropped,
// ".." segments resolved against the segment before them; ".." at the root
// stays at the root. A trailing slash is dropped (except for "/"); an empty
// result is ".".
std::string cleanPath(std::string_view path);

// Cleaned form of a request path: always begins with "/", and a trailing
// slash of the request is kept ("/a/b/" stays "/a/b/").
std::string cleanRequestPath(std::string_view path);

}  // namespace varnodel::http
