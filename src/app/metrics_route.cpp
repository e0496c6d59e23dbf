/*
 * Builds the /metrics response text on each request. render reads the process-wide counters,
 * histograms and gauge from metrics::process, the router's answer counts per route and status
 * class, and the wait figures of the write and read database pools. It emits each as a family
 * header followed by its samples through Exposition. metricsHandler holds the router by reference
 * and renders again on every call, so the figures are current when the request is answered.
 */
#include "app/metrics_route.h"

#include <string>

#include "metrics/exposition.h"
#include "metrics/metrics.h"
#include "storage/database.h"

namespace varnodel {

namespace {

using metrics::Exposition;
using metrics::FrameKind;

// Indexed by FrameKind value, so the order must match the enum; these become the kind labels of
// framesReceived.
constexpr std::string_view kKindNames[] = {"axis", "data", "echo", "other", "invalid"};
// Indexed by status class minus one: class 1 gives "1xx" and class 5 gives "5xx", so classes must
// lie in 1 to 5.
constexpr std::string_view kClassNames[] = {"1xx", "2xx", "3xx", "4xx", "5xx"};

std::string render(const http::Router& router) {
  const auto& p = metrics::process;
  Exposition out;

  out.family("varnodel_frames_received_total", "counter",
             "Instrument messages received, by kind (invalid: not decodable, the connection is closed).");
  for (size_t k = 0; k < static_cast<size_t>(FrameKind::Count); ++k)
    out.sample("varnodel_frames_received_total", {{"kind", kKindNames[k]}}, p.framesReceived[k].value());

  out.family("varnodel_frames_stored_total", "counter", "Frames stored by the capture writer, by kind.");
  out.sample("varnodel_frames_stored_total", {{"kind", "axis"}}, p.axisFramesStored.value());
  out.sample("varnodel_frames_stored_total", {{"kind", "data"}}, p.dataFramesStored.value());

  out.family("varnodel_writer_errors_total", "counter",
             "Frames the capture writer failed to store (a database failure also ends the process).");
  out.sample("varnodel_writer_errors_total", {}, p.writerErrors.value());

  out.family("varnodel_ack_latency_seconds", "histogram",
             "Time from a measurement frame's arrival to its acknowledgement being sent.");
  out.histogram("varnodel_ack_latency_seconds", {}, p.ackLatency.snapshot());

  out.family("varnodel_writer_seconds", "histogram", "Capture writer time per stored frame, its transaction included.");
  out.histogram("varnodel_writer_seconds", {}, p.writerTime.snapshot());

  out.family("varnodel_instrument_connections", "gauge", "Open instrument WebSocket connections.");
  out.sample("varnodel_instrument_connections", {}, p.instrumentConnections.value());

  out.family("varnodel_http_requests_total", "counter",
             "HTTP requests answered, by route pattern and status class (route \"(none)\": redirects and "
             "404s outside every route; 101: WebSocket connections, counted when they end).");
  router.forEachAnswerCount([&](std::string_view route, int cls, uint64_t n) {
    // An empty route pattern is labelled "(none)".
    out.sample("varnodel_http_requests_total", {{"route", route.empty() ? "(none)" : route}, {"class", kClassNames[cls - 1]}},
               n);
  });

  // Calls each once for the write pool and once for the read pool, skipping a pool that is not
  // open; its samples are then simply absent.
  const auto pools = [&](auto&& each) {
    if (storage::db) each("write", *storage::db);
    if (storage::dbRead) each("read", *storage::dbRead);
  };
  out.family("varnodel_db_pool_waits_total", "counter",
             "Database jobs that found every pooled connection busy and queued.");
  pools([&](std::string_view pool, const storage::Database& d) {
    out.sample("varnodel_db_pool_waits_total", {{"pool", pool}}, d.waits());
  });
  out.family("varnodel_db_pool_wait_seconds_total", "counter", "Time database jobs spent queued for a connection.");
  pools([&](std::string_view pool, const storage::Database& d) {
    // Nanoseconds to seconds: 2,500,000,000 becomes 2.5.
    out.sample("varnodel_db_pool_wait_seconds_total", {{"pool", pool}}, static_cast<double>(d.waitNanos()) / 1e9);
  });

  out.family("varnodel_retention_sweeps_total", "counter", "Retention sweeps completed.");
  out.sample("varnodel_retention_sweeps_total", {}, p.retentionSweeps.value());
  out.family("varnodel_retention_batches_removed_total", "counter", "Batches removed by retention sweeps.");
  out.sample("varnodel_retention_batches_removed_total", {}, p.retentionBatchesRemoved.value());
  return out.take();
}

}  // namespace

http::Handler metricsHandler(const http::Router& router) {
  // Only a reference is captured, so the router must outlive the handler.
  return [&router](http::Context& ctx) -> boost::asio::awaitable<void> {
    ctx.res.headers.set(boost::beast::http::field::content_type, Exposition::kContentType);
    // The body is rendered anew on every request; nothing is cached between scrapes.
    ctx.res.body = render(router);
    co_return;
  };
}

}  // namespace varnodel
