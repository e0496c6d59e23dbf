#include "ingestion/instrument_stream.h"

#include <boost/asio/ip/tcp.hpp>

namespace varnodel::ingestion {

void teardown(boost::beast::role_type, InstrumentStream& stream, boost::beast::error_code& ec) {
  auto& socket = stream.socket();
  boost::beast::error_code ignored;
  // Unread bytes at close would make the system reset the connection, which
  // may destroy the close reply on its way; what the peer sent after its
  // close message means nothing, so it is read and dropped first.
  socket.non_blocking(true, ignored);
  char sink[4096];
  for (int i = 0; i < 64; ++i) {
    socket.read_some(boost::asio::buffer(sink), ignored);
    if (ignored) break;
  }
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ec);
}

}  // namespace varnodel::ingestion
