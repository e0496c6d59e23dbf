/*
 * Drives a whole run on a single-threaded io_context. run() spawns one Instrument coroutine per
 * configured instrument, each started a stagger later than the one before, then blocks in
 * io_.run() until no work is left. The signal set, the progress timer and the hard-stop timer also
 * keep the context busy, so instrumentDone cancels them when the last coroutine ends, and that
 * lets io_.run() return. A first Ctrl-C interrupts the instruments; a second one, or three seconds
 * without a finish, aborts them. Afterwards the latency log is finished, the summary printed and
 * the exit status chosen from the shared RunStats.
 */
#include "simulation.h"

#include <csignal>
#include <exception>
#include <iostream>

#include <boost/asio/co_spawn.hpp>

namespace varnodel::sim {

namespace asio = boost::asio;

Simulation::Simulation(SimOptions options)
    : options_(std::move(options)),
      target_(parseWsUrl(options_.url)),
      signals_(io_, SIGINT, SIGTERM),
      progress_(io_),
      hardStop_(io_) {
  // The log exists only when a path was given; otherwise the instruments receive a null pointer.
  if (!options_.latencyLog.empty()) log_.emplace(options_.latencyLog);
}

int Simulation::run() {
  if (options_.values < 4095)
    std::cerr << "varnodel-sim: warning: the server closes the connection on an axis frame of fewer "
                 "than 4095 values\n";

  start_ = Clock::now();
  // A duration of 0 or less gives no end time, so the instruments run until a signal. For example,
  // 2.5 gives start_ plus 2500 ms.
  const auto endAt = options_.duration > 0
                         ? start_ + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(options_.duration))
                         : Clock::time_point::max();

  for (int i = 1; i <= options_.instruments; ++i) {
    instruments_.push_back(std::make_unique<Instrument>(io_, options_, target_, i, endAt, stats_,
                                                        log_ ? &*log_ : nullptr));
    // Instrument i waits (i-1) staggers: with 200 ms, instrument 3 starts after 400 ms. The
    // product is taken in int64_t, not int.
    const auto delay = std::chrono::milliseconds(static_cast<int64_t>(options_.connectStaggerMs) * (i - 1));
    // Counts spawned coroutines; each completion handler decrements it once through
    // instrumentDone.
    ++running_;
    asio::co_spawn(io_, instruments_.back()->run(delay), [this, i](std::exception_ptr e) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          // A thrown instrument counts as a protocol error, which makes connectionTrouble() true
          // and the exit status 1.
          ++stats_.protocolErrors;
          std::cerr << "varnodel-sim: instrument " + std::to_string(i) + " failed: " + ex.what() + "\n";
        }
      }
      instrumentDone();
    });
  }

  signals_.async_wait([this](auto ec, int sig) { onSignal(ec, sig); });
  if (!options_.quiet) scheduleProgress();

  io_.run();

  const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
  if (log_ && !log_->finish()) {
    std::cerr << "varnodel-sim: writing the latency log failed\n";
  }
  stats_.summary(std::cout, elapsed, options_.instruments, interrupted_);
  int status = exitStatus();
  std::cout << "result: "
            << (status == kExitOk ? "ok"
                : status == kExitConnectionTrouble ? "connection failures"
                                                  : "frames left unacknowledged")
            << " (exit status " << status << ")\n"
            << std::flush;
  return status;
}

void Simulation::onSignal(const boost::system::error_code& ec, int) {
  if (ec) return;
  // A signal while already interrupted is the second one: abort at once.
  if (interrupted_) {
    // A second Ctrl-C: do not wait for close handshakes.
    for (auto& inst : instruments_) inst->abort();
    return;
  }
  interrupted_ = true;
  for (auto& inst : instruments_) inst->interrupt();
  // Closing handshakes with a hung server must not keep the user waiting.
  hardStop_.expires_after(std::chrono::seconds(3));
  hardStop_.async_wait([this](auto ec) {
    if (!ec)
      for (auto& inst : instruments_) inst->abort();
  });
  // A signal_set wait completes once, so it is re-armed to catch a second signal.
  signals_.async_wait([this](auto ec, int sig) { onSignal(ec, sig); });
}

void Simulation::scheduleProgress() {
  // Whole seconds since the start, so the lines come at a steady pace.
  const auto elapsed = Clock::now() - start_;
  // Truncating to whole seconds keeps the ticks on the start's grid: 2.4 s elapsed gives the next
  // line at start_ plus 3 s, so a slow handler causes no drift.
  const auto next = std::chrono::duration_cast<std::chrono::seconds>(elapsed) + std::chrono::seconds(1);
  progress_.expires_at(start_ + next);
  progress_.async_wait([this](auto ec) {
    // A cancel from instrumentDone ends the chain here.
    if (ec) return;
    stats_.progressLine(std::cerr, std::chrono::duration<double>(Clock::now() - start_).count());
    scheduleProgress();
  });
}

void Simulation::instrumentDone() {
  // Cancelling hardStop_ as well keeps a pending abort from holding the context open.
  if (--running_ > 0) return;
  // Nothing else keeps the run alive.
  signals_.cancel();
  progress_.cancel();
  hardStop_.cancel();
}

int Simulation::exitStatus() const {
  if (stats_.connectionTrouble()) return kExitConnectionTrouble;
  const bool unanswered = stats_.unacknowledged() > 0 || stats_.echoesSent > stats_.echoesAnswered;
  // Unanswered frames or echoes fail the run only when it was not interrupted; connection trouble
  // takes precedence over both.
  if (unanswered && !interrupted_) return kExitUnacknowledged;
  return kExitOk;
}

}  // namespace varnodel::sim
