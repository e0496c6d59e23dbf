// The Y split of data frames: which value goes to which series.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/capture_writer.h"

namespace varnodel::storage {
namespace {

struct SplitCase {
  std::string chx;
  std::vector<double> in;
  std::vector<double> y1;
  std::vector<double> y2;
};

void PrintTo(const SplitCase& c, std::ostream* os) {
  *os << "chx=\"" << c.chx << "\" n=" << c.in.size();
}

class SplitY : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitY, SeriesAsExpected) {
  const SplitCase& c = GetParam();
  YSeries got = splitY(c.chx, c.in);
  EXPECT_EQ(got.y1, c.y1);
  EXPECT_EQ(got.y2, c.y2);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitY,
    ::testing::Values(
        // "0": the whole list to both series, odd length included.
        SplitCase{"0", {1, 2, 3}, {1, 2, 3}, {1, 2, 3}},
        SplitCase{"0", {4.5}, {4.5}, {4.5}},
        SplitCase{"0", {}, {}, {}},
        // Anything else pairs values up and drops an unpaired tail.
        SplitCase{"1", {1, 2, 3, 4, 5}, {1, 3}, {2, 4}},
        SplitCase{"1", {1, 2, 3, 4}, {1, 3}, {2, 4}},
        SplitCase{"2", {1, 2, 3, 4, 5, 6}, {1, 3, 5}, {2, 4, 6}},
        SplitCase{"00", {1, 2, 3}, {1}, {2}},
        SplitCase{"", {-1, 0, 0.25, -0.0}, {-1, 0.25}, {0, -0.0}},
        SplitCase{" 0", {1, 2}, {1}, {2}},
        SplitCase{"1", {7}, {}, {}},
        SplitCase{"1", {}, {}, {}}));

TEST(SplitYLarge, FullFrameHalvesInOrder) {
  std::vector<double> in(4096);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<double>(i);
  YSeries got = splitY("1", in);
  ASSERT_EQ(got.y1.size(), 2048u);
  ASSERT_EQ(got.y2.size(), 2048u);
  for (size_t k = 0; k < 2048; ++k) {
    ASSERT_EQ(got.y1[k], static_cast<double>(2 * k));
    ASSERT_EQ(got.y2[k], static_cast<double>(2 * k + 1));
  }
}

}  // namespace
}  // namespace varnodel::storage
