#include "http/http_session.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "core/logger.h"
#include "core/text.h"
#include "core/wake_event.h"
#include "http/content_type.h"
#include "http/http_date.h"
#include "http/url_codec.h"

namespace varnodel::http {
namespace {

namespace bh = beast::http;
using boost::system::error_code;
using RequestParser = bh::request_parser<bh::string_body>;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// While a handler runs, bytes the client sends ahead are kept up to this
// much; past it the socket is no longer watched for the client leaving.
constexpr std::size_t kWatchLimit = (1u << 20) + (64u << 10);
constexpr std::size_t kWatchChunk = 16u << 10;
// After an error answer, this much of what the client still sends is read
// and dropped before closing, so that the answer is not lost to a reset.
constexpr std::size_t kDrainLimit = 8u << 20;
constexpr std::size_t kFileChunk = 64u << 10;
// Buffers per gathering write: what the system takes in one call.
constexpr std::size_t kGatherBuffers = 64;
constexpr std::size_t kReadChunk = 64u << 10;

bool bodyForbidden(unsigned status) { return status < 200 || status == 204 || status == 304; }

class HttpSession final : public Connection {
 public:
  HttpSession(asio::ip::tcp::socket socket, std::string remote, const Router& router, asio::io_context& ioc,
              Timeouts timeouts)
      : stream_(std::move(socket)),
        remote_(std::move(remote)),
        router_(router),
        timeouts_(timeouts),
        plain_(ioc.get_executor()),
        strand_(stream_.get_executor()),
        watchEnded_(strand_) {}

  asio::awaitable<void> run();

  beast::tcp_stream takeStream() override {
    if (watching_ || goneFn_)
      throw std::logic_error("takeStream: the connection is watched for the client leaving");
    if (taken_) throw std::logic_error("takeStream: the stream was already taken");
    taken_ = true;
    stream_.expires_never();  // the taker's own rules apply from here
    return std::move(stream_);
  }
  beast::flat_buffer& buffer() override { return buffer_; }
  void onClientGone(std::function<void()> fn) override;
  bool clientGone() const override { return gone_.load(std::memory_order_acquire); }

 private:
  asio::awaitable<bool> readRequest(RequestParser& parser, bool first);
  asio::awaitable<error_code> parse(RequestParser& parser, bool (*done)(const RequestParser&), bool idleEachRead);
  asio::awaitable<void> answerBadInput(const error_code& ec);
  asio::awaitable<bool> write(const Request* req, Response& res, bool keepAlive);
  asio::awaitable<error_code> send(bh::response_serializer<bh::buffer_body>& sr);
  asio::awaitable<void> lingeringClose();
  void closeSocket();

  void startWatch();
  void watchDone(error_code ec, std::size_t n);
  asio::awaitable<void> stopWatching();

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::string remote_;
  const Router& router_;
  Timeouts timeouts_;
  asio::io_context::executor_type plain_;
  asio::any_io_executor strand_;

