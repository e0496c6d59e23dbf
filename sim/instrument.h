#pragma once
// One simulated instrument PC: one WebSocket connection to /socket, one
// device on it.
//
// What a real instrument PC does, and this one too:
//   1. open ws://HOST:8010/socket;
//   2. send an axis frame ("commands1" "1001", "commands2" "A001"), the X axis
//      of the batch that the following data frames belong to;
//   3. send data frames ("commands1" "1001", "commands2" other than "A001") at
//      its measuring rate, without waiting for each acknowledgement;
//   4. when the server sends an axis request ("3001,<ms> ,"), make the next
//      frame an axis frame again.
// The server handles the messages of one connection in order and pauses
// 100 ms on every data frame before acknowledging it, so one connection is
// acknowledged at most ten data frames a second.
#include <chrono>
#include <deque>
#include <optional>
#include <random>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "core/wake_event.h"
#include "latency_log.h"
#include "message.h"
#include "options.h"
#include "stats.h"

namespace varnodel::sim {

using Clock = std::chrono::steady_clock;

class Instrument {
 public:
  // `number` counts from 1 and names the device (SN prefix + number).
  // `endAt` is when sending stops (Clock::time_point::max() for no end).
  Instrument(boost::asio::io_context& io, const SimOptions& options, const WsTarget& target,
             int number, Clock::time_point endAt, RunStats& stats, LatencyLog* log);

  // The instrument's whole life: connect, send until the end of the run, wait
  // for the outstanding acknowledgements, close. With --reconnect a failed or
  // lost connection is opened again after an exponential back-off with
  // jitter (see reconnectDelay). Never throws I/O errors.
  boost::asio::awaitable<void> run(Clock::duration startDelay);

  // Ctrl-C: stop sending and close without waiting for acknowledgements.
  void interrupt();
  // Close the socket at once; pending operations end with an error.
  void abort();

 private:
  using Socket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

  struct SentFrame {
    Clock::time_point sentAt;
    int64_t unixtime1;
    FrameKind kind;
  };

  boost::asio::awaitable<bool> connect();
  boost::asio::awaitable<void> sendLoop();
  boost::asio::awaitable<void> readLoop();
  boost::asio::awaitable<bool> send(const std::string& message);
  boost::asio::awaitable<void> sleepUntil(Clock::time_point t);
  void handleReply(std::string_view text, bool wasText);
  void connectionEnded();
  void closeSocket();
  void protocolError(const std::string& what);
  bool sendingOver() const { return interrupted_ || Clock::now() >= endAt_; }
  bool awaitingReplies() const { return !pending_.empty() || !echoes_.empty(); }

  boost::asio::io_context& io_;
  const SimOptions& options_;
  const WsTarget& target_;
  const int number_;
  const Clock::time_point endAt_;
  RunStats& stats_;
  LatencyLog* log_;
  SimulatedDevice device_;
  const std::string name_;  // the SN, for messages

  std::optional<Socket> ws_;
  // Wakes the send loop early: an acknowledgement during the final drain, a
  // lost connection, an interrupt.
  WakeEvent wake_;
  std::string out_;  // the message being written; one write at a time

  // Per connection. Invariant: the server answers measurement frames in the
  // order they were sent, so the oldest entry of pending_ is the one the next
  // "1001," acknowledges; echoes likewise in echoes_.
  std::deque<SentFrame> pending_;
  std::deque<std::string> echoes_;
  bool open_ = false;
  bool closing_ = false;      // we started the close handshake
  bool axisWanted_ = false;   // the next measurement frame must be an axis frame
  uint64_t framesThisConnection_ = 0;
  int protocolErrorsShown_ = 0;

  bool interrupted_ = false;
  bool lastConnectFailed_ = false;
  // The next reconnect wait before jitter: 1 s after a connection was open,
  // doubled by each failed attempt up to --reconnect-max.
  Clock::duration backoff_ = std::chrono::seconds(1);
  std::minstd_rand jitter_;
  Clock::duration reconnectDelay(bool wasConnected);
};

}  // namespace varnodel::sim
