#pragma once
// The ingestion connection on /socket: one WebSocket with one instrument PC,
// its messages handled one at a time in arrival order.
#include <boost/asio/awaitable.hpp>

#include "http/http_types.h"

namespace varnodel::ingestion {

// Largest message accepted; a longer one ends the connection. Generous for
// frames of a few thousand values, and keeps one peer from exhausting memory.
inline constexpr size_t kMaxMessageBytes = 64u << 20;

// The handler of "/socket". Refused upgrades are answered on the HTTP
// connection; an accepted one takes the connection over until it ends.
boost::asio::awaitable<void> socketHandler(http::Context& ctx);

}  // namespace varnodel::ingestion