  bool taken_ = false;
  bool handlerRunning_ = false;
  bool watching_ = false;  // a watch read is outstanding
  std::function<void()> goneFn_;
  std::atomic<bool> gone_{false};
  WakeEvent watchEnded_;  // wakes stopWatching when the watch read ends
};

asio::awaitable<bool> HttpSession::readRequest(RequestParser& parser, bool first) {
  parser.header_limit(kHeaderLimit);
  parser.body_limit(kBodyLimit);
  if (!first && buffer_.size() == 0) {
    // Kept alive: the next request may be a while in coming.
    stream_.expires_after(timeouts_.idle);
    auto [rec, n] = co_await stream_.async_read_some(buffer_.prepare(kReadChunk), tuple_awaitable);
    buffer_.commit(n);
    if (rec) co_return false;  // gone or idle too long: nothing to answer
  }
  // One deadline for all of the headers: a client that sends a byte now and
  // then must not hold the connection for ever.
  stream_.expires_after(timeouts_.header);
  error_code ec = co_await parse(parser, [](const RequestParser& p) { return p.is_header_done(); }, false);
  if (!ec && !parser.is_done()) {
    const auto& msg = parser.get();
    auto expect = msg.find(bh::field::expect);
    if (expect != msg.end() && msg.version() >= 11 && text::iequals(expect->value(), "100-continue")) {
      bh::response<bh::empty_body> cont{bh::status::continue_, msg.version()};
      stream_.expires_after(timeouts_.idle);
      auto [wec, wn] = co_await bh::async_write(stream_, cont, tuple_awaitable);
      if (wec) co_return false;
    }
    // A body may be large and its client slow: it only has to keep coming.
    ec = co_await parse(parser, [](const RequestParser& p) { return p.is_done(); }, true);
  }
  stream_.expires_never();
  if (ec) {
    co_await answerBadInput(ec);
    co_return false;
  }
  co_return true;
}

// Hand-written rather than beast's async_read: the parser throws for a single
// header field of 64 KiB or more, and a throw inside beast's composed read
// would escape past this connection's coroutine instead of answering 431.
// Reads run under the stream's time-out: the deadline set before the call,
// or, with `idleEachRead`, the idle time-out afresh before every read.
asio::awaitable<error_code> HttpSession::parse(RequestParser& parser, bool (*done)(const RequestParser&),
                                               bool idleEachRead) {
  for (;;) {
    if (done(parser)) co_return error_code{};
    if (buffer_.size() > 0) {
      error_code ec;
      std::size_t used = 0;
      try {
        used = parser.put(buffer_.data(), ec);
      } catch (const std::length_error&) {
        co_return error_code(bh::error::header_limit);
      }
      buffer_.consume(used);
      if (ec && ec != bh::error::need_more) co_return ec;
      if (!ec && used > 0) continue;
    }
    if (idleEachRead) stream_.expires_after(timeouts_.idle);
    auto [rec, n] = co_await stream_.async_read_some(buffer_.prepare(kReadChunk), tuple_awaitable);
    buffer_.commit(n);
    if (rec == asio::error::eof) {
      if (!parser.got_some()) co_return error_code(bh::error::end_of_stream);
      error_code ec;
      parser.put_eof(ec);
      co_return ec ? ec : error_code(bh::error::partial_message);
    }
    if (rec) co_return rec;
  }
}

// A request that could not be read: answered when the client can still use
// an answer, then the connection is closed.
asio::awaitable<void> HttpSession::answerBadInput(const error_code& ec) {
  if (ec.category() != bh::make_error_code(bh::error::end_of_stream).category()) co_return;  // network
  Response res;
  if (ec == bh::error::end_of_stream || ec == bh::error::partial_message) {
    co_return;  // the client left
  } else if (ec == bh::error::header_limit) {
    res.error(431, "431 Request Header Fields Too Large");
  } else if (ec == bh::error::body_limit) {
    res.error(413, "413 Request Entity Too Large");
  } else {
    res.error(400, "400 Bad Request");
  }
  if (co_await write(nullptr, res, false)) co_await lingeringClose();
}

asio::awaitable<bool> HttpSession::write(const Request* req, Response& res, bool keepAlive) {
  bh::response<bh::buffer_body> msg;
  msg.version(req ? req->msg.version() : 11);
  msg.result(res.status);
  for (const auto& f : res.headers) {
    if (f.name() == bh::field::content_length || f.name() == bh::field::transfer_encoding) continue;
    msg.insert(f.name_string(), f.value());
  }
  if (msg.find(bh::field::date) == msg.end())
    msg.set(bh::field::date,
            formatHttpDate(std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count()));

  const bool noBody = bodyForbidden(res.status);
  std::uint64_t length = 0;
  if (!noBody) {
    length = res.file ? res.file->length : res.parts ? res.parts->size() : res.body.size();
    if (!res.file && !res.parts && !res.body.empty() && msg.find(bh::field::content_type) == msg.end())
      msg.set(bh::field::content_type, sniffContentType(res.body));
    msg.content_length(length);
  }
  msg.keep_alive(keepAlive);

  // An answer held in memory goes out with its headers in one write: one
  // segment instead of two for the small answers that browsers poll.
  if (!res.file && !res.parts && !noBody && !(req && req->isHead())) {
    msg.body().data = res.body.data();
    msg.body().size = res.body.size();
    msg.body().more = false;
    bh::response_serializer<bh::buffer_body> whole{msg};
    co_return !co_await send(whole);
  }

  msg.body().data = nullptr;
  msg.body().more = true;
  bh::response_serializer<bh::buffer_body> sr{msg};
  stream_.expires_after(timeouts_.idle);
  auto [ec, n] = co_await bh::async_write_header(stream_, sr, tuple_awaitable);
  if (ec) co_return false;
  if (noBody || (req && req->isHead())) co_return true;

  if (res.parts) {
    // Gathering writes: the parts go out from where they are, a window at a
    // time, each window under the idle time-out.
    const auto& texts = res.parts->texts;
    const auto& order = res.parts->order;
    std::vector<asio::const_buffer> window;
    window.reserve(kGatherBuffers);
    for (std::size_t i = 0; i < order.size();) {
      window.clear();
      std::size_t bytes = 0;
      while (i < order.size() && window.size() < kGatherBuffers && bytes < kFileChunk) {
        const std::string& text = texts[order[i++]];
        window.push_back(asio::buffer(text));
        bytes += text.size();
      }
      stream_.expires_after(timeouts_.idle);
      std::tie(ec, n) = co_await asio::async_write(stream_, window, tuple_awaitable);
      if (ec) co_return false;
    }
    co_return true;
  }
  if (!res.file) co_return true;  // empty body, already complete

  FileContent& fc = *res.file;
  error_code fileEc;
  fc.file.seek(fc.offset, fileEc);
  if (fileEc) co_return false;
  std::vector<char> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(kFileChunk, std::max<std::uint64_t>(length, 1))));
  std::uint64_t left = length;
  do {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    std::size_t got = want ? fc.file.read(chunk.data(), want, fileEc) : 0;
    if (fileEc || got != want) {
      // The file shrank or failed while being sent: the promised length can
      // no longer be kept, so the connection must end.
      co_return false;
    }
    left -= got;
    msg.body().data = got ? chunk.data() : nullptr;
    msg.body().size = got;
    msg.body().more = left > 0;
    ec = co_await send(sr);
    if (ec == bh::error::need_buffer) ec = {};
    if (ec) co_return false;
  } while (left > 0);
  co_return true;
}

