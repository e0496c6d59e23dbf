#pragma once
// The Range request header ("bytes=0-99", "bytes=500-", "bytes=-200").
#include <cstdint>
#include <string_view>
#include <vector>

namespace varnodel::http {

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

struct RangeRequest {
  enum class Kind {
    Ignore,         // no header, or a unit other than bytes: send the whole file
    Invalid,        // malformed bytes ranges
    Unsatisfiable,  // well formed, but no range overlaps the file
    Ranges,         // the satisfiable ranges, in request order
  };
  Kind kind = Kind::Ignore;
  std::vector<ByteRange> ranges;
};

// Parses `header` against a file of `size` bytes. Ranges that start at or past
// the end are dropped; ends past the file are clipped.
RangeRequest parseRange(std::string_view header, std::uint64_t size);

}  // namespace varnodel::http
