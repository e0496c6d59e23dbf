#include "storage/capture_ranges.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <tuple>
#include <utility>

#include "core/logger.h"

namespace varnodel::storage {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kRangesSQLite = R"(
    CREATE TABLE IF NOT EXISTS capture_ranges (
        batch_counter INTEGER,
        series INTEGER NOT NULL,
        sn TEXT,
        idx INTEGER,
        first_id INTEGER NOT NULL,
        last_id INTEGER NOT NULL,
        n INTEGER NOT NULL,
        vmin REAL,
        vmax REAL
    ))";
constexpr std::string_view kRangesPostgres = R"(
    CREATE TABLE IF NOT EXISTS capture_ranges (
        batch_counter BIGINT,
        series INTEGER NOT NULL,
        sn TEXT,
        idx BIGINT,
        first_id BIGINT NOT NULL,
        last_id BIGINT NOT NULL,
        n BIGINT NOT NULL,
        vmin DOUBLE PRECISION,
        vmax DOUBLE PRECISION
    ))";
// Rows still to be entered in the directory: one per value table, removed
// once the table is covered; from then on the writer keeps it complete.
constexpr std::string_view kBuildTable =
    "CREATE TABLE IF NOT EXISTS capture_ranges_build ( tbl TEXT PRIMARY KEY, built_to BIGINT NOT NULL )";

struct NamedIndex {
  const char* name;
  const char* table;
  const char* sql;
};
constexpr NamedIndex kRangeIndexes[] = {
    {"capture_ranges_batch", "capture_ranges",
     "CREATE INDEX IF NOT EXISTS capture_ranges_batch ON capture_ranges (batch_counter, series, idx)"},
    {"capture_ranges_sn", "capture_ranges",
     "CREATE INDEX IF NOT EXISTS capture_ranges_sn ON capture_ranges (sn, series, batch_counter)"},
};
// One entry per frame each: cheap for the writer, and every read by batch or
// by age starts here. The last three serve the tree levels and time windows:
// a PC's devices and their first and last time stamp, a device's batches and
// a batch's frames, a batch's frames between two time stamps. Devices are
// named by their trimmed SN, so the index holds TRIM(sn); PostgreSQL wants an
// expression in parentheses.
struct HeaderIndex {
  const char* name;
  const char* sqlite;
  const char* postgres;
};
constexpr HeaderIndex kHeaderIndexes[] = {
    {"capture_points_batch", "CREATE INDEX IF NOT EXISTS capture_points_batch ON capture_points (batch_counter, idx)",
     "CREATE INDEX IF NOT EXISTS capture_points_batch ON capture_points (batch_counter, idx)"},
    {"capture_points_created", "CREATE INDEX IF NOT EXISTS capture_points_created ON capture_points (created_at)",
     "CREATE INDEX IF NOT EXISTS capture_points_created ON capture_points (created_at)"},
    {"capture_points_pc_sn",
     "CREATE INDEX IF NOT EXISTS capture_points_pc_sn ON capture_points (pc_mac, TRIM(sn), unixtime1)",
     "CREATE INDEX IF NOT EXISTS capture_points_pc_sn ON capture_points (pc_mac, (TRIM(sn)), unixtime1)"},
    {"capture_points_sn_batch",
     "CREATE INDEX IF NOT EXISTS capture_points_sn_batch ON capture_points (TRIM(sn), batch_counter, idx, unixtime1)",
     "CREATE INDEX IF NOT EXISTS capture_points_sn_batch ON capture_points ((TRIM(sn)), batch_counter, idx, "
     "unixtime1)"},
    {"capture_points_batch_time",
     "CREATE INDEX IF NOT EXISTS capture_points_batch_time ON capture_points (batch_counter, unixtime1)",
     "CREATE INDEX IF NOT EXISTS capture_points_batch_time ON capture_points (batch_counter, unixtime1)"},
};

constexpr const char* kInsertRange =
    "INSERT INTO capture_ranges (batch_counter, series, sn, idx, first_id, last_id, n, vmin, vmax) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
