#pragma once
// The TCP stream under an instrument's WebSocket. After the closing
// handshake the server closes the TCP connection itself, at once (RFC 6455
// 7.1.1: the server closes first); the WebSocket layer's own teardown would
// wait for the peer to close first, for ever if it never does.
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace varnodel::ingestion {

class InstrumentStream : public boost::beast::tcp_stream {
 public:
  explicit InstrumentStream(boost::beast::tcp_stream&& stream) : boost::beast::tcp_stream(std::move(stream)) {}
};

// The WebSocket layer finds these two by argument-dependent lookup, as an
// exact match ahead of its own for tcp_stream. Both close the socket now;
// the close reply already sent still reaches the peer.
void teardown(boost::beast::role_type role, InstrumentStream& stream, boost::beast::error_code& ec);

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, InstrumentStream& stream, TeardownHandler&& handler) {
  boost::beast::error_code ec;
  teardown(role, stream, ec);
  boost::asio::post(stream.get_executor(),
                    boost::beast::bind_front_handler(std::forward<TeardownHandler>(handler), ec));
}

}  // namespace varnodel::ingestion