// Writes until the serializer is done or wants its next body buffer
// (need_buffer). Each piece the client takes restarts the idle time-out: a
// slow reader is served, one that stops reading is cut off.
asio::awaitable<error_code> HttpSession::send(bh::response_serializer<bh::buffer_body>& sr) {
  for (;;) {
    stream_.expires_after(timeouts_.idle);
    auto [ec, n] = co_await bh::async_write_some(stream_, sr, tuple_awaitable);
    if (ec) co_return ec;
    if (sr.is_done()) co_return error_code{};
  }
}

asio::awaitable<void> HttpSession::lingeringClose() {
  error_code ec;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  std::size_t drained = buffer_.size();
  std::vector<char> sink(kWatchChunk);
  stream_.expires_after(timeouts_.idle);  // for all of it
  while (!ec && drained < kDrainLimit) {
    auto [rec, n] = co_await stream_.async_read_some(asio::buffer(sink), tuple_awaitable);
    ec = rec;
    drained += n;
  }
}

void HttpSession::closeSocket() {
  if (taken_) return;
  error_code ec;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  stream_.socket().close(ec);
}

void HttpSession::onClientGone(std::function<void()> fn) {
  if (taken_) throw std::logic_error("onClientGone: the stream was taken");
  if (!fn) return;
  if (gone_.load(std::memory_order_acquire) && !watching_) {
    asio::post(strand_, std::move(fn));  // already gone before registering
    return;
  }
  goneFn_ = std::move(fn);
  if (!watching_ && handlerRunning_) startWatch();
}

void HttpSession::startWatch() {
  watching_ = true;
  // The completion runs on the plain executor so that gone_ is set even
  // while a handler blocks the strand; everything else goes back through
  // the strand.
  stream_.socket().async_read_some(
      buffer_.prepare(kWatchChunk), asio::bind_executor(plain_, [this](error_code ec, std::size_t n) {
        if (ec && ec != asio::error::operation_aborted) gone_.store(true, std::memory_order_release);
        asio::post(strand_, [this, ec, n] { watchDone(ec, n); });
      }));
}

