// Axis-phase frames: the axis test and the X axis handed to the writer.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "ingestion/axis_frame.h"

using namespace varnodel::ingestion;

namespace {

// Strictly increasing values, with position i holding 100 plus i, so every entry is positive.
std::vector<double> rising(size_t n) {
  std::vector<double> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = 100.0 + static_cast<double>(i);
  return v;
}

// For 200 or fewer values, axisTestMissing reports position 200 as needed but absent. It reports
// nothing once position 200 exists.
TEST(AxisTest, MissingPosition) {
  struct Case {
    size_t size;
    std::optional<size_t> want;
  };
  const Case cases[] = {{0, 200}, {99, 200}, {150, 200}, {200, 200}, {201, std::nullopt}, {4096, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(axisTestMissing(c.size), c.want) << c.size;
}

// The test passes when the value at 200 exceeds the value at 99 by at least 1. So 11 against 10
// passes, while 10.999 against 10 fails.
TEST(AxisTest, Position200Minus99AtLeastOne) {
  struct Case {
    double at99, at200;
    bool pass;
  };
  const Case cases[] = {
      {10, 11, true}, {10, 10.999, false}, {10, 10, false}, {10, 500, true}, {-5, -4, true}, {5, 1, false},
  };
  for (const auto& c : cases) {
    // 201 entries, the smallest size in which position 200 exists.
    std::vector<double> d(201, 0.0);
    d[99] = c.at99;
    d[200] = c.at200;
    EXPECT_EQ(axisTestPasses(d), c.pass) << c.at99 << " " << c.at200;
  }
  EXPECT_TRUE(axisTestPasses(rising(4096)));
}

// Reports the smallest even position at or past the end of the data: 201 or 202 values give 202,
// and 4093 gives 4094. From 4095 values on, nothing is missing.
TEST(DataX, MissingPosition) {
  struct Case {
    size_t size;
    std::optional<size_t> want;
  };
  const Case cases[] = {{201, 202}, {202, 202}, {4000, 4000}, {4093, 4094}, {4094, 4094},
                        {4095, std::nullopt}, {4096, std::nullopt}, {9000, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(dataXMissing(c.size), c.want) << c.size;
}

// Entry k takes even position 2k for the first kAxisPoints entries. Every later entry up to
// kDataXLen repeats the value at 4094, the last even position read.
TEST(DataX, FullPositiveAxisRepeatsItsLastValue) {
  const auto data = rising(4096);
  const auto x = buildDataX(data);
  ASSERT_EQ(x.size(), kDataXLen);
  for (size_t k = 0; k < kAxisPoints; ++k) EXPECT_EQ(x[k], data[2 * k]) << k;
  for (size_t k = kAxisPoints; k < kDataXLen; ++k) EXPECT_EQ(x[k], data[4094]) << k;
}

// 4095 values already include position 4094, so entry 2047 and the fill entries equal 100 plus
// 4094.
TEST(DataX, FourThousandNinetyFiveValuesSuffice) {
  const auto x = buildDataX(rising(4095));
  EXPECT_EQ(x[2047], 100.0 + 4094);
  EXPECT_EQ(x[4095], 100.0 + 4094);
}

TEST(DataX, NonPositiveValuesAndTheFillUp) {
  // Zero or below before the last positive value stays 0; after it, the
  // entries take the last positive value.
  auto data = rising(4096);
  data[10] = 0;     // entry 5
  data[12] = -3;    // entry 6
  data[13] = 99;    // odd positions never count
  for (size_t p = 2 * 1000; p < 4096; p += 2) data[p] = 0;  // entries 1000.. are empty
  const auto x = buildDataX(data);
  EXPECT_EQ(x[4], data[8]);
  EXPECT_EQ(x[5], 0);
  EXPECT_EQ(x[6], 0);
  EXPECT_EQ(x[7], data[14]);
  // Entry 999 reads position 1998, the last positive even value, and every later entry repeats it.
  for (size_t k = 999; k < kDataXLen; ++k) ASSERT_EQ(x[k], data[1998]) << k;
}

// With no positive value at an even position there is nothing to fill with, so every entry stays
// 0.
TEST(DataX, NoPositiveValueStaysAllZero) {
  std::vector<double> data(4096, -1.0);
  for (size_t p = 1; p < 4096; p += 2) data[p] = 7;  // odd positives are ignored
  EXPECT_EQ(buildDataX(data), std::vector<double>(kDataXLen, 0.0));
}

// A positive first entry followed only by zeros fills the whole axis with that value.
TEST(DataX, OnlyTheFirstEntryPositive) {
  std::vector<double> data(4096, 0.0);
  data[0] = 2.5;
  EXPECT_EQ(buildDataX(data), std::vector<double>(kDataXLen, 2.5));
}

}  // namespace
