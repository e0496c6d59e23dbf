/*
 * Serves the tree one level per request: the PCs, one PC's devices, one SN's batches, and one
 * batch's frames. Each route checks its query parameters, runs its level function on the read pool
 * through readJob, and sends the result as JSON. A level function runs the skip-scan statements
 * above, taking the SQLite or PostgreSQL text by the connection's dialect where the two differ,
 * and adds aliases from device_aliases by lookup in memory. Batches and frames come in pages: each
 * reads one row past the limit, and that extra row's presence sets Next, which the client sends
 * back as before or after to get the following page.
 */
#include "query/tree_levels.h"

#include <exception>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include "http/answer.h"
#include "query/parse_int.h"
#include "query/read_job.h"

namespace varnodel::query {

namespace {

using storage::Conn;
using storage::Dialect;
using storage::Rows;

// Distinct values are found by skipping from one to the next through an index
// (one probe per value found), not by reading every row. Statements are sent
// with "$n" on both dialects, numbered in order of first appearance as
// SQLite requires.

constexpr const char* kPcsSQL =
    "WITH RECURSIVE pcs(pc) AS ("
    " SELECT (SELECT pc_mac FROM capture_points WHERE pc_mac IS NOT NULL ORDER BY pc_mac LIMIT 1)"
    " UNION ALL"
    " SELECT (SELECT pc_mac FROM capture_points WHERE pc_mac > pcs.pc ORDER BY pc_mac LIMIT 1)"
    " FROM pcs WHERE pcs.pc IS NOT NULL)"
    " SELECT pc FROM pcs WHERE pc IS NOT NULL";

// A PC's devices with the first and last time stamp stored under it.
constexpr const char* kDevicesSQLite =
    "WITH RECURSIVE d(sn) AS ("
    " SELECT (SELECT TRIM(sn) FROM capture_points WHERE pc_mac = $1 AND TRIM(sn) IS NOT NULL"
    " ORDER BY TRIM(sn) LIMIT 1)"
    " UNION ALL"
    " SELECT (SELECT TRIM(sn) FROM capture_points WHERE pc_mac = $1 AND TRIM(sn) > d.sn ORDER BY TRIM(sn) LIMIT 1)"
    " FROM d WHERE d.sn IS NOT NULL)"
    " SELECT sn,"
    " (SELECT unixtime1 FROM capture_points WHERE pc_mac = $1 AND TRIM(sn) = d.sn AND unixtime1 IS NOT NULL"
    " ORDER BY unixtime1 LIMIT 1),"
    " (SELECT unixtime1 FROM capture_points WHERE pc_mac = $1 AND TRIM(sn) = d.sn AND unixtime1 IS NOT NULL"
    " ORDER BY unixtime1 DESC LIMIT 1)"
    " FROM d WHERE sn IS NOT NULL";
// PostgreSQL would step along the (TRIM(sn), ...) index and filter on the
// PC; comparing the pair leaves it only the (pc_mac, TRIM(sn), ...) one.
constexpr const char* kDevicesPostgres =
    "WITH RECURSIVE d(pc, sn) AS ("
    " (SELECT pc_mac, TRIM(sn) FROM capture_points WHERE (pc_mac, TRIM(sn)) >= ($1, '')"
    " ORDER BY pc_mac, TRIM(sn) LIMIT 1)"
    " UNION ALL"
    " SELECT n.pc, n.sn FROM d CROSS JOIN LATERAL ("
    " SELECT pc_mac AS pc, TRIM(sn) AS sn FROM capture_points WHERE (pc_mac, TRIM(sn)) > (d.pc, d.sn)"
    " ORDER BY pc_mac, TRIM(sn) LIMIT 1) n"
    " WHERE d.pc = $1)"
    " SELECT sn,"
    " (SELECT unixtime1 FROM capture_points WHERE pc_mac = $1 AND TRIM(sn) = d.sn AND unixtime1 IS NOT NULL"
    " ORDER BY unixtime1 LIMIT 1),"
    " (SELECT unixtime1 FROM capture_points WHERE pc_mac = $1 AND TRIM(sn) = d.sn AND unixtime1 IS NOT NULL"
    " ORDER BY unixtime1 DESC LIMIT 1)"
    " FROM d WHERE pc = $1";

// How many batches an SN has, under any PC.
constexpr const char* kBatchCountSQLite =
    "WITH RECURSIVE b(bc) AS ("
    " SELECT (SELECT batch_counter FROM capture_points WHERE TRIM(sn) = $1 AND batch_counter IS NOT NULL"
    " ORDER BY batch_counter LIMIT 1)"
    " UNION ALL"
    " SELECT (SELECT batch_counter FROM capture_points WHERE TRIM(sn) = $1 AND batch_counter > b.bc"
    " ORDER BY batch_counter LIMIT 1)"
    " FROM b WHERE b.bc IS NOT NULL)"
    " SELECT COUNT(bc) FROM b";
// PostgreSQL would walk the (batch_counter, idx) index filtering on the SN.
constexpr const char* kBatchCountPostgres =
    "WITH RECURSIVE b(s, bc) AS ("
    " (SELECT TRIM(sn), batch_counter FROM capture_points"
    " WHERE (TRIM(sn), batch_counter) >= ($1, -9223372036854775808)"
    " ORDER BY TRIM(sn), batch_counter LIMIT 1)"
    " UNION ALL"
    " SELECT n.s, n.bc FROM b CROSS JOIN LATERAL ("
    " SELECT TRIM(sn) AS s, batch_counter AS bc FROM capture_points WHERE (TRIM(sn), batch_counter) > (b.s, b.bc)"
    " ORDER BY TRIM(sn), batch_counter LIMIT 1) n"
    " WHERE b.s = $1)"
    " SELECT COUNT(*) FROM b WHERE s = $1";

// At most $3 batches of the SN from $2 down.
constexpr const char* kBatchesSQLite =
    "WITH RECURSIVE b(bc, n) AS ("
    " SELECT (SELECT batch_counter FROM capture_points WHERE TRIM(sn) = $1 AND batch_counter <= $2"
    " ORDER BY batch_counter DESC LIMIT 1), 1"
    " UNION ALL"
    " SELECT (SELECT batch_counter FROM capture_points WHERE TRIM(sn) = $1 AND batch_counter < b.bc"
    " ORDER BY batch_counter DESC LIMIT 1), b.n + 1"
    " FROM b WHERE b.bc IS NOT NULL AND b.n < $3)"
    " SELECT bc FROM b WHERE bc IS NOT NULL";
// Steps down the (TRIM(sn), batch_counter) pair from ($1, $2), each step taking the next smaller
// pair, so every batch appears once. The recursion stops after the step that leaves the SN or once
// n reaches $3. Either the anchor or that last step can yield a row of another SN, and the outer
// WHERE s = $1 drops it.
constexpr const char* kBatchesPostgres =
    "WITH RECURSIVE b(s, bc, n) AS ("
    " (SELECT TRIM(sn), batch_counter, 1 FROM capture_points WHERE (TRIM(sn), batch_counter) <= ($1, $2)"
    " ORDER BY TRIM(sn) DESC, batch_counter DESC LIMIT 1)"
    " UNION ALL"
    " SELECT x.s, x.bc, b.n + 1 FROM b CROSS JOIN LATERAL ("
    " SELECT TRIM(sn) AS s, batch_counter AS bc FROM capture_points WHERE (TRIM(sn), batch_counter) < (b.s, b.bc)"
    " ORDER BY TRIM(sn) DESC, batch_counter DESC LIMIT 1) x"
    " WHERE b.s = $1 AND b.n < $3)"
    " SELECT bc FROM b WHERE s = $1";

// One batch: its frames, as the frames level lists them.
constexpr const char* kBatchStatsSQL =
    "SELECT COUNT(*), MIN(unixtime1), MAX(unixtime1) FROM ("
    " SELECT DISTINCT idx, unixtime1 FROM capture_points"
    " WHERE TRIM(sn) = $1 AND batch_counter = $2 AND idx IS NOT NULL AND unixtime1 IS NOT NULL) f";

// First page only; $3 is limit + 1. The (idx, unixtime1) order makes the last row's pair a cursor
// that kFramesAfterSQL can continue from strictly after.
constexpr const char* kFramesSQL =
    "SELECT DISTINCT idx, unixtime1 FROM capture_points"
    " WHERE TRIM(sn) = $1 AND batch_counter = $2 AND idx IS NOT NULL AND unixtime1 IS NOT NULL"
    " ORDER BY idx, unixtime1 LIMIT $3";
// Cast: PostgreSQL would take the idx bound as the column's 32-bit type.
constexpr const char* kFramesAfterSQL =
    "SELECT DISTINCT idx, unixtime1 FROM capture_points"
    " WHERE TRIM(sn) = $1 AND batch_counter = $2 AND idx IS NOT NULL AND unixtime1 IS NOT NULL"
    " AND (idx, unixtime1) > (CAST($3 AS BIGINT), CAST($4 AS BIGINT))"
    " ORDER BY idx, unixtime1 LIMIT $5";

// Callers pass "pcmac" or "sn" as $1.
constexpr const char* kAliasesSQL = "SELECT device_id, alias FROM device_aliases WHERE device_type = $1";

// Any dialect other than SQLite gets the PostgreSQL statement text.
bool sqlite(Conn& conn) { return conn.dialect() == Dialect::SQLite; }

// The aliases of one kind ("pcmac" or "sn", as the page stores them).
std::map<std::string, std::string> aliases(Conn& conn, std::string_view type) {
  std::map<std::string, std::string> out;
  // A NULL alias is stored as an empty string. If a device_id appears twice, the row read last
  // overwrites the earlier one.
  auto rows = conn.query(kAliasesSQL, {type});
  while (rows->next()) out[rows->text(0)] = rows->nullableText(1).value_or("");
  return out;
}

// Gives an empty string for an id without an alias, so the client sees no difference between a
// missing alias and a NULL one.
std::string aliasOf(const std::map<std::string, std::string>& names, const std::string& id) {
  auto it = names.find(id);
  return it == names.end() ? std::string() : it->second;
}

// One row of the devices statement: the trimmed SN, and the earliest and latest non-NULL unixtime1
// stored for it under the PC. Both are nullopt when the SN has no time stamp.
struct DeviceSpan {
  std::string sn;
  std::optional<int64_t> first, last;
};

std::vector<DeviceSpan> deviceSpans(Conn& conn, std::string_view pc) {
  std::vector<DeviceSpan> out;
  // The same $1 appears several times in each statement, so one bound value serves every use.
  auto rows = conn.query(sqlite(conn) ? kDevicesSQLite : kDevicesPostgres, {pc});
  while (rows->next()) out.push_back({rows->text(0), rows->nullableInt64(1), rows->nullableInt64(2)});
  return out;
}

// Widens [lo, hi] to cover the device's span; an empty side of d leaves that bound alone. Example:
// lo = 100, hi = 200, d = {50, nullopt} gives lo = 50 and hi = 200.
void widen(std::optional<int64_t>& lo, std::optional<int64_t>& hi, const DeviceSpan& d) {
  if (d.first && (!lo || *d.first < *lo)) lo = d.first;
  if (d.last && (!hi || *d.last > *hi)) hi = d.last;
}

}  // namespace

// Runs one devices statement per PC, so N PCs take N + 2 statements in all.
std::vector<PcEntry> treePcs(Conn& conn) {
  std::vector<std::string> pcs;
  {
    // The enclosing block ends this row stream before the per-PC statements run on the same
    // connection.
    auto rows = conn.query(kPcsSQL);
    while (rows->next()) pcs.push_back(rows->text(0));
  }
  const auto names = aliases(conn, "pcmac");
  std::vector<PcEntry> out;
  for (auto& pc : pcs) {
    PcEntry e;
    // DeviceCount counts the distinct trimmed SNs under the PC, and the PC's time span is the
    // union of its devices' spans.
    for (const DeviceSpan& d : deviceSpans(conn, pc)) {
      ++e.DeviceCount;
      widen(e.FirstUnixtime1, e.LastUnixtime1, d);
    }
    e.Alias = aliasOf(names, pc);
    e.PcMAC = std::move(pc);
    out.push_back(std::move(e));
  }
  return out;
}

// Adds one batch-count statement per device. That count covers the SN under any PC, not just this
// one.
std::vector<DeviceEntry> treeDevices(Conn& conn, std::string_view pc) {
  const auto names = aliases(conn, "sn");
  const char* countSQL = sqlite(conn) ? kBatchCountSQLite : kBatchCountPostgres;
  std::vector<DeviceEntry> out;
  for (auto& d : deviceSpans(conn, pc)) {
    DeviceEntry e;
    e.PcMAC = std::string(pc);
    e.Alias = aliasOf(names, d.sn);
    // COUNT always returns exactly one row, so queryRow has a row to read here.
    e.BatchCount = conn.queryRow(countSQL, {std::string_view(d.sn)}, [](Rows& r) { return r.int64(0); });
    e.FirstUnixtime1 = d.first;
    e.LastUnixtime1 = d.last;
    e.SN = std::move(d.sn);
    out.push_back(std::move(e));
  }
  return out;
}

// before is exclusive: the page holds batches strictly below it, newest first.
BatchPage treeBatches(Conn& conn, std::string_view sn, std::optional<int64_t> before, int64_t limit) {
  BatchPage page;
  page.SN = std::string(sn);
  // Returning here keeps before - 1 below from overflowing.
  if (before && *before == std::numeric_limits<int64_t>::min()) return page;  // nothing lies below
  // upTo is the inclusive bound. Example: before = 500 gives upTo = 499; without before the page
  // starts at the SN's newest batch.
  const int64_t upTo = before ? *before - 1 : std::numeric_limits<int64_t>::max();

  // One more than asked tells whether another page follows.
  std::vector<int64_t> batches;
  {
    auto rows = conn.query(sqlite(conn) ? kBatchesSQLite : kBatchesPostgres, {sn, upTo, limit + 1});
    while (rows->next()) batches.push_back(rows->int64(0));
  }
  // Example: limit = 20 and 21 rows read sets more, keeps the first 20, and sets Next to the 20th
  // counter. Because before is exclusive, that 20th batch is not repeated on the next page.
  const bool more = static_cast<int64_t>(batches.size()) > limit;
  if (more) batches.resize(static_cast<size_t>(limit));
  for (int64_t b : batches) {
    BatchEntry e;
    e.BatchCounter = b;
    // Fills e inside the callback; the 0 it returns is discarded. FrameCount counts the distinct
    // (idx, unixtime1) pairs with both non-NULL, the same rows the frames level lists. With no
    // such pair, MIN and MAX are NULL and come back as nullopt.
    conn.queryRow(kBatchStatsSQL, {sn, b}, [&e](Rows& r) {
      e.FrameCount = r.int64(0);
      e.FirstUnixtime1 = r.nullableInt64(1);
      e.LastUnixtime1 = r.nullableInt64(2);
      return 0;
    });
    page.Batches.push_back(e);
  }
  if (more) page.Next = batches.back();
  return page;
}

// after is an exclusive (idx, unixtime1) cursor, so the page starts at the first frame strictly
// past it.
FramePage treeFrames(Conn& conn, int64_t batch, std::string_view sn, std::optional<FrameCursor> after,
                     int64_t limit) {
  FramePage page;
  page.BatchCounter = batch;
  page.SN = std::string(sn);
  std::unique_ptr<Rows> rows;
  if (after) {
    // Without a time stamp: past every frame of that idx.
    const int64_t t = after->unixtime1.value_or(std::numeric_limits<int64_t>::max());
    rows = conn.query(kFramesAfterSQL, {sn, batch, after->idx, t, limit + 1});
  } else {
    rows = conn.query(kFramesSQL, {sn, batch, limit + 1});
  }
  // Builds BatchID in the same counter|sn|idx|time form as the /api/tree leaves, using the SN as
  // passed, which matched TRIM(sn).
  const std::string prefix = std::to_string(batch) + "|" + page.SN + "|";
  while (rows->next()) {
    FrameEntry f;
    f.Idx = rows->int64(0);
    f.Unixtime1 = rows->int64(1);
    f.BatchID = prefix + std::to_string(f.Idx) + "|" + std::to_string(f.Unixtime1);
    page.Frames.push_back(std::move(f));
  }
  rows.reset();
  // Example: limit = 2 and rows (1,10), (1,20), (2,5) keep the first two and set Next to "1|20".
  // Sending that as after then starts the next page at (2,5).
  if (static_cast<int64_t>(page.Frames.size()) > limit) {
    page.Frames.resize(static_cast<size_t>(limit));
    const FrameEntry& last = page.Frames.back();
    page.Next = std::to_string(last.Idx) + "|" + std::to_string(last.Unixtime1);
  }
  return page;
}

// Accepts "idx" or "idx|unixtime1". Text after the first bar must itself be a whole integer, so
// "1|2|3" fails.
std::optional<FrameCursor> parseFrameCursor(std::string_view text) {
  const size_t bar = text.find('|');
  const auto idx = parseInt64(text.substr(0, bar));
  if (!idx) return std::nullopt;
  FrameCursor c{*idx, std::nullopt};
  if (bar == std::string_view::npos) return c;
  c.unixtime1 = parseInt64(text.substr(bar + 1));
  if (!c.unixtime1) return std::nullopt;
  return c;
}

namespace {


// An absent or empty parameter gives nullopt. A non-integer one is a 400 error, unlike sql_show,
// which ignores an unreadable idx.
std::optional<int64_t> optionalInt(const http::Context& ctx, std::string_view name) {
  const std::string text = ctx.req.query(name);
  if (text.empty()) return std::nullopt;
  auto v = parseInt64(text);
  if (!v) throw http::HttpError{400, "invalid " + std::string(name) + ": " + text};
  return v;
}

// An empty limit gives kDefaultPageLimit. Anything outside 1 to kMaxPageLimit, or not an integer,
// is a 400 error.
int64_t pageLimit(const http::Context& ctx) {
  const std::string text = ctx.req.query("limit");
  if (text.empty()) return kDefaultPageLimit;
  auto v = parseInt64(text);
  if (!v || *v < 1 || *v > kMaxPageLimit)
    throw http::HttpError{400, "invalid limit: " + text + " (1 to " + std::to_string(kMaxPageLimit) + ")"};
  return *v;
}

std::string requiredText(const http::Context& ctx, std::string_view name) {
  std::string text = ctx.req.query(name);
  if (text.empty()) throw http::HttpError{400, "missing " + std::string(name)};
  return text;
}

// Runs `load` on the read pool and answers its result as JSON.
template <class F>
boost::asio::awaitable<void> readAsJson(http::Context& ctx, F load) {
  // Checks for the database before any job starts. readJob is given no time limit here, so the job
  // ends early only when the client goes away.
  http::requireDatabase(storage::db);
  auto result = co_await readJob(ctx, std::move(load));
  std::string body = json::encode(result);
  ctx.res.json(std::move(body));
}

boost::asio::awaitable<void> devicesAnswer(http::Context& ctx) {
  // An absent pc is the empty one: the writer stores whatever PcMAC it gets.
  const std::string pc = ctx.req.query("pc");
  // The lambda captures a pointer to the string in this coroutine frame, which stays alive while
  // the job is awaited.
  const std::string* name = &pc;
  co_await readAsJson(ctx, [name](Conn& c) { return treeDevices(c, *name); });
}

boost::asio::awaitable<void> batchesAnswer(http::Context& ctx) {
  const std::string sn = requiredText(ctx, "sn");
  const std::optional<int64_t> before = optionalInt(ctx, "before");
  const int64_t limit = pageLimit(ctx);
  const std::string* name = &sn;
  co_await readAsJson(ctx, [name, before, limit](Conn& c) { return treeBatches(c, *name, before, limit); });
}

boost::asio::awaitable<void> framesAnswer(http::Context& ctx) {
  // batch_counter is required even though it is read with the optional helper; its absence is a
  // 400 error.
  const std::optional<int64_t> batch = optionalInt(ctx, "batch_counter");
  if (!batch) throw http::HttpError{400, "missing batch_counter"};
  const std::string sn = requiredText(ctx, "sn");
  std::optional<FrameCursor> after;
  const std::string afterText = ctx.req.query("after");
  if (!afterText.empty()) {
    after = parseFrameCursor(afterText);
    if (!after) throw http::HttpError{400, "invalid after: " + afterText + " (idx or idx|unixtime1)"};
  }
  const int64_t limit = pageLimit(ctx);
  const std::string* name = &sn;
  const int64_t b = *batch;
  co_await readAsJson(ctx, [name, b, after, limit](Conn& c) { return treeFrames(c, b, *name, after, limit); });
}

}  // namespace

// Each route hands its coroutine to http::answer, so parameter errors thrown before a read starts
// take the same path as errors from the reads.
boost::asio::awaitable<void> apiTreePcs(http::Context& ctx) {
  co_await http::answer(ctx, readAsJson(ctx, [](Conn& c) { return treePcs(c); }));
}

boost::asio::awaitable<void> apiTreeDevices(http::Context& ctx) { co_await http::answer(ctx, devicesAnswer(ctx)); }
boost::asio::awaitable<void> apiTreeBatches(http::Context& ctx) { co_await http::answer(ctx, batchesAnswer(ctx)); }
boost::asio::awaitable<void> apiTreeFrames(http::Context& ctx) { co_await http::answer(ctx, framesAnswer(ctx)); }

}  // namespace varnodel::query
