#pragma once
// One accepted connection: its requests are read, routed and answered one
// after another on the connection's own strand.
#include <chrono>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/router.h"

namespace varnodel::http {

// Request headers above this size are refused (431).
inline constexpr std::uint32_t kHeaderLimit = 1u << 20;
// Request bodies above this size are refused (413): one request must not
// exhaust the memory.
inline constexpr std::uint64_t kBodyLimit = 64ull << 20;

// How long the server waits for its client; a connection that overruns is
// closed without an answer. None applies while a handler runs, nor to a
// stream a handler has taken.
struct Timeouts {
  // For the whole of a request's headers, counted from accept for the first
  // request and from its first byte for a later one, however slowly they
  // trickle in.
  std::chrono::seconds header{20};
  // For the next request on a kept-alive connection, and for each step of
  // progress while a request body comes in or an answer goes out.
  std::chrono::seconds idle{60};
};

// Serves the connection until the peer goes, a request cannot be read, a
// handler faults or takes the stream. `socket` runs on a strand; `ioc` is the
// context under that strand. Never throws.
asio::awaitable<void> serveConnection(asio::ip::tcp::socket socket, std::string remoteAddress,
                                      const Router& router, asio::io_context& ioc, Timeouts timeouts = {});

// "1.2.3.4:5678", or "[::1]:5678" for IPv6.
std::string formatEndpoint(const asio::ip::tcp::endpoint& ep);

// Fills path, rawPath and rawQuery from the request target. False for a
// target that cannot be served (not origin or absolute form, bad escapes).
bool parseTarget(Request& req);

}  // namespace varnodel::http
