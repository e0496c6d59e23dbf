/*
 * Picks a media type for an answer, either from a file name's extension through a fixed lookup
 * table or by matching a body's first bytes against a fixed sequence of signatures. Sniffing
 * checks HTML and XML openers after leading whitespace first, then byte signatures at offset zero
 * in a set order, so the first match wins. When none matches, any control byte other than tab,
 * newline, form feed, carriage return and escape makes the body binary.
 */
#include "http/content_type.h"

#include <algorithm>
#include <array>
#include <cctype>

// Hand-written: libmagic answers with its own file-type names (for example
// "application/json" or "text/x-c"), not with the browser sniffing rules that
// an answer without a Content-Type is expected to follow.
namespace varnodel::http {
namespace {

struct Extension {
  std::string_view ext;
  std::string_view type;
};

// Looked up by linear scan with the lowered extension including its dot, so ".JPG" matches ".jpg";
// the order does not matter.
constexpr std::array kExtensions{
    Extension{".avif", "image/avif"},
    Extension{".bmp", "image/bmp"},
    Extension{".css", "text/css; charset=utf-8"},
    Extension{".csv", "text/csv; charset=utf-8"},
    Extension{".gif", "image/gif"},
    Extension{".gz", "application/gzip"},
    Extension{".htm", "text/html; charset=utf-8"},
    Extension{".html", "text/html; charset=utf-8"},
    Extension{".ico", "image/vnd.microsoft.icon"},
    Extension{".jpeg", "image/jpeg"},
    Extension{".jpg", "image/jpeg"},
    Extension{".js", "text/javascript; charset=utf-8"},
    Extension{".json", "application/json"},
    Extension{".map", "application/json"},
    Extension{".md", "text/markdown; charset=utf-8"},
    Extension{".mjs", "text/javascript; charset=utf-8"},
    Extension{".mp3", "audio/mpeg"},
    Extension{".mp4", "video/mp4"},
    Extension{".otf", "font/otf"},
    Extension{".pdf", "application/pdf"},
    Extension{".png", "image/png"},
    Extension{".svg", "image/svg+xml"},
    Extension{".ttf", "font/ttf"},
    Extension{".txt", "text/plain; charset=utf-8"},
    Extension{".wasm", "application/wasm"},
    Extension{".webm", "video/webm"},
    Extension{".webmanifest", "application/manifest+json"},
    Extension{".webp", "image/webp"},
    Extension{".woff", "font/woff"},
    Extension{".woff2", "font/woff2"},
    Extension{".xml", "text/xml; charset=utf-8"},
    Extension{".zip", "application/zip"},
};

// Vertical tab is not whitespace here and counts as a binary byte.
bool isWhitespace(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Binary data bytes of the WHATWG sniffing rules.
bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

bool startsWith(std::string_view data, std::string_view sig) { return data.substr(0, sig.size()) == sig; }

// Pattern with mask: bytes where the mask is 0xFF must equal, 0xDF folds case.
bool maskedMatch(std::string_view data, std::string_view pattern, std::string_view mask) {
  if (data.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i]))
      return false;
  }
  return true;
}

// An HTML tag opener, letter case ignored, followed by a blank or '>'.
bool htmlTag(std::string_view data, std::string_view tag) {
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char d = static_cast<unsigned char>(data[i]);
    unsigned char t = static_cast<unsigned char>(tag[i]);
    // Only letters in the tag compare without case; '<', '!' and the digit of "<H1" must match
    // exactly.
    if (std::isalpha(t) ? (std::toupper(d) != std::toupper(t)) : d != t) return false;
  }
  // The byte after the tag must be a blank or '>', so "<BR>" does not match "<B" and data ending
  // right after the tag never matches.
  unsigned char next = static_cast<unsigned char>(data[tag.size()]);
  return next == ' ' || next == '>';
}