// PostgreSQL: the last id is the session's own last draw from the sequence.
constexpr const char* kInsertRangePg[] = {
    "INSERT INTO capture_ranges (batch_counter, series, sn, idx, first_id, last_id, n, vmin, vmax) "
    "VALUES ($1, $2, $3, $4, $5, currval(pg_get_serial_sequence('data_x1', 'id')), $6, $7, $8)",
    "INSERT INTO capture_ranges (batch_counter, series, sn, idx, first_id, last_id, n, vmin, vmax) "
    "VALUES ($1, $2, $3, $4, $5, currval(pg_get_serial_sequence('data_y1', 'id')), $6, $7, $8)",
    "INSERT INTO capture_ranges (batch_counter, series, sn, idx, first_id, last_id, n, vmin, vmax) "
    "VALUES ($1, $2, $3, $4, $5, currval(pg_get_serial_sequence('data_y2', 'id')), $6, $7, $8)",
};
// Every id drawn after this read is larger than the value read.
constexpr const char* kLowerBoundsPg =
    "SELECT COALESCE(pg_sequence_last_value(pg_get_serial_sequence('data_x1', 'id')::regclass), 0), "
    "COALESCE(pg_sequence_last_value(pg_get_serial_sequence('data_y1', 'id')::regclass), 0), "
    "COALESCE(pg_sequence_last_value(pg_get_serial_sequence('data_y2', 'id')::regclass), 0)";

constexpr Series kAllSeries[] = {Series::X, Series::Y1, Series::Y2};

// Rows read per build step; one step is one short transaction.
constexpr int64_t kBuildChunk = 200000;
// Rows of one key further apart than this start a new range, so that a key
// seen again much later does not make one range span everything between.
constexpr int64_t kMaxGap = 65536;

bool exists(Conn& conn, const char* name) {
  if (conn.dialect() == Dialect::SQLite) {
    auto rows = conn.query("SELECT 1 FROM sqlite_master WHERE name = ?", {std::string_view(name)});
    return rows->next();
  }
  return conn.queryRow("SELECT CASE WHEN to_regclass($1) IS NULL THEN 0 ELSE 1 END", {std::string_view(name)},
                       [](Rows& r) { return r.int64(0) == 1; });
}

int64_t maxId(Conn& conn, Series s) {
  // Cast: the result type stays the same across a widening of the ids, which
  // a statement cached by the connection relies on.
  auto rows = conn.query("SELECT CAST(MAX(id) AS BIGINT) FROM " + std::string(seriesTable(s)));
  if (!rows->next()) return 0;
  return rows->nullableInt64(0).value_or(0);
}

double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

