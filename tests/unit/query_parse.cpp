// The text forms the query endpoints accept: nm of /api/curve_by_x, the
// composite keys of /api/data, and the trimming of a frame's series.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "query/api_data.h"
#include "query/curve_by_x.h"
#include "query/parse_int.h"

namespace varnodel::query {
namespace {

// Infinities compare equal under EXPECT_EQ, so the infinity spellings can sit in the same table as
// finite values; NaN cannot, and has its own test.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Each text must give exactly the listed double, for example hex 0x1.8p3 is 1.5 times 2^3, which
// is 12, and 0xAbp0 is 171 with hex digits in mixed case.
TEST(ParseNM, AcceptsTheUsualForms) {
  const struct {
    const char* text;
    double want;
  } cases[] = {
      {"550", 550},
      {"-1.5e3", -1500},
      {"1E2", 100},
      {"2.5e-1", 0.25},
      {".5", 0.5},
      {"5.", 5},
      {"+7", 7},
      {"007", 7},
      {"0x1.8p3", 12},
      {"0X1P-2", 0.25},
      {"-0x10p0", -16},
      {"0x.8p1", 1},
      {"0xAbp0", 171},
      {"inf", kInf},
      {"+Inf", kInf},
      {"-INFINITY", -kInf},
      {"Infinity", kInf},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"4.9e-324", std::numeric_limits<double>::denorm_min()},
      // Too small underflows quietly; only too large is refused.
      {"1e-400", 0},
      {"-1e-400", -0.0},
  };
  for (const auto& c : cases) {
    const auto got = parseNM(c.text);
    // ASSERT stops at the first unparsed text, so an empty optional is never dereferenced below.
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
    // EXPECT_EQ treats 0 and -0.0 as equal, so only this sign check shows that "-1e-400"
    // underflows to negative zero.
    EXPECT_EQ(std::signbit(*got), std::signbit(c.want)) << c.text;
  }
}

// NaN never equals itself, so isnan is checked instead; a signed NaN is refused, although signed
// infinities are accepted.
TEST(ParseNM, NaNInAnyCaseButWithoutSign) {
  for (const char* text : {"NaN", "nan", "NAN", "nAn"}) {
    const auto got = parseNM(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_TRUE(std::isnan(*got)) << text;
  }
  EXPECT_FALSE(parseNM("+nan"));
  EXPECT_FALSE(parseNM("-NaN"));
}

TEST(ParseNM, RefusesEverythingElse) {
  // Overflow to infinity (1e999, 0x1p5000), surrounding spaces, a hex mantissa without a p
  // exponent, partial infinity words, digit separators and a non-ASCII digit are all refused.
  for (const char* text : {"1e999", "-1e999", "1.8e308", "0x1p5000", "abc", "", " 5", "5 ", "1e", "1e+", "e5",
                           "0x1.8", "0x", "0xp1", "infin", "in", "infinityy", "1.2.3", "1_000", ".", "--5", "+-5",
                           "5e5.5", "0x1p1.5", "1,5", "0x1g", "1e5x", "١"}) {
    EXPECT_FALSE(parseNM(text).has_value()) << "'" << text << "'";
  }
}

// Both int64 limits parse exactly, and the value one past either limit is refused, as are hex,
// decimals and exponents.
TEST(ParseInt64, SignedBase10Only) {
  EXPECT_EQ(parseInt64("42"), 42);
  EXPECT_EQ(parseInt64("+42"), 42);
  EXPECT_EQ(parseInt64("-42"), -42);
  EXPECT_EQ(parseInt64("9223372036854775807"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(parseInt64("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  for (const char* bad : {"", "+", "-", "+-1", "-+1", "1.0", "1e3", " 1", "1 ", "0x10", "9223372036854775808",
                          "-9223372036854775809", "abc", "1_0"}) {
    EXPECT_FALSE(parseInt64(bad).has_value()) << "'" << bad << "'";
  }
}

// Spaces are dropped inside every field, sn included, so " 1 2 | A 1 |3|9 9" gives batch 12, sn
// "A1", idx 3, unixtime 99; an empty sn is kept, while an empty number field is an error.
TEST(CompositeKey, SpacesAnywhereAreDropped) {
  const struct {
    const char* text;
    int64_t batch;
    const char* sn;
    int64_t idx;
    int64_t unixtime;
  } cases[] = {
      {"12|A1| 3 |99", 12, "A1", 3, 99},
      {" 1 2 | A 1 |3|9 9", 12, "A1", 3, 99},
      {"+12|A1|-3|0", 12, "A1", -3, 0},
      {"12||3|99", 12, "", 3, 99},
      {"-9223372036854775808|S|0|9223372036854775807", std::numeric_limits<int64_t>::min(), "S", 0,
       std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) {
    const key k = parseCompositeKey(c.text);
    EXPECT_EQ(k.batch, c.batch) << c.text;
    EXPECT_EQ(k.sn, c.sn) << c.text;
    EXPECT_EQ(k.idx, c.idx) << c.text;
    EXPECT_EQ(k.unixtime, c.unixtime) << c.text;
  }
}

// A wrong part count quotes the raw text, spaces kept; a bad field quotes only that field's text.
TEST(CompositeKey, ErrorTexts) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"12|A1|3", "invalid composite key: 12|A1|3 (expected 4 parts: batch_counter|sn|idx|unixtime)"},
      {" 12 |A1|3", "invalid composite key:  12 |A1|3 (expected 4 parts: batch_counter|sn|idx|unixtime)"},
      {"12|A|B|3|4", "invalid composite key: 12|A|B|3|4 (expected 4 parts: batch_counter|sn|idx|unixtime)"},
      {"", "invalid composite key:  (expected 4 parts: batch_counter|sn|idx|unixtime)"},
      {"x|A1|3|5", "invalid batch_counter: x"},
      {"|A1|3|5", "invalid batch_counter: "},
      {"9223372036854775808|A|1|1", "invalid batch_counter: 9223372036854775808"},
      {"12|A1|3.5|5", "invalid idx: 3.5"},
      {"12|A1|+-3|5", "invalid idx: +-3"},
      {"12|A1|3|", "invalid unixtime: "},
      {"12|A1|3|1e3", "invalid unixtime: 1e3"},
      // The first bad field is named, in key order.
      {"x|A1|y|z", "invalid batch_counter: x"},
  };
  for (const auto& c : cases) {
    try {
      parseCompositeKey(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const KeyError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// Gives n consecutive values starting at from, so a trimmed series is identified by its first
// value and its length.
std::vector<double> counting(size_t n, double from) {
  std::vector<double> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

TEST(TrimSeries, CutsToTheSharedLength) {
  // Series are numbered from 0, 1000 and 2000 so that the kept window shows.
  const struct {
    // Y1 has no start field because it is expected to keep the same window as X.
    size_t nx, ny1, ny2;
    size_t firstX, wantX;    // first kept position and count of X (and Y1)
    size_t wantY1;
    size_t firstY2, wantY2;  // same for Y2
  } cases[] = {
      {40, 40, 40, 16, 8, 8, 16, 8},
      {32, 32, 32, 0, 32, 32, 0, 32},
      {33, 33, 33, 16, 1, 1, 16, 1},
      {20, 18, 25, 0, 20, 18, 0, 18},
      {100, 100, 10, 16, 68, 68, 0, 10},
      {50, 40, 45, 16, 8, 8, 16, 8},
      {40, 50, 30, 16, 8, 8, 0, 30},
      {40, 50, 40, 16, 8, 8, 16, 8},
      {1, 1, 0, 0, 1, 1, 0, 0},
      {5, 0, 7, 0, 0, 0, 0, 0},
      {0, 5, 5, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto x = counting(c.nx, 0), y1 = counting(c.ny1, 1000), y2 = counting(c.ny2, 2000);
    trimSeries(x, y1, y2);
    // The label names the three input lengths, so a failing row can be told apart in the output.
    const std::string label = std::to_string(c.nx) + "/" + std::to_string(c.ny1) + "/" + std::to_string(c.ny2);
    EXPECT_EQ(x, counting(c.wantX, static_cast<double>(c.firstX))) << label;
    EXPECT_EQ(y1, counting(c.wantY1, 1000.0 + static_cast<double>(c.firstX))) << label;
    // Y2 is checked against its own start, because it can be left whole while X and Y1 are
    // trimmed, as in 100/100/10.
    EXPECT_EQ(y2, counting(c.wantY2, 2000.0 + static_cast<double>(c.firstY2))) << label;
  }
}

}  // namespace
}  // namespace varnodel::query
