/*
 * Table test of parseRange. It classifies a Range header against a resource size as Ignore,
 * Ranges, Unsatisfiable or Invalid, and returns each range as a start and a length.
 */
#include <gtest/gtest.h>

#include "http/byte_range.h"

namespace varnodel::http {
namespace {

using Kind = RangeRequest::Kind;

// Worked numbers for size 100: "0-9" gives start 0, length 10, and "-20" gives the last 20 bytes,
// starting at 80. "-200" and "50-500" are cut to the resource. A unit other than bytes is ignored.
// A start at or past the size cannot be satisfied, and in a list such parts are dropped while the
// others are kept.
TEST(ParseRange, Table) {
  struct Case {
    const char* header;
    std::uint64_t size;
    Kind kind;
    std::vector<ByteRange> ranges;
  };
  const Case cases[] = {
      {"", 100, Kind::Ignore, {}},
      {"items=0-5", 100, Kind::Ignore, {}},
      {"bytes=0-9", 100, Kind::Ranges, {{0, 10}}},
      {"BYTES=0-9", 100, Kind::Ranges, {{0, 10}}},
      {"bytes=90-", 100, Kind::Ranges, {{90, 10}}},
      {"bytes=-20", 100, Kind::Ranges, {{80, 20}}},
      {"bytes=-200", 100, Kind::Ranges, {{0, 100}}},
      {"bytes=50-500", 100, Kind::Ranges, {{50, 50}}},
      {"bytes=99-99", 100, Kind::Ranges, {{99, 1}}},
      {"bytes= 0-1 , 5-6", 100, Kind::Ranges, {{0, 2}, {5, 2}}},
      {"bytes=100-", 100, Kind::Unsatisfiable, {}},
      {"bytes=100-200", 100, Kind::Unsatisfiable, {}},
      {"bytes=-0", 100, Kind::Unsatisfiable, {}},
      {"bytes=0-", 0, Kind::Unsatisfiable, {}},
      {"bytes=-5", 0, Kind::Unsatisfiable, {}},
      {"bytes=200-300,0-0", 100, Kind::Ranges, {{0, 1}}},
      {"bytes=5-3", 100, Kind::Invalid, {}},
      {"bytes=a-b", 100, Kind::Invalid, {}},
      {"bytes=1", 100, Kind::Invalid, {}},
      {"bytes=", 100, Kind::Invalid, {}},
      {"bytes=,", 100, Kind::Invalid, {}},
      {"bytes=--1", 100, Kind::Invalid, {}},
      {"bytes=+1-2", 100, Kind::Invalid, {}},
      {"bytes", 100, Kind::Invalid, {}},
      {"bytes=99999999999999999999-", 100, Kind::Invalid, {}},
  };
  for (const auto& c : cases) {
    RangeRequest r = parseRange(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind) << c.header;
    EXPECT_EQ(r.ranges, c.ranges) << c.header;
  }
}

}  // namespace
}  // namespace varnodel::http
