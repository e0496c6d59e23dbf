#pragma once
// Media types of answers: by file name extension, or sniffed from content.
#include <string>
#include <string_view>

namespace varnodel::http {

// How many leading bytes sniffContentType looks at.
inline constexpr size_t kSniffLength = 512;

// Media type for a file name's extension (case-insensitive), or "" when the
// built-in table does not know it.
std::string_view contentTypeByExtension(std::string_view fileName);

// Media type guessed from the first bytes of a body the way browsers sniff
// (HTML, XML, PDF, images, fonts, archives, ...): "text/plain;
// charset=utf-8" when nothing matched and no binary byte occurs, otherwise
// "application/octet-stream".
std::string_view sniffContentType(std::string_view data);

}  // namespace varnodel::http
