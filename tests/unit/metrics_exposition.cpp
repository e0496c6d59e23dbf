/*
 * Tests the metrics histogram and its text exposition: a histogram takes durations and gives a
 * snapshot of bounds, cumulative bucket counts and a sum in seconds. Exposition writes HELP/TYPE
 * lines for each family, then one bucket line per bound plus +Inf, then _sum and _count.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "metrics/exposition.h"
#include "metrics/metrics.h"

namespace varnodel::metrics {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// Bounds in seconds, ascending. A snapshot holds one more cumulative count than bounds; the last
// one is +Inf.
constexpr double kBounds[] = {0.001, 0.1, 1};

// "le" is an inclusive upper bound: a value on a bound is counted in it.
TEST(Histogram, BoundsAreInclusiveAndBucketsCumulative) {
  Histogram h(kBounds);
  h.observe(microseconds(1000));  // exactly 0.001
  h.observe(microseconds(1001));
  h.observe(milliseconds(100));   // exactly 0.1
  h.observe(milliseconds(2500));  // above every bound
  h.observe(std::chrono::nanoseconds(-5));  // a clock step back counts as 0
  auto s = h.snapshot();
  ASSERT_EQ(s.bounds.size(), 3u);
  // Trace: the clamped -5ns and the 1000µs fall in 0.001; 1001µs and 100ms add to reach 4 at 0.1;
  // 2.5s shows only in the +Inf count.
  EXPECT_EQ(s.cumulative[0], 2u);
  EXPECT_EQ(s.cumulative[1], 4u);
  EXPECT_EQ(s.cumulative[2], 4u);
  EXPECT_EQ(s.cumulative[3], 5u);
  EXPECT_DOUBLE_EQ(s.sumSeconds, 0.001 + 0.001001 + 0.1 + 2.5);
}

TEST(Histogram, RefusesBoundsOutOfOrder) {
  constexpr double bad[] = {1, 0.5};
  // A descending pair of bounds makes the constructor throw.
  EXPECT_THROW(Histogram{bad}, std::invalid_argument);
}

TEST(Exposition, FamiliesSamplesAndHistogramLines) {
  Histogram h(kBounds);
  h.observe(milliseconds(50));
  Exposition out;
  out.family("x_seconds", "histogram", "Help with a \\ and\na newline.");
  out.histogram("x_seconds", {{"pool", "a\"b\\c\nd"}}, h.snapshot());
  out.family("y_total", "counter", "Y.");
  out.sample("y_total", {}, uint64_t{7});
  // HELP escapes backslash and newline; label values also escape the quote. 50ms first counts at
  // le=0.1. A sample with no labels has no braces.
  EXPECT_EQ(out.take(),
            "# HELP x_seconds Help with a \\\\ and\\na newline.\n"
            "# TYPE x_seconds histogram\n"
            "x_seconds_bucket{pool=\"a\\\"b\\\\c\\nd\",le=\"0.001\"} 0\n"
            "x_seconds_bucket{pool=\"a\\\"b\\\\c\\nd\",le=\"0.1\"} 1\n"
            "x_seconds_bucket{pool=\"a\\\"b\\\\c\\nd\",le=\"1\"} 1\n"
            "x_seconds_bucket{pool=\"a\\\"b\\\\c\\nd\",le=\"+Inf\"} 1\n"
            "x_seconds_sum{pool=\"a\\\"b\\\\c\\nd\"} 0.05\n"
            "x_seconds_count{pool=\"a\\\"b\\\\c\\nd\"} 1\n"
            "# HELP y_total Y.\n"
            "# TYPE y_total counter\n"
            "y_total 7\n");
}

}  // namespace
}  // namespace varnodel::metrics
