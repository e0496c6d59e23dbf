#pragma once
// Latency distribution in milliseconds, for percentiles over any number of
// samples in constant memory.
#include <cstdint>
#include <limits>
#include <vector>

#include <boost/histogram.hpp>

namespace varnodel::sim {

class LatencyHistogram {
 public:
  LatencyHistogram();

  void add(double ms);
  void clear();
  uint64_t count() const { return count_; }
  double max() const { return max_; }
  // The q-quantile (0 < q <= 1), good to under 1%; NaN when empty.
  double quantile(double q) const;

 private:
  // Logarithmic bins from 0.01 ms to 100 s, 2000 of them: each spans 0.8%.
  using Axis = boost::histogram::axis::regular<double, boost::histogram::axis::transform::log>;
  using Histogram = decltype(boost::histogram::make_histogram_with(std::vector<uint64_t>(), Axis()));
  Histogram h_;
  uint64_t count_ = 0;
  double min_ = std::numeric_limits<double>::infinity();
  double max_ = 0;
};

}  // namespace varnodel::sim
