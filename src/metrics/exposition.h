#pragma once
// Writes figures in the Prometheus text exposition format (version 0.0.4).
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/metrics.h"

namespace varnodel::metrics {

// Label name and value; values are escaped as the format asks.
using Labels = std::vector<std::pair<std::string_view, std::string_view>>;

class Exposition {
 public:
  static constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

  // Starts a family: its HELP and TYPE lines ("counter", "gauge", "histogram").
  void family(std::string_view name, std::string_view type, std::string_view help);
  void sample(std::string_view name, const Labels& labels, double value);
  void sample(std::string_view name, const Labels& labels, uint64_t value);
  void sample(std::string_view name, const Labels& labels, int64_t value);
  // The _bucket, _sum and _count lines of one histogram.
  void histogram(std::string_view name, const Labels& labels, const Histogram::Snapshot& s);

  std::string take() { return std::move(out_); }

 private:
  void begin(std::string_view name, const Labels& labels, std::string_view extraName = {},
             std::string_view extraValue = {});
  std::string out_;
};

// A number as the format writes it ("+Inf", shortest round-trip otherwise).
std::string formatValue(double v);

}  // namespace varnodel::metrics
