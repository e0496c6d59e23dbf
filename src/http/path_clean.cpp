/*
 * Normalizes slash-separated paths by text alone. cleanPath splits on '/', drops empty and "."
 * segments, and cancels each ".." against the segment kept before it, then joins what is left.
 * cleanRequestPath roots the path first and puts back a trailing slash that cleanPath removes.
 */
#include "http/path_clean.h"

// Hand-written: std::filesystem's lexically_normal leaves a trailing slash
// after ".." ("/a/b/.." gives "/a/"), where request paths need "/a".

#include <vector>

namespace varnodel::http {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> segments;
  size_t dotdotFloor = 0;  // leading ".." segments of a relative path are kept
  size_t pos = 0;
  // The loop runs while pos <= size, so a last segment with no slash after it is still read; a
  // trailing slash yields an empty segment, which is skipped.
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // Only segments above the kept leading ".." can be popped, so "../../a" keeps both ".."
      // segments; in a rooted path a ".." at the root is dropped: "/../a" gives "/a".
      if (segments.size() > dotdotFloor) {
        segments.pop_back();
      } else if (!rooted) {
        segments.push_back(seg);
        ++dotdotFloor;
      }
      continue;
    }
    segments.push_back(seg);
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(segments[i]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string cleanRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted;
  if (path.front() != '/') {
    rooted = "/";
    rooted.append(path);
    path = rooted;
  }
  std::string cleaned = cleanPath(path);
  // Example: "a/b/" is rooted to "/a/b/", cleaned to "/a/b", then gets its slash back.
  if (path.back() == '/' && cleaned != "/") cleaned.push_back('/');
  return cleaned;
}

}  // namespace varnodel::http
