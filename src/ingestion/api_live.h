#pragma once
// /api/live: the latest data frame of every device (or of `sn`), from memory.
#include <boost/asio/awaitable.hpp>

#include "http/http_types.h"

namespace varnodel::ingestion {

boost::asio::awaitable<void> apiLive(http::Context& ctx);

}  // namespace varnodel::ingestion