void HttpSession::watchDone(error_code ec, std::size_t n) {
  watching_ = false;
  buffer_.commit(n);
  if (handlerRunning_ && !ec && buffer_.size() < kWatchLimit) {
    startWatch();
    return;
  }
  if (handlerRunning_ && ec && ec != asio::error::operation_aborted && goneFn_) {
    auto fn = std::move(goneFn_);
    goneFn_ = nullptr;
    try {
      fn();
    } catch (const std::exception& e) {
      logLine("http: client-gone callback failed for " + remote_ + ": " + e.what());
    } catch (...) {
      logLine("http: client-gone callback failed for " + remote_);
    }
  }
  watchEnded_.wake();
}

asio::awaitable<void> HttpSession::stopWatching() {
  handlerRunning_ = false;
  goneFn_ = nullptr;
  if (!watching_) co_return;
  error_code ec;
  stream_.socket().cancel(ec);
  while (watching_) co_await watchEnded_.wait();
}

asio::awaitable<void> HttpSession::run() {
  for (bool first = true;; first = false) {
    RequestParser parser;
    if (!co_await readRequest(parser, first)) break;

    Request req;
    req.msg = parser.release();
    req.remoteAddress = remote_;
    Response res;
    bool keepAlive = req.msg.keep_alive();

    if (!parseTarget(req)) {
      res.error(400, "400 Bad Request");
      if (co_await write(&req, res, false)) co_await lingeringClose();
      break;
    }
    if (req.msg.target() == "*") {
      // Server-wide OPTIONS: nothing to say beyond the status.
      if (!co_await write(&req, res, keepAlive) || !keepAlive) break;
      continue;
    }

    std::string fault;
    Context ctx(req, res, this);
    handlerRunning_ = true;
    try {
      co_await router_.dispatch(ctx);
    } catch (const std::exception& e) {
      fault = e.what();
      if (fault.empty()) fault = "exception";
    } catch (...) {
      fault = "unknown exception";
    }
    co_await stopWatching();
    if (taken_) co_return;  // the stream belongs to the handler now
    if (!fault.empty()) {
      logLine("http: handler fault on " + std::string(req.msg.method_string()) + " " +
              std::string(req.msg.target()) + " from " + remote_ + ": " + fault);
      break;
    }

    auto connection = res.headers.find(bh::field::connection);
    if (connection != res.headers.end() && text::iequals(connection->value(), "close")) keepAlive = false;
    if (gone_.load(std::memory_order_acquire)) keepAlive = false;
    res.headers.erase(bh::field::connection);
    if (!co_await write(&req, res, keepAlive) || !keepAlive) break;
  }
  closeSocket();
}

}  // namespace

std::string formatEndpoint(const asio::ip::tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

bool parseTarget(Request& req) {
  std::string_view target = req.msg.target();
  if (target == "*") {
    if (req.msg.method() != bh::verb::options) return false;
    req.path = "*";
    return true;
  }
  // Absolute form (from proxies): the scheme and authority are dropped.
  bool absolute = false;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && text::iequals(target.substr(0, scheme.size()), scheme)) {
      target.remove_prefix(scheme.size());
      size_t start = target.find_first_of("/?");
      target = start == std::string_view::npos ? std::string_view{} : target.substr(start);
      absolute = true;
      break;
    }
  }
  if (!absolute && (target.empty() || target.front() != '/')) return false;

  size_t q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  req.rawQuery = q == std::string_view::npos ? std::string{} : std::string(target.substr(q + 1));
  auto decoded = unescapePath(rawPath);
  if (!decoded) return false;
  req.path = std::move(*decoded);
  req.rawPath = req.path == rawPath ? std::string{} : std::string(rawPath);
  return true;
}

asio::awaitable<void> serveConnection(asio::ip::tcp::socket socket, std::string remoteAddress,
                                      const Router& router, asio::io_context& ioc, Timeouts timeouts) {
  try {
    HttpSession session(std::move(socket), std::move(remoteAddress), router, ioc, timeouts);
    co_await session.run();
  } catch (const std::exception& e) {
    logLine(std::string("http: connection ended by a fault: ") + e.what());
  } catch (...) {
    logLine("http: connection ended by a fault");
  }
}

}  // namespace varnodel::http
