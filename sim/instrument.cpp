#include "instrument.h"

#include <cstdio>
#include <iostream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "reply.h"

namespace varnodel::sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Every asynchronous step reports its error as a value: a failing connection
// is an expected event here, not an exception.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// "SIM" and 7 give "SIM007": fixed width sorts the devices in order.
std::string numbered(const std::string& prefix, int number) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%03d", number);
  return prefix + digits;
}

void say(const std::string& who, const std::string& what) {
  std::cerr << ("varnodel-sim: " + who + ": " + what + "\n") << std::flush;
}

// A limit for the opening and closing handshakes only: the server sends no
// pings and may be silent for long, so there is no idle limit.
websocket::stream_base::timeout handshakeTimeout(std::chrono::seconds limit) {
  websocket::stream_base::timeout t{};
  t.handshake_timeout = limit;
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  return t;
}

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

}  // namespace

Instrument::Instrument(asio::io_context& io, const SimOptions& options, const WsTarget& target,
                       int number, Clock::time_point endAt, RunStats& stats, LatencyLog* log)
    : io_(io),
      options_(options),
      target_(target),
      number_(number),
      endAt_(endAt),
      stats_(stats),
      log_(log),
      device_({numbered(options.snPrefix, number), numbered(options.pcPrefix, number), "1",
               options.chx, options.mtype},
              options.values, options.decimals, static_cast<unsigned>(number)),
      name_(device_.sn()),
      wake_(io),
      jitter_(std::random_device{}() + static_cast<unsigned>(number)) {}

// GCC 12 miscompiles co_await inside a condition or next to temporaries in
// the same expression; each awaited result goes to a named local first.
asio::awaitable<void> Instrument::run(Clock::duration startDelay) {
  co_await sleepUntil(Clock::now() + startDelay);
  while (!sendingOver()) {
    const bool connected = co_await connect();
    if (connected) {
      // Sender and reader run side by side until the connection is over.
      co_await (sendLoop() && readLoop());
    }
    if (!options_.reconnect) break;
    const auto delay = reconnectDelay(connected);
    const auto retryAt = Clock::now() + delay < endAt_ ? Clock::now() + delay : endAt_;
    co_await sleepUntil(retryAt);
  }
}

Clock::duration Instrument::reconnectDelay(bool wasConnected) {
  const Clock::duration longest =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options_.reconnectMax));
  if (wasConnected) backoff_ = std::min<Clock::duration>(std::chrono::seconds(1), longest);
  const Clock::duration base = backoff_;
  backoff_ = std::min(backoff_ * 2, longest);
  // Up to half of the wait taken off at random: instruments that lost the
  // server together do not all come back in the same instant.
  std::uniform_real_distribution<double> cut(0.0, 0.5);
  return std::chrono::duration_cast<Clock::duration>(base * (1.0 - cut(jitter_)));
}

void Instrument::interrupt() {
  interrupted_ = true;
  wake_.wake();
}

void Instrument::abort() {
  interrupted_ = true;
  wake_.wake();
  closeSocket();
}

void Instrument::closeSocket() {
  if (ws_) {
    beast::error_code ignored;
    beast::get_lowest_layer(*ws_).socket().close(ignored);
  }
}

asio::awaitable<void> Instrument::sleepUntil(Clock::time_point t) {
  if (interrupted_ || t <= Clock::now()) co_return;
  co_await wake_.wait(t);
}

asio::awaitable<bool> Instrument::connect() {
  auto fail = [this](const char* step, const beast::error_code& ec) {
    ws_.reset();
    if (interrupted_) return false;  // Ctrl-C cut the attempt short; no failure
    ++stats_.connectFailures;
    // One line per failure streak, so that a server that is down for a while
    // under --reconnect does not flood the terminal.
    if (!lastConnectFailed_)
      say(name_, std::string("cannot connect to ") + options_.url + " (" + step + "): " + ec.message());
    lastConnectFailed_ = true;
    return false;
  };

  tcp::resolver resolver(io_);
  auto [rec, endpoints] = co_await resolver.async_resolve(target_.host, target_.port, nothrow);
  if (rec) co_return fail("resolve", rec);

  ws_.emplace(io_);
  auto& tcpStream = beast::get_lowest_layer(*ws_);
  tcpStream.expires_after(std::chrono::seconds(10));
  auto [cec, ep] = co_await tcpStream.async_connect(endpoints, nothrow);
  if (cec) co_return fail("connect", cec);
  tcpStream.socket().set_option(tcp::no_delay(true));

  // From here the WebSocket layer keeps the time.
  tcpStream.expires_never();
  ws_->set_option(handshakeTimeout(std::chrono::seconds(10)));
  ws_->set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.set(beast::http::field::user_agent, "varnodel-sim");
  }));
  ws_->binary(options_.binary);

  // The Host header carries the port when it is not the default one.
  std::string host = target_.host.find(':') != std::string::npos ? "[" + target_.host + "]" : target_.host;
  if (target_.port != "80") host += ":" + target_.port;
  auto [hec] = co_await ws_->async_handshake(host, target_.path, nothrow);
  if (hec) co_return fail("handshake", hec);

  if (lastConnectFailed_) say(name_, "connected");
  lastConnectFailed_ = false;
  ++stats_.connectsOpened;
  ++stats_.openConnections;
  open_ = true;
  closing_ = false;
  pending_.clear();
  echoes_.clear();
  framesThisConnection_ = 0;
  // A new connection starts a new batch: the server needs the X axis before
  // any data frame, so the first frame is always an axis frame.
  axisWanted_ = true;
  co_return true;
}

