#include "http/http_server.h"

#include <cerrno>
#include <chrono>
#include <exception>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/logger.h"
#include "core/platform.h"
#include "http/http_session.h"

namespace varnodel::http {
namespace {

using boost::system::error_code;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Accept failures that pass: resource shortages and connections that died
// while queued.
bool temporaryAcceptError(const error_code& ec) {
  // Only errors from the system category reach the platform test; an error from any other category
  // counts as lasting.
  return ec.category() == boost::system::system_category() && platform::temporaryAcceptError(ec.value());
}

[[noreturn]] void listenFailed(std::string_view op, const error_code& ec) {
  logFatal("listen tcp 0.0.0.0:" + std::to_string(kPort) + ": " + std::string(op) + ": " + ec.message());
}

asio::awaitable<void> listener(asio::io_context& ioc, const Router& router, Timeouts timeouts) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, 100ms);
  co_await timer.async_wait(asio::use_awaitable);

  tcp::acceptor acceptor(ex);
  const tcp::endpoint endpoint(asio::ip::address_v4::any(), kPort);
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) listenFailed("socket", ec);
  if (auto optionEc = platform::prepareListener(acceptor.native_handle()))
    listenFailed("setsockopt", error_code(optionEc.value(), boost::system::system_category()));
  acceptor.bind(endpoint, ec);
  if (ec) listenFailed("bind", ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) listenFailed("listen", ec);

  auto pause = 0ms;
  for (;;) {
    tcp::endpoint peer;
    auto [aec, socket] =
        co_await acceptor.async_accept(asio::make_strand(ioc), peer, asio::as_tuple(asio::use_awaitable));
    if (aec) {
      if (!temporaryAcceptError(aec)) logFatal("accept tcp 0.0.0.0:" + std::to_string(kPort) + ": " + aec.message());
      // The pause doubles from 5 ms on each failure in a row and is capped at 1000 ms: 5, 10, 20,
      // …, 640, then 1000. One successful accept resets it.
      pause = pause == 0ms ? 5ms : std::min<std::chrono::milliseconds>(pause * 2, 1000ms);
      logLine("http: accept error: " + aec.message() + "; retrying in " + std::to_string(pause.count()) + "ms");
      timer.expires_after(pause);
      co_await timer.async_wait(asio::use_awaitable);
      continue;
    }
    pause = 0ms;
    // Headers and body go out in separate writes; without this the body
    // waits for the client's delayed acknowledgement of the headers.
    error_code nodelayEc;
    socket.set_option(tcp::no_delay(true), nodelayEc);
    // The executor is read before the call, because the order in which the arguments are evaluated
    // is unspecified and the socket is moved into serveConnection in that same call.
    auto connectionExecutor = socket.get_executor();
    asio::co_spawn(connectionExecutor,
                   serveConnection(std::move(socket), formatEndpoint(peer), router, ioc, timeouts),
                   asio::detached);
  }
}

// Runs the io loop; an exception that escapes a completion handler is logged
// and the loop resumes, so no single connection can stop the server.
void runLoop(asio::io_context& ioc) {
  for (;;) {
    try {
      // run returns normally only when the context has no work left. After a throw it is called
      // again on the same context.
      ioc.run();
      return;
    } catch (const std::exception& e) {
      logLine(std::string("http: ") + e.what());
    } catch (...) {
      logLine("http: unknown fault in the io loop");
    }
  }
}

}  // namespace

void serve(const Router& router, const std::function<void(boost::asio::io_context&)>& onStart,
           Timeouts timeouts) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  asio::io_context ioc(static_cast<int>(cores));
  // The listener's loop never ends normally, so an exception that ends it is always fatal.
  asio::co_spawn(ioc, listener(ioc, router, timeouts), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      logFatal(std::string("http: listener failed: ") + ex.what());
    } catch (...) {
      logFatal("http: listener failed");
    }
  });
  if (onStart) onStart(ioc);
  std::vector<std::thread> threads;
  // With one core no extra thread starts, and the calling thread alone runs the loop.
  for (unsigned i = 1; i < cores; ++i) threads.emplace_back([&ioc] { runLoop(ioc); });
  runLoop(ioc);
  logFatal("http: server stopped");
}

}  // namespace varnodel::http
