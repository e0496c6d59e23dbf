/*
 * Finds batches whose newest header row is older than the retention period and removes them.
 * listExpiredBatches pages through capture_points below a cutoff, keeps each batch whose latest
 * row is also below it, and lists them for removal in one transaction. retentionSweep repeats
 * list-then-remove rounds of up to kRound batches until a round finds none, then reclaims space
 * and records metrics. retentionLoop runs a sweep on a timer.
 */
#include "maintenance/retention.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <set>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/logger.h"
#include "maintenance/remove_listed.h"
#include "metrics/metrics.h"
#include "storage/batch_deletion.h"
#include "storage/capture_writer.h"

namespace varnodel::maintenance {

namespace {

// Header rows read per page while looking for expired batches.
constexpr int64_t kPage = 512;
// Batches listed per round of a sweep.
constexpr int64_t kRound = 64;

// The cutoff as an SQL expression with one placeholder and its argument. On SQLite the argument is
// text held in `text` and bound as a view, so the Cutoff must outlive the queries that use it.
struct Cutoff {
  std::string sql;   // an expression of the cutoff time
  storage::Param arg;
  std::string text;  // keeps a text argument alive
};

Cutoff cutoffFor(storage::Dialect d, double days) {
  const double seconds = days * 86400.0;
  if (d == storage::Dialect::SQLite) {
    // created_at is CURRENT_TIMESTAMP: UTC text, whole seconds.
    char buf[64];
    // For example, days = 1.5 gives 129600 s and the modifier "-129600.000 seconds", so
    // datetime('now', ?) yields the UTC time 36 hours ago.
    std::snprintf(buf, sizeof buf, "-%.3f seconds", seconds);
    Cutoff c{"datetime('now', ?)", nullptr, buf};
    return c;
  }
  // created_at is CURRENT_TIMESTAMP in the session's time zone, without it.
  return Cutoff{"LOCALTIMESTAMP - make_interval(secs => ?)", seconds, {}};
}

std::string fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

}  // namespace

std::vector<int64_t> listExpiredBatches(storage::Conn& conn, double days, const std::vector<int64_t>& spared,
                                        int64_t limit) {
  const bool sqlite = conn.dialect() == storage::Dialect::SQLite;
  Cutoff cut = cutoffFor(conn.dialect(), days);
  // The SQLite argument views cut.text, which lives in `cut` until the function returns.
  const storage::Param cutArg = sqlite ? storage::Param(std::string_view(cut.text)) : cut.arg;
  // Keyset paging: each page resumes strictly after the last (created_at, id) read. On PostgreSQL
  // the text cursor is cast back to a timestamp so that the comparison is by time.
  const std::string page = conn.rebindQuery(
      sqlite ? "SELECT batch_counter, created_at, id FROM capture_points WHERE created_at < " + cut.sql +
                   " AND (created_at, id) > (?, ?) ORDER BY created_at, id LIMIT ?"
             : "SELECT batch_counter, CAST(created_at AS TEXT), id FROM capture_points WHERE created_at < " + cut.sql +
                   " AND (created_at, id) > (CAST(? AS TIMESTAMP), ?) ORDER BY created_at, id LIMIT ?");
  const std::string newest = conn.rebindQuery("SELECT CASE WHEN MAX(created_at) < " + cut.sql +
                                              " THEN 1 ELSE 0 END FROM capture_points WHERE batch_counter = ?");

  // Starting `seen` with the spared batches keeps them out of the result; a batch met again on a
  // later page is not checked twice.
  std::set<int64_t> seen(spared.begin(), spared.end());
  std::vector<int64_t> expired;
  storage::Transaction tx(conn);
  // On PostgreSQL the first page starts after '-infinity', which precedes every timestamp.
  std::string afterTime = sqlite ? "" : "-infinity";
  int64_t afterId = -1;
  while (static_cast<int64_t>(expired.size()) < limit) {
    std::vector<int64_t> fresh;
    int64_t read = 0;
    {
      auto rows = conn.query(page, {cutArg, std::string_view(afterTime), afterId, kPage});
      while (rows->next()) {
        ++read;
        const int64_t batch = rows->int64(0);
        afterTime = rows->text(1);
        afterId = rows->int64(2);
        if (seen.insert(batch).second) fresh.push_back(batch);
      }
    }
    for (int64_t batch : fresh) {
      // Its newest row decides: a batch still being written is not expired.
      const storage::Param args[] = {cutArg, batch};
      // The CASE yields 1 only when the batch's latest created_at is below the cutoff, so a batch
      // with any newer row is skipped.
      const bool old = conn.queryRow(newest, args, [](storage::Rows& r) { return r.int64(0) == 1; });
      if (old) expired.push_back(batch);
      if (static_cast<int64_t>(expired.size()) >= limit) break;
    }
    // A short page means the scan has passed every row below the cutoff; otherwise the next page
    // is read unless `limit` is already met.
    if (read < kPage) break;
  }
  // Listing happens in the same transaction as the reads, so the returned ids are exactly the ones
  // listed.
  storage::listForDeletion(conn, expired);
  tx.commit();
  return expired;
}

boost::asio::awaitable<SweepResult> retentionSweep(double days) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  SweepResult total;
  for (;;) {
    // Read afresh each round: a device may have begun a new batch meanwhile.
    const std::vector<int64_t> spared = storage::snLastBatch.batches();
    std::vector<int64_t> batches = co_await storage::db->run(
        [days, &spared](storage::Conn& c) { return listExpiredBatches(c, days, spared, kRound); });
    // An empty round ends the sweep. removeListed gets no name, so it logs only progress lines;
    // the sweep writes its own closing line.
    if (batches.empty()) break;
    const RemovalTotals removed = co_await removeListed(nullptr, std::move(batches));
    total.batches += removed.batches;
    total.rows += removed.rows;
  }
  // Freed pages go back to the file system in steps as well.
  co_await reclaimSpace();
  total.ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  metrics::process.retentionSweeps.add();
  metrics::process.retentionBatchesRemoved.add(static_cast<uint64_t>(total.batches));
  logLine("retention sweep: " + std::to_string(total.batches) + " batches, " + std::to_string(total.rows) +
          " value rows older than " + fixed(days, 2) + " days removed in " + std::to_string(total.ms) + " ms");
  co_return total;
}

boost::asio::awaitable<void> retentionLoop(double days, int64_t intervalSeconds) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // The first sweep comes after min(5, intervalSeconds) seconds; every later wait is the full
  // interval.
  auto wait = std::chrono::seconds(std::min<int64_t>(5, intervalSeconds));
  for (;;) {
    timer.expires_after(wait);
    co_await timer.async_wait(boost::asio::use_awaitable);
    // An exception from a sweep is logged and the loop moves on to the next wait.
    try {
      co_await retentionSweep(days);
    } catch (const std::exception& e) {
      logLine(std::string("retention sweep failed: ") + e.what());
    }
    wait = std::chrono::seconds(intervalSeconds);
  }
}

}  // namespace varnodel::maintenance