// Tried in this order; the first tag that htmlTag accepts at the first non-whitespace byte makes
// the body HTML.
constexpr std::array<std::string_view, 17> kHtmlTags{
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
    "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};

bool isMp4(std::string_view data) {
  if (data.size() < 12) return false;
  // The first four bytes are the big-endian size of the leading box, which must be a multiple of
  // 4, fit within the data and be named "ftyp".
  uint32_t boxSize = (uint32_t(uint8_t(data[0])) << 24) | (uint32_t(uint8_t(data[1])) << 16) |
                     (uint32_t(uint8_t(data[2])) << 8) | uint32_t(uint8_t(data[3]));
  if (boxSize % 4 != 0 || data.size() < boxSize || data.substr(4, 4) != "ftyp") return false;
  // Brands are 4-byte words from offset 8 to the box end; one whose first three bytes are "mp4"
  // matches.
  for (size_t i = 8; i + 3 <= boxSize; i += 4) {
    if (i == 12) continue;  // minor version, not a brand
    if (data.substr(i, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

std::string_view contentTypeByExtension(std::string_view fileName) {
  // Only the last path segment counts, so the dot in "a.d/readme" gives no extension.
  size_t slash = fileName.find_last_of('/');
  if (slash != std::string_view::npos) fileName.remove_prefix(slash + 1);
  size_t dot = fileName.find_last_of('.');
  if (dot == std::string_view::npos) return {};
  // The extension keeps its dot: "x.tar.gz" gives ".gz", and "Makefile" gives "".
  std::string ext(fileName.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& e : kExtensions)
    if (e.ext == ext) return e.type;
  return {};
}

std::string_view sniffContentType(std::string_view data) {
  // Only the first kSniffLength bytes count, for signatures and for the binary-byte scan alike.
  data = data.substr(0, kSniffLength);

  size_t firstNonWs = 0;
  while (firstNonWs < data.size() && isWhitespace(static_cast<unsigned char>(data[firstNonWs]))) ++firstNonWs;
  // Leading whitespace is skipped only for the HTML and XML checks; every signature below is
  // matched at offset zero of the untrimmed data.
  std::string_view text = data.substr(firstNonWs);
  for (std::string_view tag : kHtmlTags)
    if (htmlTag(text, tag)) return "text/html; charset=utf-8";
  if (startsWith(text, "<?xml")) return "text/xml; charset=utf-8";

  if (startsWith(data, "%PDF-")) return "application/pdf";
  if (startsWith(data, "%!PS-Adobe-")) return "application/postscript";
  if (startsWith(data, "\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (startsWith(data, "\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (startsWith(data, "\xEF\xBB\xBF")) return "text/plain; charset=utf-8";

  using namespace std::string_view_literals;
  // Each check below compares a fixed prefix, or a masked one where zero mask bytes skip the four
  // bytes in between; the first hit returns.
  if (startsWith(data, "\x00\x00\x01\x00"sv) || startsWith(data, "\x00\x00\x02\x00"sv))
    return "image/x-icon";
  if (startsWith(data, "BM")) return "image/bmp";
  if (startsWith(data, "GIF87a") || startsWith(data, "GIF89a")) return "image/gif";
  if (maskedMatch(data, "RIFF\0\0\0\0WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv))
    return "image/webp";
  if (startsWith(data, "\x89PNG\r\n\x1A\n")) return "image/png";
  if (startsWith(data, "\xFF\xD8\xFF")) return "image/jpeg";

  if (startsWith(data, "\x1A\x45\xDF\xA3")) return "video/webm";
  if (maskedMatch(data, ".snd"sv, "\xFF\xFF\xFF\xFF"sv)) return "audio/basic";
  if (maskedMatch(data, "FORM\0\0\0\0AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv))
    return "audio/aiff";
  if (startsWith(data, "ID3")) return "audio/mpeg";
  if (startsWith(data, "OggS\x00"sv)) return "application/ogg";
  if (startsWith(data, "MThd\x00\x00\x00\x06"sv)) return "audio/midi";
  if (maskedMatch(data, "RIFF\0\0\0\0AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv))
    return "video/avi";
  if (maskedMatch(data, "RIFF\0\0\0\0WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv))
    return "audio/wave";
  if (isMp4(data)) return "video/mp4";

  // Checked at offset 34, not at the start, so the data must hold at least 36 bytes.
  if (data.size() >= 36 && data.substr(34, 2) == "LP") return "application/vnd.ms-fontobject";
  if (startsWith(data, "\x00\x01\x00\x00"sv)) return "font/ttf";
  if (startsWith(data, "OTTO")) return "font/otf";
  if (startsWith(data, "ttcf")) return "font/collection";
  if (startsWith(data, "wOFF")) return "font/woff";
  if (startsWith(data, "wOF2")) return "font/woff2";

  if (startsWith(data, "\x1F\x8B\x08")) return "application/x-gzip";
  if (startsWith(data, "PK\x03\x04")) return "application/zip";
  if (startsWith(data, "Rar!\x1A\x07\x00"sv) || startsWith(data, "Rar!\x1A\x07\x01\x00"sv))
    return "application/x-rar-compressed";
  if (startsWith(data, "\x00\x61\x73\x6D"sv)) return "application/wasm";

  // Reached only when no signature matched: one binary byte anywhere in the window, even a NUL,
  // makes the body octet-stream, while bytes above 0x7F do not.
  for (unsigned char c : data)
    if (isBinaryByte(c)) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace varnodel::http
