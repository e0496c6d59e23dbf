#include "metrics/metrics.h"

#include <algorithm>
#include <stdexcept>

namespace varnodel::metrics {

namespace {

// Acknowledgements of data-phase frames come 100 ms after arrival by design,
// so the buckets are fine around 100 ms; axis frames and echoes come sooner.
constexpr double kAckBounds[] = {0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.102, 0.105, 0.11,
                                 0.125, 0.15,  0.2,  0.3,   0.5,  1,   2.5,   5,     10};
constexpr double kWriterBounds[] = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                    0.025,  0.05,    0.1,    0.25,  0.5,    1,     2.5};

}  // namespace

Histogram::Histogram(std::span<const double> bounds) : n_(bounds.size()) {
  if (n_ > kMaxBuckets || !std::is_sorted(bounds.begin(), bounds.end()))
    throw std::invalid_argument("histogram: at most 24 ascending bounds");
  for (size_t i = 0; i < n_; ++i) {
    bounds_[i] = bounds[i];
    boundsNs_[i] = static_cast<int64_t>(bounds[i] * 1e9 + 0.5);
  }
}

void Histogram::observe(std::chrono::nanoseconds d) noexcept {
  const int64_t ns = std::max<int64_t>(0, d.count());
  size_t i = 0;
  while (i < n_ && ns > boundsNs_[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sumNs_.fetch_add(static_cast<uint64_t>(ns), std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::snapshot() const noexcept {
  Snapshot s;
  s.bounds = std::span<const double>(bounds_.data(), n_);
  // The sum first: observations landing meanwhile then show in the counts,
  // never in the sum alone.
  s.sumSeconds = static_cast<double>(sumNs_.load(std::memory_order_relaxed)) / 1e9;
  uint64_t running = 0;
  for (size_t i = 0; i <= n_; ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative[i] = running;
  }
  return s;
}

Process::Process() : ackLatency(kAckBounds), writerTime(kWriterBounds) {}

Process process;

}  // namespace varnodel::metrics
