// The front door alone: the core routes plus a few routes that exercise the
// session (handler faults, the client leaving, taking the stream), for the
// HTTP black-box suite. Serves port 8010 of the working directory.
#include <chrono>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/logger.h"
#include "http/http_server.h"
#include "http/root_handler.h"

using namespace varnodel;
using namespace varnodel::http;
using namespace std::chrono_literals;

namespace {

asio::awaitable<void> fault(Context&) {
  throw std::runtime_error("injected fault");
  co_return;
}

// Echoes what the handler sees of the request.
asio::awaitable<void> echo(Context& ctx) {
  ctx.res.headers.set("X-Path", ctx.req.path);
  ctx.res.headers.set("X-Raw-Path", ctx.req.rawPath);
  ctx.res.headers.set("X-Remote", ctx.req.remoteAddress);
  ctx.res.json("{\"len\":" + std::to_string(ctx.req.msg.body().size()) + ",\"q\":\"" + ctx.req.query("q") + "\"}\n");
  co_return;
}

// A status object without a Content-Type: the layer labels it.
asio::awaitable<void> plain(Context& ctx) {
  ctx.res.body = "{\"status\":\"ok\"}\n";
  co_return;
}

// Waits (at most 10 s) for the client to leave, without blocking the strand.
asio::awaitable<void> waitGone(Context& ctx) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 10s);
  ctx.onClientGone([&timer] {
    logLine("client gone");
    timer.cancel();
  });
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  ctx.res.body = ctx.clientGone() ? "gone\n" : "still here\n";
}

// Blocks its thread (at most 3 s) polling for the client to leave.
asio::awaitable<void> blockGone(Context& ctx) {
  ctx.onClientGone([] {});
  for (int i = 0; i < 60 && !ctx.clientGone(); ++i) std::this_thread::sleep_for(50ms);
  if (ctx.clientGone()) logLine("client gone while blocked");
  ctx.res.body = "done\n";
  co_return;
}

// Takes the stream and speaks for itself.
asio::awaitable<void> takeOver(Context& ctx) {
  auto stream = ctx.takeStream();
  std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\ntaken\n";
  co_await asio::async_write(stream, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ec;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
}

}  // namespace

int main() {
  static Router router;
  registerCoreRoutes(router);
  router.handle("/test/fault", fault);
  router.handle("/test/echo", echo);
  router.handle("/test/plain", plain);
  router.handle("/test/wait-gone", waitGone);
  router.handle("/test/block-gone", blockGone);
  router.handle("/test/take", takeOver);
  consoleLine("http test server running");
  serve(router);
}
