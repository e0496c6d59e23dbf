/*
 * Formats RunStats as text. recordAck feeds each latency into the run-wide histogram, the window
 * and the per-kind histogram. progressLine builds one stderr line from the counters and the
 * window's quantiles, then clears the window so the next line covers only the next interval.
 * summary prints the totals and a p50/p99/max line for each of the three run-wide histograms. Each
 * output is built as one string and written in a single insertion with a flush.
 */
#include "stats.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace varnodel::sim {

namespace {

std::string ms(double v) {
  // NaN prints as "-"; any other value gets one decimal, so 12.345 becomes "12.3".
  if (std::isnan(v)) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

std::string latencyLine(const char* what, const LatencyHistogram& h) {
  return std::string("ack latency ms (") + what + "): p50 " + ms(h.quantile(0.5)) + "  p99 " +
         ms(h.quantile(0.99)) + "  max " + (h.count() ? ms(h.max()) : "-") + "  (n " +
         std::to_string(h.count()) + ")\n";
}

}  // namespace

void RunStats::recordAck(FrameKind kind, double latencyMs) {
  ++acked;
  all.add(latencyMs);
  // Each ack goes to exactly one of axis and data.
  window.add(latencyMs);
  (kind == FrameKind::Axis ? axis : data).add(latencyMs);
}

void RunStats::progressLine(std::ostream& out, double elapsedS) {
  char head[64];
  std::snprintf(head, sizeof head, "%7.1fs", elapsedS);
  std::string line = std::string(head) + "  open " + std::to_string(openConnections) + "  sent " +
                     std::to_string(sent()) + "  acked " + std::to_string(acked) + "  axis-req " +
                     std::to_string(axisRequests) + "  latency p50 " + ms(window.quantile(0.5)) +
                     " p99 " + ms(window.quantile(0.99)) + " ms";
  // held, late and failures are appended only when nonzero, so a healthy run gives a short line.
  if (held) line += "  HELD " + std::to_string(held) + " (acks lag)";
  if (late) line += "  LATE " + std::to_string(late) + " (sending fell behind)";
  if (disconnects || connectFailures)
    line += "  failures " + std::to_string(connectFailures + disconnects);
  line += '\n';
  out << line << std::flush;
  // Clearing after the write makes each line's p50 and p99 cover just the time since the previous
  // line.
  window.clear();
}

void RunStats::summary(std::ostream& out, double elapsedS, int instruments, bool interrupted) const {
  char runTime[32];
  std::snprintf(runTime, sizeof runTime, "%.1f", elapsedS);
  std::string s;
  s += "== varnodel-sim summary ==\n";
  s += std::string("run time s:            ") + runTime + (interrupted ? " (interrupted)\n" : "\n");
  s += "instruments:           " + std::to_string(instruments) + "\n";
  s += "frames sent:           " + std::to_string(sent()) + " (axis " + std::to_string(axisSent) +
       ", data " + std::to_string(dataSent) + ")\n";
  s += "frames acknowledged:   " + std::to_string(acked) + "\n";
  // unacknowledged is sent minus acked; lost is the part of it whose connections ended.
  s += "frames unacknowledged: " + std::to_string(unacknowledged()) + " (lost on disconnect " +
       std::to_string(lost) + ")\n";
  s += "sends held (ack lag):  " + std::to_string(held) + "\n";
  s += "slots missed (late):   " + std::to_string(late) + "\n";
  s += "axis requests seen:    " + std::to_string(axisRequests) + "\n";
  s += "echoes:                " + std::to_string(echoesSent) + " sent, " +
       std::to_string(echoesAnswered) + " answered\n";
  s += "connections:           " + std::to_string(connectsOpened) + " opened, " +
       std::to_string(connectFailures) + " failed, " + std::to_string(disconnects) +
       " disconnected\n";
  s += "protocol errors:       " + std::to_string(protocolErrors) + "\n";
  s += latencyLine("all", all);
  s += latencyLine("axis", axis);
  s += latencyLine("data", data);
  out << s << std::flush;
}

}  // namespace varnodel::sim
