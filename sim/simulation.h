#pragma once
// A whole run: N instruments on one io_context, the progress line, Ctrl-C,
// the summary and the exit status.
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "instrument.h"
#include "latency_log.h"
#include "options.h"
#include "stats.h"

namespace varnodel::sim {

// Exit statuses, as --help documents them.
inline constexpr int kExitOk = 0;
inline constexpr int kExitConnectionTrouble = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitUnacknowledged = 3;

class Simulation {
 public:
  explicit Simulation(SimOptions options);

  // Runs to the end and prints the summary; returns the exit status.
  int run();

 private:
  void onSignal(const boost::system::error_code& ec, int signal);
  void scheduleProgress();
  void instrumentDone();
  int exitStatus() const;

  SimOptions options_;
  WsTarget target_;
  // One thread: the instruments share the counters without locks.
  boost::asio::io_context io_{1};
  boost::asio::signal_set signals_;
  boost::asio::steady_timer progress_;
  boost::asio::steady_timer hardStop_;
  RunStats stats_;
  std::optional<LatencyLog> log_;
  std::vector<std::unique_ptr<Instrument>> instruments_;
  Clock::time_point start_;
  int running_ = 0;
  bool interrupted_ = false;
};

}  // namespace varnodel::sim
