/*
 * Sets up and runs the HTTP server. wsServe registers the core routes and each ingestion, query
 * and maintenance handler on one static Router. It takes the header and idle timeouts from the
 * configuration where they are set and hands control to http::serve. The callback given to serve
 * receives the io_context and, when RetentionDays is configured, logs the policy and spawns the
 * retention loop on that context.
 */
#include "app/startup.h"
#include "app/metrics_route.h"

#include <chrono>
#include <cstdio>
#include <exception>

#include <boost/asio/co_spawn.hpp>

#include "core/config.h"
#include "core/logger.h"
#include "http/http_server.h"
#include "http/root_handler.h"
#include "http/router.h"
#include "ingestion/api_live.h"
#include "ingestion/refresh_handler.h"
#include "ingestion/socket_handler.h"
#include "maintenance/aliases.h"
#include "maintenance/cleanup_orphans.h"
#include "maintenance/clear_database.h"
#include "maintenance/retention.h"
#include "maintenance/storage_info.h"
#include "query/api_data.h"
#include "query/curve_by_x.h"
#include "query/sql_show.h"
#include "query/tree.h"
#include "query/tree_levels.h"
#include "query/waterfall.h"

namespace varnodel {

void wsServe() {
  // Static, so the router outlives the /metrics handler, which keeps a reference to it.
  static http::Router router;
  registerCoreRoutes(router);
  router.handle("/socket", ingestion::socketHandler);
  router.handle("/refresh", ingestion::home);
  router.handle("/api/live", ingestion::apiLive);
  router.handle("/sql_show", query::sql_show);
  router.handle("/api/cleanup_orphan_batches", maintenance::cleanupAllOrphansHandler);
  router.handle("/api/cleanup_orphan_batches/preview", maintenance::cleanupPreviewHandler);
  router.handle("/api/curve_by_x", query::apiCurveByX);
  router.handle("/api/tree", query::apiTree);
  router.handle("/api/tree/pcs", query::apiTreePcs);
  router.handle("/api/tree/devices", query::apiTreeDevices);
  router.handle("/api/tree/batches", query::apiTreeBatches);
  router.handle("/api/tree/frames", query::apiTreeFrames);
  router.handle("/api/data", query::apiData);
  router.handle("/api/waterfall", query::apiWaterfall);
  router.handle("/api/aliases", maintenance::getAliasesHandler);
  router.handle("/api/aliases/update", maintenance::updateAliasHandler);
  router.handle("/api/clear_database", maintenance::clearDatabaseHandler);
  router.handle("/api/storage", maintenance::storageInfoHandler);
  // Passes the router itself, so /metrics reports the answer counts of every route, its own
  // included.
  router.handle("/metrics", metricsHandler(router));
  http::Timeouts timeouts;
  // Each timeout is overridden only when configured; otherwise the Timeouts defaults stay.
  if (globalConfig.HttpHeaderTimeoutSeconds) timeouts.header = std::chrono::seconds(*globalConfig.HttpHeaderTimeoutSeconds);
  if (globalConfig.HttpIdleTimeoutSeconds) timeouts.idle = std::chrono::seconds(*globalConfig.HttpIdleTimeoutSeconds);
  http::serve(router, [](boost::asio::io_context& ioc) {
    // Without RetentionDays nothing is ever removed and no loop is started.
    if (!globalConfig.RetentionDays) return;
    const double days = *globalConfig.RetentionDays;
    // Sweeps every 600 s unless RetentionSweepSeconds is set.
    const int64_t every = globalConfig.RetentionSweepSeconds.value_or(600);
    char text[160];
    // %g prints 30 as "30" and 0.5 as "0.5", without trailing zeros.
    std::snprintf(text, sizeof text, "retention: batches older than %g days are removed, checked every %lld s", days,
                  static_cast<long long>(every));
    logLine(text);
    // If the retention loop throws, the exception is logged and retention stops, while the server
    // keeps serving.
    boost::asio::co_spawn(ioc, maintenance::retentionLoop(days, every), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        logLine(std::string("retention stopped: ") + ex.what());
      }
    });
  }, timeouts);
}

}  // namespace varnodel
