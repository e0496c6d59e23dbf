#include "ingestion/api_live.h"

#include <optional>
#include <string>

#include "core/logger.h"
#include "ingestion/live_devices.h"

namespace varnodel::ingestion {

boost::asio::awaitable<void> apiLive(http::Context& ctx) {
  const std::string sn = ctx.req.query("sn");
  std::string body;
  try {
    body = liveDevices.answer(sn.empty() ? std::nullopt : std::optional<std::string_view>(sn), timeNow_13_int64());
  } catch (const json::EncodeError& e) {
    // Only finite numbers reach the records, so this is a fault elsewhere.
    ctx.res.error(500, std::string("JSON encoding error: ") + e.what());
    co_return;
  }
  ctx.res.json(std::move(body));
  co_return;
}

}  // namespace varnodel::ingestion
