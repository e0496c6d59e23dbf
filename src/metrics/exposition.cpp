/*
 * Builds one text exposition string. family writes a HELP and a TYPE line. The sample and
 * histogram calls add one line per value: the name, an optional brace of labels, then the value.
 * take hands the finished string over.
 */
#include "metrics/exposition.h"

#include <charconv>
#include <cmath>

namespace varnodel::metrics {

namespace {

// Backslash and newline are always escaped. A double quote is escaped only when quote is true, as
// in label values; HELP text leaves quotes as they are.
void appendEscaped(std::string& out, std::string_view v, bool quote) {
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (quote && c == '"') out += "\\\"";
    else out += c;
  }
}

}  // namespace

std::string formatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[32];
  // to_chars without a format gives the shortest text that reads back to the same double, for
  // example 0.1 as "0.1".
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

void Exposition::family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  appendEscaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

void Exposition::begin(std::string_view name, const Labels& labels, std::string_view extraName,
                       std::string_view extraValue) {
  out_ += name;
  // With no labels at all, the name is followed directly by a space and then the value.
  if (labels.empty() && extraName.empty()) {
    out_ += ' ';
    return;
  }
  out_ += '{';
  bool first = true;
  auto label = [&](std::string_view n, std::string_view v) {
    if (!first) out_ += ',';
    first = false;
    out_ += n;
    out_ += "=\"";
    appendEscaped(out_, v, true);
    out_ += '"';
  };
  for (const auto& [n, v] : labels) label(n, v);
  // The extra label comes after the caller's labels; histogram uses it for le.
  if (!extraName.empty()) label(extraName, extraValue);
  out_ += "} ";
}

void Exposition::sample(std::string_view name, const Labels& labels, double value) {
  begin(name, labels);
  out_ += formatValue(value);
  out_ += '\n';
}

void Exposition::sample(std::string_view name, const Labels& labels, uint64_t value) {
  begin(name, labels);
  out_ += std::to_string(value);
  out_ += '\n';
}

void Exposition::sample(std::string_view name, const Labels& labels, int64_t value) {
  begin(name, labels);
  out_ += std::to_string(value);
  out_ += '\n';
}

void Exposition::histogram(std::string_view name, const Labels& labels, const Histogram::Snapshot& s) {
  const std::string base(name);
  const std::string bucket = base + "_bucket";
  for (size_t i = 0; i < s.bounds.size(); ++i) {
    begin(bucket, labels, "le", formatValue(s.bounds[i]));
    out_ += std::to_string(s.cumulative[i]);
    out_ += '\n';
  }
  // The last cumulative entry counts every observation, so the +Inf bucket and _count both use it.
  // For example, bounds {0.1, 1} with cumulative {3, 5, 6} give le="0.1" 3, le="1" 5, le="+Inf" 6
  // and _count 6.
  const uint64_t count = s.cumulative[s.bounds.size()];
  begin(bucket, labels, "le", "+Inf");
  out_ += std::to_string(count);
  out_ += '\n';
  // The sum is written in seconds as a double through formatValue.
  sample(base + "_sum", labels, s.sumSeconds);
  sample(base + "_count", labels, count);
}

}  // namespace varnodel::metrics
