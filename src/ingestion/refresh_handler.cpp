#include "ingestion/refresh_handler.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/logger.h"
#include "core/process_state.h"
#include "ingestion/live_state.h"
#include "ingestion/live_view.h"
#include "ingestion/status_map.h"

namespace varnodel::ingestion {

namespace {

// The last answer, reused while neither record nor batchSeq has changed:
// every open browser polls this endpoint, and building the answer afresh
// costs far more than comparing two numbers.
struct CachedAnswer {
  uint64_t version = 0;
  int64_t batch = 0;
  std::shared_ptr<const std::string> body;
};

std::mutex cacheLock;
CachedAnswer cache;

std::shared_ptr<const std::string> cachedFor(uint64_t version, int64_t batch) {
  std::lock_guard lock(cacheLock);
  if (cache.body && cache.version == version && cache.batch == batch) return cache.body;
  return nullptr;
}

void remember(uint64_t version, int64_t batch, std::shared_ptr<const std::string> body) {
  std::lock_guard lock(cacheLock);
  // A slower request must not replace a newer answer with an older one.
  if (cache.body && cache.version > version) return;
  if (cache.body && cache.version == version && cache.batch > batch) return;
  cache = {version, batch, std::move(body)};
}

}  // namespace

boost::asio::awaitable<void> home(http::Context& ctx) {
  std::optional<Response> view;
  std::shared_ptr<const std::string> body;
  uint64_t version = 0;
  int64_t batch = 0;
  size_t axisLen = 0;
  {
    std::lock_guard lock(liveLock);
    axisLen = WEBtime_x_BYPCdata.Data.size();
    if (axisLen >= kMinAxisValues) {
      version = liveVersion;
      batch = batchSeq.load();
      body = cachedFor(version, batch);
      if (!body) view = buildLiveView(WEBtime_MSG_BYPCdata, WEBtime_x_BYPCdata, batch);
    }
  }

  if (axisLen < kMinAxisValues) {
    snLast_tcpmsgs.setAll(kStatusAxisWanted);
    ctx.res.error(500, "invalid data: WEBtime_x_BYPCdata.Data is nil or too short");
    logLine("invalid WEBtime_x_BYPCdata.Data: len=" + std::to_string(axisLen));
    co_return;
  }

  if (!body) {
    try {
      auto encoded = std::make_shared<const std::string>(json::encode(*view));
      remember(version, batch, encoded);
      body = std::move(encoded);
    } catch (const json::EncodeError& e) {
      // Only finite numbers reach the records, so this is a fault elsewhere.
      logLine(std::string("Failed to encode JSON: ") + e.what());
      co_return;
    }
  }
  ctx.res.json(*body);
  co_return;
}

}  // namespace varnodel::ingestion
