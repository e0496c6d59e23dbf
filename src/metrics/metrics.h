#pragma once
// The process's counters, read by GET /metrics.
//
// Thread-safety: every figure is a relaxed atomic, written from any thread
// without a lock. The ingest path pays one uncontended atomic add per figure
// it moves; a scrape reads each figure on its own, so figures read in one
// scrape may be a frame apart.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace varnodel::metrics {

class Counter {
 public:
  void add(uint64_t n = 1) noexcept { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t value() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

class Gauge {
 public:
  void add(int64_t n) noexcept { v_.fetch_add(n, std::memory_order_relaxed); }
  int64_t value() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

// Durations into fixed buckets. Each observation lands in one bucket (kept
// per bucket, made cumulative when read) and adds its nanoseconds to the sum.
class Histogram {
 public:
  static constexpr size_t kMaxBuckets = 24;
  // `bounds`: upper bounds in seconds, ascending, at most kMaxBuckets.
  explicit Histogram(std::span<const double> bounds);

  void observe(std::chrono::nanoseconds d) noexcept;

  struct Snapshot {
    std::span<const double> bounds;
    std::array<uint64_t, kMaxBuckets + 1> cumulative{};  // last entry: +Inf, the count
    double sumSeconds = 0;
  };
  Snapshot snapshot() const noexcept;

 private:
  std::array<int64_t, kMaxBuckets> boundsNs_{};
  std::array<double, kMaxBuckets> bounds_{};
  size_t n_;
  std::array<std::atomic<uint64_t>, kMaxBuckets + 1> buckets_{};
  std::atomic<uint64_t> sumNs_{0};
};

// What an instrument message was, for the frames-received counter.
enum class FrameKind : size_t { Axis, Data, Echo, Other, Invalid, Count };

struct Process {
  std::array<Counter, static_cast<size_t>(FrameKind::Count)> framesReceived;
  Counter axisFramesStored;
  Counter dataFramesStored;
  Counter writerErrors;
  Histogram ackLatency;
  Histogram writerTime;
  Gauge instrumentConnections;
  Counter retentionSweeps;
  Counter retentionBatchesRemoved;

  Process();
  Counter& received(FrameKind k) noexcept { return framesReceived[static_cast<size_t>(k)]; }
};

// The process-wide figures.
extern Process process;

}  // namespace varnodel::metrics
