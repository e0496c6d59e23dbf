/*
 * Parses a Range header into byte ranges clipped to a file size. number accepts only plain digit
 * runs, and parseRange splits the text after '=' on commas, turning each spec into a start and
 * length or rejecting the whole header.
 */
#include "http/byte_range.h"

// Hand-written: Beast has no Range parser and the grammar is a few lines.

#include <charconv>
#include <optional>

#include "core/text.h"

namespace varnodel::http {
namespace {

std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // Only ASCII digits pass, so a sign or inner blank makes the spec invalid; from_chars below
  // still refuses a value too large for 64 bits.
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

RangeRequest parseRange(std::string_view header, std::uint64_t size) {
  RangeRequest out;
  header = text::trim(header);
  if (header.empty()) return out;
  size_t eq = header.find('=');
  if (eq == std::string_view::npos) return {RangeRequest::Kind::Invalid, {}};
  // A unit other than bytes returns the default Ignore, so the whole file is sent.
  if (!text::iequals(text::trim(header.substr(0, eq)), "bytes")) return out;

  std::string_view specs = header.substr(eq + 1);
  bool any = false;
  while (true) {
    size_t comma = specs.find(',');
    std::string_view item = text::trim(specs.substr(0, comma));
    if (!item.empty()) {
      any = true;
      size_t dash = item.find('-');
      if (dash == std::string_view::npos) return {RangeRequest::Kind::Invalid, {}};
      std::string_view first = text::trim(item.substr(0, dash));
      std::string_view last = text::trim(item.substr(dash + 1));
      if (first.empty()) {
        // Suffix range: the final N bytes.
        auto n = number(last);
        if (!n) return {RangeRequest::Kind::Invalid, {}};
        // Example: "bytes=-200" on a 150-byte file gives start 0, length 150; a zero count or an
        // empty file adds nothing.
        if (*n > 0 && size > 0) {
          std::uint64_t len = std::min(*n, size);
          out.ranges.push_back({size - len, len});
        }
      } else {
        auto a = number(first);
        if (!a) return {RangeRequest::Kind::Invalid, {}};
        std::uint64_t end;  // inclusive
        if (last.empty()) {
          end = size == 0 ? 0 : size - 1;
        } else {
          auto b = number(last);
          if (!b || *b < *a) return {RangeRequest::Kind::Invalid, {}};
          end = size == 0 ? 0 : std::min(*b, size - 1);
        }
        // Example: "bytes=100-999" on a 500-byte file clips the end to 499, giving start 100,
        // length 400; a start at or past 500 is dropped.
        if (*a < size) out.ranges.push_back({*a, end - *a + 1});
      }
    }
    if (comma == std::string_view::npos) break;
    specs.remove_prefix(comma + 1);
  }
  // Only commas and blanks after "bytes=" count as malformed.
  if (!any) return {RangeRequest::Kind::Invalid, {}};
  out.kind = out.ranges.empty() ? RangeRequest::Kind::Unsatisfiable : RangeRequest::Kind::Ranges;
  return out;
}

}  // namespace varnodel::http
