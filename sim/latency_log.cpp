/*
 * Builds one CSV line per acknowledged frame in a string buffer and hands that buffer to the file
 * stream whenever it reaches 64 KiB. finish writes whatever is left and flushes, and the
 * destructor calls it, so lines are complete on disk only after finish or destruction.
 */
#include "latency_log.h"

#include <cstdio>
#include <stdexcept>

namespace varnodel::sim {

LatencyLog::LatencyLog(const std::string& path) : out_(path, std::ios::out | std::ios::trunc) {
  if (!out_) throw std::runtime_error("cannot write latency log '" + path + "'");
  out_ << "sn,unixtime1,kind,latency_ms\n";
}

LatencyLog::~LatencyLog() { finish(); }

void LatencyLog::write(std::string_view sn, int64_t unixtime1, std::string_view kind, double latencyMs) {
  char num[64];
  // The 64-byte buffer holds any 64-bit integer with its two commas (at most 22 characters), so n
  // is the exact length that was written.
  int n = std::snprintf(num, sizeof num, ",%lld,", static_cast<long long>(unixtime1));
  if (sn.find_first_of(",\"\r\n") == std::string_view::npos) {
    buffer_.append(sn);
  } else {  // CSV quoting, for a serial number prefix with a comma in it
    buffer_.push_back('"');
    for (char c : sn) {
      if (c == '"') buffer_.push_back('"');
      buffer_.push_back(c);
    }
    buffer_.push_back('"');
  }
  buffer_.append(num, static_cast<size_t>(n)).append(kind);
  n = std::snprintf(num, sizeof num, ",%.3f\n", latencyMs);
  buffer_.append(num, static_cast<size_t>(n));
  // Thousands of lines a second: hand them to the stream in blocks.
  if (buffer_.size() >= 64 * 1024) {
    out_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    buffer_.clear();
  }
}

bool LatencyLog::finish() {
  if (!buffer_.empty()) {
    out_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    buffer_.clear();
  }
  out_.flush();
  return static_cast<bool>(out_);
}

}  // namespace varnodel::sim
