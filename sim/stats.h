#pragma once
// Counters and latencies of one run, shared by all instruments. The sim runs
// on one thread, so plain fields suffice.
#include <cstdint>
#include <ostream>

#include "latency.h"

namespace varnodel::sim {

enum class FrameKind { Axis, Data };

struct RunStats {
  uint64_t axisSent = 0, dataSent = 0;   // measurement frames written to the socket
  uint64_t acked = 0;
  uint64_t held = 0;            // schedule slots skipped: too many frames unacknowledged
  uint64_t late = 0;            // schedule slots skipped: a write or the process fell behind
  uint64_t axisRequests = 0;    // "3001" replies received
  uint64_t echoesSent = 0, echoesAnswered = 0;
  uint64_t connectsOpened = 0;
  uint64_t connectFailures = 0; // could not connect or complete the handshake
  uint64_t disconnects = 0;     // an open connection ended before the run did
  uint64_t protocolErrors = 0;  // replies that fit no form or no sent frame
  uint64_t lost = 0;            // frames unacknowledged when their connection ended
  int openConnections = 0;

  LatencyHistogram all, axis, data;
  LatencyHistogram window;      // since the last progress line

  uint64_t sent() const { return axisSent + dataSent; }
  uint64_t unacknowledged() const { return sent() - acked; }
  bool connectionTrouble() const { return connectFailures + disconnects + protocolErrors > 0; }

  void recordAck(FrameKind kind, double ms);

  // One line for stderr; restarts the window.
  void progressLine(std::ostream& out, double elapsedS);
  void summary(std::ostream& out, double elapsedS, int instruments, bool interrupted) const;
};

}  // namespace varnodel::sim