std::string fixed1(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// Extremes as the engine's MIN and MAX see them: SQLite stores NaN as NULL,
// which takes no part; PostgreSQL orders NaN above every number.
struct Extremes {
  std::optional<double> lo, hi;
  void add(double v, Dialect d) {
    if (std::isnan(v) && d == Dialect::SQLite) return;
    auto less = [](double a, double b) {
      if (std::isnan(a)) return false;
      if (std::isnan(b)) return true;
      return a < b;
    };
    if (!lo || less(v, *lo)) lo = v;
    if (!hi || less(*hi, v)) hi = v;
  }
};

Param optParam(const std::optional<double>& v) { return v ? Param(*v) : Param(nullptr); }
Param optParam(const std::optional<int64_t>& v) { return v ? Param(*v) : Param(nullptr); }

// One directory entry being assembled by the build.
struct Entry {
  std::optional<int64_t> batch;
  std::optional<std::string> sn;
  std::optional<int64_t> idx;
  int64_t first = 0, last = 0, n = 0;
  Extremes ext;
};

// Enters the rows of one value table with id > builtTo into the directory,
// one committed step at a time. Returns the rows entered.
int64_t buildTable(Conn& conn, Series s, int64_t builtTo) {
  const std::string table(seriesTable(s));
  const std::string select = conn.rebindQuery(
      "SELECT CAST(id AS BIGINT), batch_counter, sn, " + std::string(s == Series::X ? "NULL" : "idx") +
      ", data_value FROM " + table +
      " WHERE id > ? ORDER BY id LIMIT ?");
  const std::string insert = conn.rebindQuery(kInsertRange);
  const std::string advance = conn.rebindQuery("UPDATE capture_ranges_build SET built_to = ? WHERE tbl = ?");
  const std::string done = conn.rebindQuery("DELETE FROM capture_ranges_build WHERE tbl = ?");
  const int64_t top = maxId(conn, s);
  const int64_t chunk = buildSeamForTests.stepRows > 0 ? buildSeamForTests.stepRows : kBuildChunk;
  int64_t entered = 0;
  auto lastReport = Clock::now();

  for (;;) {
    std::vector<Entry> entries;
    std::map<std::tuple<std::optional<int64_t>, std::optional<std::string>, std::optional<int64_t>>, size_t> open;
    int64_t read = 0;
    int64_t lastId = builtTo;
    {
      auto rows = conn.query(select, {builtTo, chunk});
      while (rows->next()) {
        const int64_t id = rows->int64(0);
        auto key = std::make_tuple(rows->nullableInt64(1), rows->nullableText(2), rows->nullableInt64(3));
        auto it = open.find(key);
        if (it == open.end() || id - entries[it->second].last > kMaxGap) {
          Entry e;
          e.batch = std::get<0>(key);
          e.sn = std::get<1>(key);
          e.idx = std::get<2>(key);
          e.first = id;
          entries.push_back(std::move(e));
          open[key] = entries.size() - 1;
          it = open.find(key);
        }
        Entry& e = entries[it->second];
        e.last = id;
        ++e.n;
        if (s == Series::X) {
          if (auto v = rows->nullableFloat64(4)) e.ext.add(*v, conn.dialect());
        }
        lastId = id;
        ++read;
      }
    }
    std::vector<Param> params;
    params.reserve(entries.size() * 9);
    for (const Entry& e : entries) {
      params.push_back(optParam(e.batch));
      params.emplace_back(static_cast<int64_t>(s));
      params.push_back(e.sn ? Param(std::string_view(*e.sn)) : Param(nullptr));
      params.push_back(optParam(e.idx));
      params.emplace_back(e.first);
      params.emplace_back(e.last);
      params.emplace_back(e.n);
      params.push_back(optParam(e.ext.lo));
      params.push_back(optParam(e.ext.hi));
    }
    const bool finished = read < chunk;
    Transaction tx(conn);
    if (!params.empty()) conn.execEach(insert, 9, params);
    if (finished) {
      conn.exec(done, {seriesTable(s)});
    } else {
      conn.exec(advance, {lastId, seriesTable(s)});
    }
    tx.commit();
    if (buildSeamForTests.afterStep) buildSeamForTests.afterStep();
    entered += read;
    builtTo = lastId;
    if (finished) return entered;
    if (Clock::now() - lastReport > std::chrono::seconds(5)) {
      lastReport = Clock::now();
      logLine("keyed reads: " + table + " indexed up to id " + std::to_string(lastId) + " of " + std::to_string(top));
    }
  }
}

}  // namespace

BuildSeam buildSeamForTests;

std::string_view seriesTable(Series s) {
  switch (s) {
    case Series::X:
      return "data_x1";
    case Series::Y1:
      return "data_y1";
    case Series::Y2:
      break;
  }
  return "data_y2";
}

