#include "latency.h"

#include <algorithm>
#include <cmath>

namespace varnodel::sim {

LatencyHistogram::LatencyHistogram()
    : h_(boost::histogram::make_histogram_with(std::vector<uint64_t>(), Axis(2000, 0.01, 100000.0))) {}

void LatencyHistogram::add(double ms) {
  h_(ms);
  ++count_;
  min_ = std::min(min_, ms);
  max_ = std::max(max_, ms);
}

void LatencyHistogram::clear() {
  h_.reset();
  count_ = 0;
  min_ = std::numeric_limits<double>::infinity();
  max_ = 0;
}

double LatencyHistogram::quantile(double q) const {
  if (count_ == 0) return std::nan("");
  const auto rank = static_cast<uint64_t>(std::ceil(q * static_cast<double>(count_)));
  const auto& axis = h_.axis();
  uint64_t seen = 0;
  // Index -1 is the underflow bin, size() the overflow bin.
  for (int i = -1; i <= axis.size(); ++i) {
    seen += h_.at(i);
    if (seen >= std::max<uint64_t>(rank, 1)) {
      if (i < 0) return min_;
      if (i == axis.size()) return max_;
      // Geometric middle of the bin, kept within what was observed.
      double mid = std::sqrt(axis.value(i) * axis.value(i + 1));
      return std::clamp(mid, min_, max_);
    }
  }
  return max_;
}

}  // namespace varnodel::sim
