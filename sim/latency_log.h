#pragma once
// --latency-log: one CSV line per acknowledged frame, so that a benchmark can
// join the latencies with the rows the server stored (by sn and unixtime1).
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

namespace varnodel::sim {

class LatencyLog {
 public:
  // Opens and truncates `path` and writes the header line; throws
  // std::runtime_error when the file cannot be written.
  explicit LatencyLog(const std::string& path);
  ~LatencyLog();

  // kind is "axis" or "data".
  void write(std::string_view sn, int64_t unixtime1, std::string_view kind, double latencyMs);
  // Flushes; reports a write failure (disk full) as false.
  bool finish();

 private:
  std::ofstream out_;
  std::string buffer_;
};

}  // namespace varnodel::sim
