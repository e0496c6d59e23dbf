#pragma once
// The live snapshot endpoint /refresh.
#include <boost/asio/awaitable.hpp>

#include "http/http_types.h"

namespace varnodel::ingestion {

// Answers the live view as JSON, or 500 when no usable axis is known, in
// which case every peer is asked for a new axis frame.
boost::asio::awaitable<void> home(http::Context& ctx);

}  // namespace varnodel::ingestion