std::vector<IdRange> mergeRanges(std::vector<IdRange> ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const IdRange& a, const IdRange& b) { return a.first < b.first; });
  std::vector<IdRange> out;
  for (const IdRange& r : ranges) {
    if (!out.empty() && r.first <= out.back().last + 1) {
      out.back().last = std::max(out.back().last, r.last);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

void prepareKeyedReads(Conn& conn) {
  const bool sqlite = conn.dialect() == Dialect::SQLite;
  if (!exists(conn, "capture_ranges")) {
    // The directory and its to-do list appear together or not at all.
    Transaction tx(conn);
    conn.exec(sqlite ? kRangesSQLite : kRangesPostgres);
    for (const auto& ix : kRangeIndexes) conn.exec(ix.sql);
    conn.exec(kBuildTable);
    for (Series s : kAllSeries)
      conn.exec(conn.rebindQuery("INSERT INTO capture_ranges_build (tbl, built_to) VALUES (?, 0)"), {seriesTable(s)});
    tx.commit();
  }

  for (const auto& ix : kHeaderIndexes) {
    if (exists(conn, ix.name)) continue;
    const int64_t rows = conn.queryRow("SELECT COUNT(*) FROM capture_points", {}, [](Rows& r) { return r.int64(0); });
    const auto start = Clock::now();
    if (rows > 0)
      logLine(std::string("keyed reads: building index ") + ix.name + " on capture_points (" + std::to_string(rows) +
              " rows)");
    conn.exec(sqlite ? ix.sqlite : ix.postgres);
    if (rows > 0) logLine(std::string("keyed reads: index ") + ix.name + " built in " + fixed1(seconds(start)) + " s");
  }

  std::vector<std::pair<std::string, int64_t>> todo;
  {
    auto rows = conn.query("SELECT tbl, built_to FROM capture_ranges_build ORDER BY tbl");
    while (rows->next()) todo.emplace_back(rows->text(0), rows->int64(1));
  }
  for (const auto& [table, builtTo] : todo) {
    Series s = Series::Y2;
    for (Series c : kAllSeries)
      if (seriesTable(c) == table) s = c;
    const int64_t top = maxId(conn, s);
    const bool work = top > builtTo;
    const auto start = Clock::now();
    if (work)
      logLine("keyed reads: indexing " + table + " by frame, ids " + std::to_string(builtTo + 1) + " to " +
              std::to_string(top));
    const int64_t entered = buildTable(conn, s, builtTo);
    if (work)
      logLine("keyed reads: " + table + " indexed, " + std::to_string(entered) + " rows in " +
              fixed1(seconds(start)) + " s");
  }
}

RangeRecorder::RangeRecorder(Conn& conn, int64_t batch, std::string_view sn)
    : conn_(conn), batch_(batch), sn_(sn) {
  if (conn.dialect() != Dialect::Postgres) return;
  auto rows = conn.query(kLowerBoundsPg);
  if (!rows->next()) throw DbError("capture_ranges: no sequence positions");
  lowerX_ = rows->int64(0);
  lowerY1_ = rows->int64(1);
  lowerY2_ = rows->int64(2);
}

void RangeRecorder::added(Series s, std::optional<int64_t> idx, const std::vector<double>& values) {
  if (values.empty()) return;
  const Dialect d = conn_.dialect();
  Extremes ext;
  if (s == Series::X)
    for (double v : values) ext.add(v, d);
  const int64_t n = static_cast<int64_t>(values.size());
  if (d == Dialect::SQLite) {
    // Contiguous: nobody else can insert while this transaction writes.
    const int64_t last = conn_.queryRow("SELECT last_insert_rowid()", {}, [](Rows& r) { return r.int64(0); });
    conn_.exec(kInsertRange, {batch_, static_cast<int64_t>(s), sn_, optParam(idx), last - n + 1, last, n,
                            optParam(ext.lo), optParam(ext.hi)});
    return;
  }
  const int64_t lower = s == Series::X ? lowerX_ : s == Series::Y1 ? lowerY1_ : lowerY2_;
  conn_.exec(kInsertRangePg[static_cast<int>(s)],
           {batch_, static_cast<int64_t>(s), sn_, optParam(idx), lower + 1, n, optParam(ext.lo), optParam(ext.hi)});
}

std::vector<IdRange> batchRanges(Conn& conn, Series s, int64_t batch, std::optional<int64_t> idx) {
  std::vector<IdRange> ranges;
  std::unique_ptr<Rows> rows;
  if (idx) {
    rows = conn.query(
        conn.rebindQuery("SELECT first_id, last_id FROM capture_ranges WHERE batch_counter = ? AND series = ? AND idx = ?"),
        {batch, static_cast<int64_t>(s), *idx});
  } else {
    rows = conn.query(conn.rebindQuery("SELECT first_id, last_id FROM capture_ranges WHERE batch_counter = ? AND series = ?"),
                      {batch, static_cast<int64_t>(s)});
  }
  while (rows->next()) ranges.push_back({rows->int64(0), rows->int64(1)});
  return mergeRanges(std::move(ranges));
}

}  // namespace varnodel::storage