asio::awaitable<bool> Instrument::send(const std::string& message) {
  auto [ec, n] = co_await ws_->async_write(asio::buffer(message), nothrow);
  if (ec) {
    if (open_ && !closing_ && !interrupted_) say(name_, "write failed: " + ec.message());
    // The read loop sees the same failure and does the accounting.
    closeSocket();
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> Instrument::sendLoop() {
  using std::chrono::duration_cast;
  const auto period = duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / options_.rate));
  // Spread the instruments evenly over one period, so that the server sees a
  // steady stream rather than bursts of n frames.
  const auto phase = period * (number_ - 1) / std::max(options_.instruments, 1);
  auto next = Clock::now() + phase;

  while (open_ && !sendingOver()) {
    const auto wakeAt = std::min(next, endAt_);
    co_await sleepUntil(wakeAt);
    if (!open_ || sendingOver()) break;

    if (pending_.size() >= static_cast<size_t>(options_.maxOutstanding)) {
      // Open loop, but bounded: with this many frames unacknowledged the
      // server is not keeping up; skip this slot rather than queue more.
      ++stats_.held;
    } else {
      const bool axis = axisWanted_;
      axisWanted_ = false;
      const int64_t stamp = axis ? device_.axisFrame(out_) : device_.dataFrame(out_);
      // Queue before writing: the acknowledgement can only come after.
      pending_.push_back({Clock::now(), stamp, axis ? FrameKind::Axis : FrameKind::Data});
      ++(axis ? stats_.axisSent : stats_.dataSent);
      const bool frameWritten = co_await send(out_);
      if (!frameWritten) break;
      ++framesThisConnection_;

      if (options_.echoEvery > 0 && framesThisConnection_ % options_.echoEvery == 0) {
        device_.echoRequest(out_);
        echoes_.push_back(out_);
        ++stats_.echoesSent;
        const bool echoWritten = co_await send(out_);
        if (!echoWritten) break;
      }
    }

    // Next slot on the fixed schedule. Slots already past (a write that took
    // longer than a period: the server reads slowly, or this process is
    // starved of CPU) are skipped and counted, not sent in a burst.
    next += period;
    const auto now = Clock::now();
    while (next + period <= now) {
      next += period;
      ++stats_.late;
    }
  }

  // End of the run: give the server time to acknowledge what it has.
  const auto drainUntil = Clock::now() + duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(options_.drainTimeout));
  while (open_ && !interrupted_ && awaitingReplies() && Clock::now() < drainUntil)
    co_await sleepUntil(drainUntil);

  if (open_ && !closing_) {
    closing_ = true;
    // A server still busy with queued frames reads the close message late;
    // do not wait the full handshake time for its answer.
    ws_->set_option(handshakeTimeout(std::chrono::seconds(3)));
    auto [ec] = co_await ws_->async_close(websocket::close_code::normal, nothrow);
    // A time-out here is a server still busy with queued frames; the
    // unacknowledged frames already tell that story.
    if (ec && ec != websocket::error::closed && ec != asio::error::operation_aborted &&
        ec != beast::error::timeout)
      say(name_, "close failed: " + ec.message());
    // The server may leave the connection half-open after the close
    // handshake; the read loop ends once the socket is shut.
    closeSocket();
  }
}

asio::awaitable<void> Instrument::readLoop() {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws_->async_read(buffer, nothrow);
    if (ec) {
      // Ended by us (close handshake, Ctrl-C) or by the server.
      if (!closing_ && !interrupted_) {
        ++stats_.disconnects;
        say(name_, "connection lost after " + std::to_string(framesThisConnection_) +
                       " frames: " + ec.message());
      }
      break;
    }
    handleReply(beast::buffers_to_string(buffer.data()), ws_->got_text());
    buffer.consume(buffer.size());
    // During the final drain the sender waits for the last reply.
    if (!awaitingReplies() && Clock::now() >= endAt_) wake_.wake();
  }
  connectionEnded();
}

void Instrument::connectionEnded() {
  if (open_) --stats_.openConnections;
  open_ = false;
  if (!closing_ && !interrupted_) stats_.lost += pending_.size();
  pending_.clear();
  echoes_.clear();
  wake_.wake();  // the sender may be waiting for its next slot
  closeSocket();
}

void Instrument::handleReply(std::string_view text, bool wasText) {
  if (wasText == options_.binary)
    protocolError(std::string("reply sent as a ") + (wasText ? "text" : "binary") + " message");

  const Reply reply = parseReply(text);
  switch (reply.kind) {
    case Reply::Ack: {
      if (pending_.empty()) {
        protocolError("acknowledgement with no frame awaiting one");
        return;
      }
      const SentFrame f = pending_.front();
      pending_.pop_front();
      const double latency = msSince(f.sentAt);
      stats_.recordAck(f.kind, latency);
      if (log_) log_->write(name_, f.unixtime1, f.kind == FrameKind::Axis ? "axis" : "data", latency);
      return;
    }
    case Reply::Echo:
      if (echoes_.empty()) {
        protocolError("echo with no echo request awaiting one");
        return;
      }
      if (reply.echoed != echoes_.front()) protocolError("echo differs from the request");
      echoes_.pop_front();
      ++stats_.echoesAnswered;
      return;
    case Reply::AxisRequest:
      ++stats_.axisRequests;
      axisWanted_ = true;
      return;
    case Reply::Unknown:
      protocolError("unexpected reply '" + std::string(text.substr(0, 60)) +
                    (text.size() > 60 ? "...'" : "'"));
      return;
  }
}

void Instrument::protocolError(const std::string& what) {
  ++stats_.protocolErrors;
  if (protocolErrorsShown_ < 5) say(name_, what);
  if (++protocolErrorsShown_ == 5) say(name_, "further protocol errors are only counted");
}

}  // namespace varnodel::sim
