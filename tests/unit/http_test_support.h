/*
 * makeRequest fills a Request through parseTarget as a live request would be. runHandler spawns
 * the handler as a coroutine, runs it to completion and rethrows any exception it raised. The
 * header overloads read one response header, or an empty string when it is absent.
 */
#pragma once
// Runs handlers without a network: a request built from a method and target,
// the handler driven on a private io_context.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "http/http_session.h"
#include "http/http_types.h"

namespace varnodel::http::httptest {

// Throws for targets that parseTarget rejects, so tests of bad targets call parseTarget directly.
inline Request makeRequest(std::string_view target, beast::http::verb method = beast::http::verb::get) {
  Request req;
  req.msg.method(method);
  req.msg.target(target);
  req.msg.version(11);
  if (!parseTarget(req)) throw std::invalid_argument("bad target in test");
  return req;
}

// run takes the Context and returns an awaitable. req is passed by reference and must outlive the
// call; the returned Response is the one the handler filled.
template <class Fn>
Response runHandler(Request& req, Fn&& run) {
  asio::io_context ioc;
  Response res;
  Context ctx(req, res);
  std::exception_ptr failure;
  // The completion handler only stores the exception, so it is rethrown after ioc.run returns, on
  // the test's own stack.
  asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> { co_await run(ctx); },
      [&](std::exception_ptr e) { failure = e; });
  // Returns once the coroutine and any work it queued on ioc have finished.
  ioc.run();
  if (failure) std::rethrow_exception(failure);
  return res;
}

// A missing header reads as empty, so tests assert absence by comparing with "".
inline std::string header(const Response& res, beast::http::field f) {
  auto it = res.headers.find(f);
  return it == res.headers.end() ? std::string{} : std::string(it->value());
}

inline std::string header(const Response& res, std::string_view name) {
  auto it = res.headers.find(name);
  return it == res.headers.end() ? std::string{} : std::string(it->value());
}

}  // namespace varnodel::http::httptest
