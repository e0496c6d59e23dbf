// Keyed reads against the whole-table statements they stand for, run on the
// same connection: SQLite always, PostgreSQL (a real server, in a scratch
// database) whenever VARNODEL_TEST_PG names one. Seeded databases: written by
// the capture writer (plus frames stored at once with interleaved ids, and
// rows deleted or set to NULL by hand), and the same content as raw rows
// indexed at start-up, whole or after a build cut short. The removal of listed batches is checked on the
// written database, cut short and finished at the next start.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "query/keyed_reads.h"
#include "storage/batch_deletion.h"
#include "storage/capture_ranges.h"
#include "storage/capture_writer.h"
#include "storage/database.h"
#include "storage/db_init.h"
#include "storage/schema.h"
#include "storage_support.h"

namespace varnodel::query {
namespace {

using storage::Conn;
using storage::Database;
using storage::Dialect;
using storage::Param;
using storage::Rows;
using storage::Series;
using storage::Transaction;

// ---------------------------------------------------------------------------
// Rendering: every read becomes one text, so that a mismatch shows both sides.

constexpr const char* kScanError = "<scan error>";

std::string num(double v) {
  if (std::isnan(v)) return "NaN";
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}
std::string num(const std::optional<double>& v) { return v ? num(*v) : "NULL"; }

std::string cell(Rows& r, int col) { return r.isNull(col) ? "NULL" : r.text(col); }

// A keyed read, or the scan error it reports for a row it cannot read.
template <class F>
std::string keyed(F&& read) {
  try {
    return read();
  } catch (const ScanError&) {
    return kScanError;
  }
}

Param opt(const std::optional<int64_t>& v) { return v ? Param(*v) : Param(nullptr); }
Param opt(const std::optional<double>& v) { return v ? Param(*v) : Param(nullptr); }
Param opt(const std::optional<std::string>& v) { return v ? Param(std::string_view(*v)) : Param(nullptr); }

std::string marks(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
  return s;
}

// ---------------------------------------------------------------------------
// The whole-table statements, read the way the endpoints read them: a NULL
// where a number is scanned is a scan error.

std::string wholeBatchesX(Conn& c, const std::vector<int64_t>& batches) {
  std::vector<Param> args(batches.begin(), batches.end());
  auto rows = c.query(c.rebindQuery("SELECT batch_counter, data_value FROM data_x1 WHERE batch_counter IN (" +
                                    marks(batches.size()) + ") ORDER BY batch_counter, id"),
                      args);
  std::string out;
  std::optional<int64_t> cur;
  bool bad = false;
  while (rows->next()) {
    if (rows->isNull(1)) bad = true;
    if (bad) continue;
    const int64_t b = rows->int64(0);
    if (b != cur) out += "\n" + std::to_string(b) + ":";
    cur = b;
    out += " " + num(rows->float64(1));
  }
  return bad ? kScanError : out;
}

std::string keyedBatchesX(Conn& c, const std::vector<int64_t>& batches) {
  return keyed([&] {
    auto got = readBatchesX(c, batches);
    std::string out;
    for (const auto& [b, values] : std::map(got.begin(), got.end())) {
      out += "\n" + std::to_string(b) + ":";
      for (double v : values) out += " " + num(v);
    }
    return out;
  });
}

std::string wholeBatchesY(Conn& c, Series s, const std::vector<int64_t>& batches) {
  std::vector<Param> args(batches.begin(), batches.end());
  auto rows =
      c.query(c.rebindQuery("SELECT batch_counter, idx, data_value FROM " + std::string(storage::seriesTable(s)) +
                            " WHERE batch_counter IN (" + marks(batches.size()) + ") ORDER BY batch_counter, idx, id"),
              args);
  std::string out;
  std::optional<std::pair<int64_t, int64_t>> cur;
  bool bad = false;
  while (rows->next()) {
    if (rows->isNull(1) || rows->isNull(2)) bad = true;
    if (bad) continue;
    const std::pair key{rows->int64(0), rows->int64(1)};
    if (key != cur) out += "\n" + std::to_string(key.first) + "/" + std::to_string(key.second) + ":";
    cur = key;
    out += " " + num(rows->float64(2));
  }
  return bad ? kScanError : out;
}

std::string keyedBatchesY(Conn& c, Series s, const std::vector<int64_t>& batches) {
  return keyed([&] {
    auto got = readBatchesY(c, s, batches);
    std::string out;
    for (const auto& [b, groups] : std::map(got.begin(), got.end())) {
      for (const auto& [idx, values] : groups) {
        out += "\n" + std::to_string(b) + "/" + std::to_string(idx) + ":";
        for (double v : values) out += " " + num(v);
      }
    }
    return out;
  });
}

// One column of numbers.
std::string wholeValues(Conn& c, const std::string& sql, std::initializer_list<Param> args) {
  auto rows = c.query(c.rebindQuery(sql), args);
  std::string out;
  bool bad = false;
  while (rows->next()) {
    if (rows->isNull(0)) bad = true;
    if (!bad) out += " " + num(rows->float64(0));
  }
  return bad ? kScanError : out;
}

std::string keyedValues(const std::function<std::vector<double>()>& read) {
  return keyed([&] {
    std::string out;
    for (double v : read()) out += " " + num(v);
    return out;
  });
}

constexpr const char* kValuesAtPosition =
    "WITH y_data AS ( SELECT dy.batch_counter, dy.idx, dy.data_value, ROW_NUMBER() OVER (PARTITION BY "
    "dy.batch_counter, dy.idx ORDER BY dy.id) - 1 as row_num FROM data_y1 dy WHERE dy.sn = $1 ) SELECT "
    "cp.unixtime1, yd.data_value as y_value FROM capture_points cp JOIN y_data yd ON cp.batch_counter = "
    "yd.batch_counter AND cp.idx = yd.idx WHERE yd.row_num = $2 ORDER BY cp.unixtime1 ASC";

// Rows of equal time come in no fixed order: each such group is rendered
// sorted, after checking that the times do not go back.
std::string curve(std::vector<std::pair<int64_t, std::string>> points) {
  for (size_t i = 1; i < points.size(); ++i)
    if (points[i].first < points[i - 1].first) return "<time goes back>";
  std::sort(points.begin(), points.end());
  std::string out;
  for (const auto& [t, v] : points) out += " " + std::to_string(t) + "=" + v;
  return out;
}

// With a window: the whole statement's rows whose time lies in it.
std::string wholeValuesAtPosition(Conn& c, const std::string& sn, int64_t pos,
                                  std::optional<TimeWindow> window = std::nullopt) {
  std::vector<std::pair<int64_t, std::string>> points;
  auto rows = c.query(kValuesAtPosition, {std::string_view(sn), pos});
  while (rows->next()) {
    const int64_t t = rows->int64(0);
    if (window && (t < window->from || t > window->to)) continue;
    points.emplace_back(t, num(rows->nullableFloat64(1)));
  }
  return curve(std::move(points));
}

std::string keyedValuesAtPosition(Conn& c, const std::string& sn, int64_t pos,
                                  std::optional<TimeWindow> window = std::nullopt) {
  std::vector<std::pair<int64_t, std::string>> points;
  for (const auto& [t, v] : valuesAtPosition(c, sn, pos, window)) points.emplace_back(t, num(v));
  return curve(std::move(points));
}

std::string wholeLatestAxis(Conn& c, const std::string& sn) {
  auto rows =
      c.query(c.rebindQuery("SELECT batch_counter FROM data_x1 WHERE sn = ? ORDER BY batch_counter DESC LIMIT 1"),
              {std::string_view(sn)});
  return rows->next() ? cell(*rows, 0) : "";  // none
}

std::string keyedLatestAxis(Conn& c, const std::string& sn) {
  auto b = latestAxisBatch(c, sn);
  return b ? std::to_string(*b) : "";  // none
}

// ---------------------------------------------------------------------------
// The keys every read is tried with: all that occur in the database, the
// SNs also trimmed, plus keys that match nothing.

std::vector<int64_t> intsOf(Conn& c, const std::string& sql) {
  std::set<int64_t> out;
  auto rows = c.query(sql);
  while (rows->next())
    if (auto v = rows->nullableInt64(0)) out.insert(*v);
  return {out.begin(), out.end()};
}

std::vector<std::string> textsOf(Conn& c, const std::string& sql) {
  std::set<std::string> out;
  auto rows = c.query(sql);
  while (rows->next())
    if (auto v = rows->nullableText(0)) out.insert(*v);
  return {out.begin(), out.end()};
}

// Compares every keyed read with its whole-table statement on `c`, and
// checks that each kind of read met rows, and NULLs where they can fail it.
void expectKeyedReadsMatch(Conn& c) {
  std::map<std::string, int> rows, scanErrors;
  auto same = [&](const std::string& kind, const std::string& keyedText, const std::string& whole) {
    EXPECT_EQ(keyedText, whole) << kind;
    if (whole == kScanError) {
      ++scanErrors[kind];
    } else if (!whole.empty()) {
      ++rows[kind];
    }
  };
  const std::string tables[] = {"capture_points", "data_x1", "data_y1", "data_y2"};
  std::string anyBatch, anySn;
  for (const auto& t : tables) {
    anyBatch += std::string(anyBatch.empty() ? "" : " UNION ") + "SELECT batch_counter FROM " + t;
    anySn += std::string(anySn.empty() ? "" : " UNION ") + "SELECT sn FROM " + t + " UNION SELECT TRIM(sn) FROM " + t;
  }
  std::vector<int64_t> batches = intsOf(c, anyBatch);
  ASSERT_FALSE(batches.empty());
  batches.push_back(batches.back() + 1000);  // none stored
  std::vector<int64_t> idxs =
      intsOf(c, "SELECT idx FROM capture_points UNION SELECT idx FROM data_y1 UNION SELECT idx FROM data_y2");
  idxs.push_back(idxs.back() + 1);
  std::vector<std::string> sns = textsOf(c, anySn);
  sns.push_back("NO-SUCH-SN");
  const int64_t longest = intsOf(c, "SELECT COUNT(*) FROM data_y1 GROUP BY batch_counter, sn, idx").back();

  // By batch: each alone, all together (twice listed, and one not stored),
  // and all that read without a NULL together.
  std::vector<int64_t> clean[3];
  for (int64_t b : batches) {
    SCOPED_TRACE("batch " + std::to_string(b));
    const std::vector<int64_t> one{b};
    const std::string x = wholeBatchesX(c, one);
    same("readBatchesX", keyedBatchesX(c, one), x);
    if (x != kScanError) clean[0].push_back(b);
    for (Series s : {Series::Y1, Series::Y2}) {
      const std::string y = wholeBatchesY(c, s, one);
      same("readBatchesY", keyedBatchesY(c, s, one), y);
      if (y != kScanError) clean[static_cast<int>(s)].push_back(b);
    }
  }
  std::vector<int64_t> all = batches;
  all.insert(all.end(), batches.rbegin(), batches.rend());
  same("readBatchesX all", keyedBatchesX(c, all), wholeBatchesX(c, all));
  same("readBatchesX clean", keyedBatchesX(c, clean[0]), wholeBatchesX(c, clean[0]));
  for (Series s : {Series::Y1, Series::Y2}) {
    const std::string table(storage::seriesTable(s));
    same("readBatchesY all " + table, keyedBatchesY(c, s, all), wholeBatchesY(c, s, all));
    const auto& ok = clean[static_cast<int>(s)];
    same("readBatchesY clean " + table, keyedBatchesY(c, s, ok), wholeBatchesY(c, s, ok));
  }

  // By frame: batch, SN (compared trimmed, or exactly), idx.
  for (int64_t b : batches) {
    for (const std::string& sn : sns) {
      SCOPED_TRACE("batch " + std::to_string(b) + " sn '" + sn + "'");
      const std::string_view v(sn);
      same("readFrameX", keyedValues([&] { return readFrameX(c, b, v); }),
           wholeValues(c, "SELECT data_value FROM data_x1 WHERE batch_counter = ? AND TRIM(sn) = ? ORDER BY id",
                       {b, v}));
      same("readAxis", keyedValues([&] { return readAxis(c, b, v); }),
           wholeValues(c, "SELECT data_value FROM data_x1 WHERE batch_counter = ? AND sn = ? ORDER BY id", {b, v}));
      for (int64_t idx : idxs) {
        for (Series s : {Series::Y1, Series::Y2}) {
          const std::string table(storage::seriesTable(s));
          SCOPED_TRACE(table + " idx " + std::to_string(idx));
          same("readFrameY " + table, keyedValues([&] { return readFrameY(c, s, b, v, idx); }),
               wholeValues(c,
                           "SELECT data_value FROM " + table +
                               " WHERE batch_counter = ? AND TRIM(sn) = ? AND idx = ? ORDER BY id",
                           {b, v, idx}));
        }
      }
    }
  }

  // Time windows: one instant, the later half, an inner span, one that
  // holds nothing, and everything.
  const std::vector<int64_t> times = intsOf(c, "SELECT unixtime1 FROM capture_points");
  ASSERT_GE(times.size(), 4u);
  const size_t mid = times.size() / 2;
  const std::vector<TimeWindow> windows{{times[mid], times[mid]},
                                        {times[mid], times.back()},
                                        {times[1] + 1, times[times.size() - 2] - 1},
                                        {times.back() + 1, times.back() + 5},
                                        {INT64_MIN, INT64_MAX}};

  // By SN alone, positions before, inside and past the end of every series.
  for (const std::string& sn : sns) {
    SCOPED_TRACE("sn '" + sn + "'");
    same("latestAxisBatch", keyedLatestAxis(c, sn), wholeLatestAxis(c, sn));
    for (int64_t pos = -1; pos <= longest + 1; ++pos) {
      const std::string whole = wholeValuesAtPosition(c, sn, pos);
      same("valuesAtPosition", keyedValuesAtPosition(c, sn, pos), whole);
      if (whole.find("=NULL") != std::string::npos) ++rows["valuesAtPosition NULL"];
      for (const TimeWindow& w : windows) {
        SCOPED_TRACE("pos " + std::to_string(pos) + " window " + std::to_string(w.from) + ".." +
                     std::to_string(w.to));
        same("valuesAtPosition window", keyedValuesAtPosition(c, sn, pos, w), wholeValuesAtPosition(c, sn, pos, w));
      }
    }
  }

  for (const char* kind : {"readBatchesX", "readBatchesY", "readBatchesX clean", "readBatchesY clean data_y1",
                           "readBatchesY clean data_y2", "readFrameX", "readAxis", "readFrameY data_y1",
                           "readFrameY data_y2", "latestAxisBatch", "valuesAtPosition", "valuesAtPosition NULL",
                           "valuesAtPosition window"})
    EXPECT_GT(rows[kind], 0) << kind << " met no rows";
  for (const char* kind :
       {"readBatchesX", "readBatchesY", "readFrameX", "readAxis", "readFrameY data_y1", "readFrameY data_y2"})
    EXPECT_GT(scanErrors[kind], 0) << kind << " met no NULL";
}

// ---------------------------------------------------------------------------
// Seeding.

constexpr double kRefused = -999;  // a value the test trigger refuses

struct Frame {
  const char* sn;
  const char* batch;  // the name the frame's batch is known by in this test
  bool axis;
  int64_t idx;
  int64_t t;
  const char* chx;
  std::vector<double> values;
};

const double nan = std::nan("");

// Devices written side by side; SNs with blanks around and inside them; a
// device whose SN differs from another's only by a trailing blank.
const std::vector<Frame> kFrames = {
    {"DEV-A", "a1", true, 0, 1000, "1", {400, 410, 420, 430, 440, 450, 460, 470}},
    {" DEV-B ", "b1", true, 0, 1000, "1", {500, 505, 510, 515, 520, 525}},
    {"DEV-A", "a1", false, 0, 1001, "1", {1, -1, 2, -2, 3, -3, 4, -4, 5, -5, 6, -6}},
    {" DEV-B ", "b1", false, 0, 1001, "0", {11, 12, 13, 14, 15}},
    {"DEV-A ", "a'1", true, 0, 1002, "1", {1, 2, nan, 4}},
    {"DEV-A", "a1", false, 1, 1001, "1", {21, nan, 22, 23, 24, 25, 26, 27, 28, 29}},  // same time as idx 0
    {"DEV-E", "e1", false, 0, 1003, "0", {31, 32, 33}},                               // data, never an axis
    {"DEV-D", "d1", true, 0, 1004, "1", {}},                                          // axis without values
    {"DEV-D", "d1", false, 0, 1005, "1", {41, 42, 43, 44, 45, 46, 47, 48}},
    {" DEV-B ", "b1", false, 1, 1006, "1", {51, 52, 53, 54, 55, 56, 57, 58}},
    {"DEV-A", "a1", false, 1, 1007, "1", {61, 62, 63, 64, 65, 66}},  // idx 1 again: a reconnect
    {"DEV-A ", "a'1", false, 0, 1008, "0", {71, 72, 73}},
    {"DEV-A", "a1", false, 2, 1009, "1", {81, 82, 83, kRefused}},  // rolled back
    {"DEV-A", "a1", false, 2, 1009, "1", {81, 82, 83, 84, 85, 86}},
    {"DEV C", "c1", true, 0, 1010, "1", {7, 8, 9}},
    {"DEV C", "c1", false, 0, 1011, "1", {91, 92, 93, 94, 95, 96, 97, 98}},
    {"DEV-A", "a2", true, 0, 1012, "1", {700, 701, 702, 703, 704}},
    {"DEV-A", "a2", false, 0, 1013, "1", {101, 102}},  // one value per series: shorter than the others
    {"DEV-A", "a2", false, 1, 1013, "1", {111, 112, 113, 114, nan, 116, 117, 118, 119, 120, 121, 122}},
    {" DEV-B ", "b1", false, 2, 1014, "0", {131, 132}},
    {"DEV-E", "e1", false, 1, 1015, "1", {141, 142, 143, 144}},
};

// Edits by hand after the fact: rows of one key (by position among them, in
// id order) deleted or set to NULL.
struct Edit {
  Series series;
  const char* sn;
  const char* batch;
  std::optional<int64_t> idx;
  int64_t offset, count;
  bool toNull;  // else deleted
};
const std::vector<Edit> kEdits = {
    {Series::Y1, "DEV-A", "a1", 0, 2, 1, false},    // inside a frame
    {Series::Y1, "DEV-A", "a1", 1, 1, 1, false},    // inside the first of two frames of one idx
    {Series::Y1, " DEV-B ", "b1", 1, 2, 2, false},  // a frame's tail
    {Series::X, " DEV-B ", "b1", std::nullopt, 1, 1, false},
    {Series::X, "DEV C", "c1", std::nullopt, 0, 99, false},  // a whole axis frame
    {Series::Y1, "DEV-A", "a2", 2, 1, 1, false},             // inside two racing frames of one key
    {Series::Y1, "DEV C", "c1", 0, 3, 1, true},
    {Series::Y2, "DEV-A", "a1", 1, 2, 1, true},
    {Series::X, "DEV-A ", "a'1", std::nullopt, 0, 1, true},
};

using Batches = std::map<std::string, int64_t>;

// The edits that set NULLs, or those that delete.
void applyEdits(Conn& c, const Batches& batches, bool toNull) {
  for (const Edit& e : kEdits) {
    if (e.toNull != toNull) continue;
    const std::string table(storage::seriesTable(e.series));
    std::vector<Param> args{batches.at(e.batch), std::string_view(e.sn)};
    if (e.idx) args.emplace_back(*e.idx);
    args.emplace_back(e.count);
    args.emplace_back(e.offset);
    std::vector<int64_t> found;
    {
      auto rows = c.query(c.rebindQuery("SELECT id FROM " + table + " WHERE batch_counter = ? AND sn = ?" +
                                        (e.idx ? " AND idx = ?" : "") + " ORDER BY id LIMIT ? OFFSET ?"),
                          args);
      while (rows->next()) found.push_back(rows->int64(0));
    }
    ASSERT_FALSE(found.empty()) << table << " " << e.sn << " " << e.batch;
    const std::string sql =
        e.toNull ? "UPDATE " + table + " SET data_value = NULL WHERE id = ?" : "DELETE FROM " + table + " WHERE id = ?";
    for (int64_t id : found) c.exec(c.rebindQuery(sql), {id});
  }
}

// Refuses, on the data_y2 insert, every value listed in refused_values: the
// writer's frame then rolls back after its data_y1 rows took their ids.
void installRefusal(Conn& c) {
  if (c.dialect() == Dialect::SQLite) {
    c.exec("CREATE TABLE refused_values (v REAL)");
    c.exec(
        "CREATE TRIGGER refuse_listed BEFORE INSERT ON data_y2 WHEN EXISTS (SELECT 1 FROM refused_values WHERE v = "
        "NEW.data_value) BEGIN SELECT RAISE(ABORT, 'refused'); END");
  } else {
    c.exec("CREATE TABLE refused_values (v DOUBLE PRECISION)");
    c.exec(
        "CREATE FUNCTION refuse_listed() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF EXISTS (SELECT 1 FROM "
        "refused_values WHERE v = NEW.data_value) THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$");
    c.exec("CREATE TRIGGER refuse_listed BEFORE INSERT ON data_y2 FOR EACH ROW EXECUTE FUNCTION refuse_listed()");
  }
  c.exec(c.rebindQuery("INSERT INTO refused_values (v) VALUES (?)"), {kRefused});
}

void removeRefusal(Conn& c) {
  c.exec("DROP TRIGGER refuse_listed" + std::string(c.dialect() == Dialect::SQLite ? "" : " ON data_y2"));
  if (c.dialect() == Dialect::Postgres) c.exec("DROP FUNCTION refuse_listed()");
  c.exec("DROP TABLE refused_values");
}

// The id a sequence handed out last (PostgreSQL), or the largest id (SQLite,
// where nothing else inserts during the transaction).
int64_t positionBefore(Conn& c, Series s) {
  const std::string_view table = storage::seriesTable(s);
  if (c.dialect() == Dialect::SQLite) return intsOf(c, "SELECT COALESCE(MAX(id), 0) FROM " + std::string(table)).back();
  return c.queryRow("SELECT COALESCE(pg_sequence_last_value(pg_get_serial_sequence($1, 'id')::regclass), 0)", {table},
                    [](Rows& r) { return r.int64(0); });
}

// Frames stored at the same time by several sessions: their value rows take
// interleaved ids, and each one's directory entries are what its writer
// records (from the position before its first row to its own last row), so
// they overlap and span other frames' rows.
struct RacingFrame {
  const char* sn;
  const char* batch;
  int64_t idx;
  int64_t t;
  std::vector<double> values;
};

void writeRacing(Conn& c, Series series, const std::vector<RacingFrame>& frames, const Batches& batches) {
  const std::string table(storage::seriesTable(series));
  const bool axis = series == Series::X;
  const int64_t before = positionBefore(c, series);
  std::vector<int64_t> last(frames.size());
  const std::string insert =
      c.rebindQuery(axis ? "INSERT INTO data_x1 (batch_counter, sn, data_value) VALUES (?, ?, ?)"
                         : "INSERT INTO " + table + " (batch_counter, sn, idx, data_value) VALUES (?, ?, ?, ?)");
  for (size_t row = 0;; ++row) {
    bool any = false;
    for (size_t f = 0; f < frames.size(); ++f) {
      if (row >= frames[f].values.size()) continue;
      any = true;
      const int64_t batch = batches.at(frames[f].batch);
      const std::string_view sn = frames[f].sn;
      if (axis) {
        c.exec(insert, {batch, sn, frames[f].values[row]});
      } else {
        c.exec(insert, {batch, sn, frames[f].idx, frames[f].values[row]});
      }
      last[f] = intsOf(c, "SELECT MAX(id) FROM " + table).back();
    }
    if (!any) break;
  }
  for (size_t f = 0; f < frames.size(); ++f) {
    const auto& v = frames[f].values;
    std::optional<double> lo, hi;
    if (axis) {
      lo = *std::min_element(v.begin(), v.end());
      hi = *std::max_element(v.begin(), v.end());
    }
    c.exec(c.rebindQuery("INSERT INTO capture_ranges (batch_counter, series, sn, idx, first_id, last_id, n, vmin, "
                         "vmax) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"),
           {batches.at(frames[f].batch), static_cast<int64_t>(series), std::string_view(frames[f].sn),
            axis ? Param(nullptr) : Param(frames[f].idx), before + 1, last[f], static_cast<int64_t>(v.size()), opt(lo),
            opt(hi)});
  }
}

void writeHeader(Conn& c, const char* sn, int64_t batch, int64_t idx, int64_t t) {
  c.exec(c.rebindQuery("INSERT INTO capture_points (unixtime1, pc_mac, sn, usb_port_id, idx, chx, num_channels, "
                       "packagesnum, mtype, ov_mode, batch_counter) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
         {t, std::string_view("00:1A"), std::string_view(sn), std::string_view("usb-1"), idx, std::string_view("1"),
          std::string_view("2"), std::string_view("1"), std::string_view("1"), std::string_view("ov"), batch});
}

// Two axis frames and three data frames stored at once; two of the data
// frames share one key (a reconnect racing the old connection).
void writeRacingFrames(Conn& c, Batches& batches) {
  batches["a3"] = storage::generateNewBatch();
  batches["b2"] = storage::generateNewBatch();
  const std::vector<RacingFrame> axes = {
      {"DEV-A", "a3", 0, 1020, {800, 801, 802, 803}},
      {" DEV-B ", "b2", 0, 1020, {900, 901, 902, 903, 904, 905}},
  };
  const std::vector<RacingFrame> data = {
      {"DEV-A", "a2", 2, 1021, {151, 152, 153, 154, 155}},
      {" DEV-B ", "b1", 3, 1021, {161, 162, 163, 164, 165, 166, 167, 168}},
      {"DEV-A", "a2", 2, 1022, {171, 172, 173}},
  };
  Transaction tx(c);
  for (const auto& f : axes) writeHeader(c, f.sn, batches.at(f.batch), f.idx, f.t);
  for (const auto& f : data) writeHeader(c, f.sn, batches.at(f.batch), f.idx, f.t);
  writeRacing(c, Series::X, axes, batches);
  writeRacing(c, Series::Y1, data, batches);
  writeRacing(c, Series::Y2, data, batches);
  tx.commit();
}

// Stores kFrames through the capture writer on a prepared database, then the
// racing frames. Returns the batches by name.
Batches writeFrames(Conn& c) {
  storage::snLastBatch.clear();
  Batches batches;
  installRefusal(c);
  for (const Frame& f : kFrames) {
    storage::Send s;
    s.Unixtime1 = f.t;
    s.PcMAC = "00:1A";
    s.SN = f.sn;
    s.USBPortID = "usb-1";
    s.Idx = f.idx;
    s.CHX = f.chx;
    s.NumChannels = "2";
    s.Packagesnum = "1";
    s.MType = "1";
    s.OVMode = "ov";
    (f.axis ? s.DataX : s.DataY) = f.values;
    if (std::find(f.values.begin(), f.values.end(), kRefused) != f.values.end()) {
      EXPECT_THROW(storage::processRow(c, s, f.axis), storage::CaptureError);
    } else {
      storage::processRow(c, s, f.axis);
    }
    const int64_t batch = *storage::snLastBatch.find(f.sn);
    auto [it, fresh] = batches.emplace(f.batch, batch);
    EXPECT_EQ(it->second, batch) << "frame of " << f.sn << " in batch " << f.batch;
  }
  removeRefusal(c);
  writeRacingFrames(c, batches);
  return batches;
}

// Every row of the capture tables, to copy into another database.
struct Content {
  struct Header {
    std::optional<int64_t> t, idx, batch;
    std::optional<std::string> texts[8];  // pc_mac, sn, usb_port_id, chx, num_channels, packagesnum, mtype, ov_mode
  };
  struct Value {
    std::optional<int64_t> batch, idx;
    std::optional<std::string> sn;
    std::optional<double> v;
  };
  std::vector<Header> headers;
  std::vector<Value> values[3];  // by series, in id order
};

Content readContent(Conn& c) {
  Content out;
  {
    auto rows = c.query(
        "SELECT unixtime1, idx, batch_counter, pc_mac, sn, usb_port_id, chx, num_channels, packagesnum, mtype, "
        "ov_mode FROM capture_points ORDER BY id");
    while (rows->next()) {
      Content::Header h{rows->nullableInt64(0), rows->nullableInt64(1), rows->nullableInt64(2), {}};
      for (int i = 0; i < 8; ++i) h.texts[i] = rows->nullableText(3 + i);
      out.headers.push_back(std::move(h));
    }
  }
  for (Series s : {Series::X, Series::Y1, Series::Y2}) {
    auto rows = c.query("SELECT batch_counter, " + std::string(s == Series::X ? "NULL" : "idx") +
                        ", sn, data_value FROM " + std::string(storage::seriesTable(s)) + " ORDER BY id");
    while (rows->next())
      out.values[static_cast<int>(s)].push_back(
          {rows->nullableInt64(0), rows->nullableInt64(1), rows->nullableText(2), rows->nullableFloat64(3)});
  }
  return out;
}

// Stores `content` as raw rows into a database that has the capture tables
// but no directory, the way rows stood before it existed: the devices' rows
// interleaved (each device's own order kept), and a rolled-back insert in
// the middle of every value table.
void insertRaw(Conn& c, const Content& content) {
  {
    Transaction tx(c);
    for (const auto& h : content.headers) {
      std::vector<Param> args{opt(h.t), opt(h.idx), opt(h.batch)};
      for (const auto& t : h.texts) args.push_back(opt(t));
      c.exec(c.rebindQuery("INSERT INTO capture_points (unixtime1, idx, batch_counter, pc_mac, sn, usb_port_id, chx, "
                           "num_channels, packagesnum, mtype, ov_mode) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
             args);
    }
    tx.commit();
  }
  for (Series s : {Series::X, Series::Y1, Series::Y2}) {
    std::map<std::optional<std::string>, std::vector<const Content::Value*>> bySn;
    for (const auto& v : content.values[static_cast<int>(s)]) bySn[v.sn].push_back(&v);
    std::vector<const Content::Value*> order;
    for (size_t i = 0; order.size() < content.values[static_cast<int>(s)].size(); ++i)
      for (const auto& [sn, list] : bySn)
        if (i < list.size()) order.push_back(list[i]);

    const std::string table(storage::seriesTable(s));
    const std::string insert =
        c.rebindQuery("INSERT INTO " + table + " (batch_counter, sn, idx, data_value) VALUES (?, ?, ?, ?)");
    const std::string insertX = c.rebindQuery("INSERT INTO data_x1 (batch_counter, sn, data_value) VALUES (?, ?, ?)");
    auto store = [&](const Content::Value& v) {
      if (s == Series::X) {
        c.exec(insertX, {opt(v.batch), opt(v.sn), opt(v.v)});
      } else {
        c.exec(insert, {opt(v.batch), opt(v.sn), opt(v.idx), opt(v.v)});
      }
    };
    const size_t half = order.size() / 2;
    {
      Transaction tx(c);
      for (size_t i = 0; i < half; ++i) store(*order[i]);
      tx.commit();
    }
    {
      Transaction tx(c);
      for (size_t i = 0; i < 3; ++i) store(*order[i]);
      tx.rollback();
    }
    {
      Transaction tx(c);
      for (size_t i = half; i < order.size(); ++i) store(*order[i]);
      tx.commit();
    }
  }
}

// ---------------------------------------------------------------------------
// Fixture.

// A scratch database of either dialect, gone with the object.
class Scratch {
 public:
  explicit Scratch(Dialect d) : dialect_(d) {
    if (d == Dialect::Postgres) pg_.emplace();
  }
  std::shared_ptr<Database> open() const {
    return dialect_ == Dialect::SQLite ? Database::openSQLite(dir_.file("capture.db").string())
                                       : Database::openPostgres(pg_->conninfo());
  }

 private:
  Dialect dialect_;
  storage::testing::TempDir dir_;
  std::optional<storage::testing::PgScratchDb> pg_;
};

// Small build steps (frames straddle steps) and an optional hook after each
// step, for the scope of one test.
class BuildSteps {
 public:
  explicit BuildSteps(int64_t rows, std::function<void()> after = {}) {
    storage::buildSeamForTests = {rows, std::move(after)};
  }
  ~BuildSteps() { storage::buildSeamForTests = {}; }
};

constexpr int64_t kStepRows = 5;

struct Cut {};  // thrown by the build hook: the process ends here

class KeyedReads : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    if (GetParam() == Dialect::Postgres && !storage::testing::testPg()) GTEST_SKIP() << "VARNODEL_TEST_PG not set";
  }

  template <class F>
  static auto with(const std::shared_ptr<Database>& db, F&& f) {
    return db->runSync([&](Conn& c) { return f(c); });
  }

  // A database written by the capture writer, then edited by hand.
  std::unique_ptr<Scratch> written(Batches& batches) {
    auto s = std::make_unique<Scratch>(GetParam());
    auto db = s->open();
    with(db, [&](Conn& c) {
      storage::prepareDatabase(c);
      batches = writeFrames(c);
      applyEdits(c, batches, true);
      content_ = readContent(c);
      applyEdits(c, batches, false);
    });
    return s;
  }

  // The same content as raw rows (the NULLs inserted as such) with the same
  // rows deleted, no directory yet.
  std::unique_ptr<Scratch> raw(const Batches& batches) {
    auto s = std::make_unique<Scratch>(GetParam());
    auto db = s->open();
    with(db, [&](Conn& c) {
      if (c.dialect() == Dialect::SQLite) {
        storage::createTablesSQLite(c);
      } else {
        storage::createTablesPostgres(c);
      }
      insertRaw(c, content_);
      applyEdits(c, batches, false);
    });
    return s;
  }

  Content content_;
};

// Total n per series in the directory against the value tables' row counts.
void expectDirectoryCoversEachRowOnce(Conn& c) {
  for (Series s : {Series::X, Series::Y1, Series::Y2}) {
    const int64_t entered =
        c.queryRow(c.rebindQuery("SELECT CAST(COALESCE(SUM(n), 0) AS BIGINT) FROM capture_ranges WHERE series = ?"),
                   {static_cast<int64_t>(s)}, [](Rows& r) { return r.int64(0); });
    const int64_t stored = intsOf(c, "SELECT COUNT(*) FROM " + std::string(storage::seriesTable(s))).back();
    EXPECT_EQ(entered, stored) << storage::seriesTable(s);
  }
}

std::string rowsOf(Conn& c, const std::string& sql, std::span<const Param> args = {}) {
  std::string out;
  auto rows = c.query(sql, args);
  while (rows->next()) {
    out += "\n";
    for (int i = 0; i < rows->columns(); ++i) out += cell(*rows, i) + " ";
  }
  return out;
}

std::string directory(Conn& c) {
  return rowsOf(c,
                "SELECT series, first_id, last_id, batch_counter, sn, idx, n, vmin, vmax FROM capture_ranges "
                "ORDER BY series, first_id, last_id, batch_counter, sn, idx");
}

std::vector<std::string> buildLeft(Conn& c) { return textsOf(c, "SELECT tbl FROM capture_ranges_build"); }

bool hasTable(Conn& c, std::string_view name) {
  if (c.dialect() == Dialect::SQLite) return c.query("SELECT 1 FROM sqlite_master WHERE name = ?", {name})->next();
  return c.queryRow("SELECT to_regclass($1) IS NOT NULL", {name}, [](Rows& r) { return r.text(0) == "t"; });
}

int64_t count(Conn& c, Series s) {
  return intsOf(c, "SELECT COUNT(*) FROM " + std::string(storage::seriesTable(s))).back();
}

TEST_P(KeyedReads, WrittenFramesReadAsTheWholeTable) {
  Batches batches;
  auto scratch = written(batches);
  auto db = scratch->open();
  with(db, [&](Conn& c) {
    // The seeding did what it claims: NULLs, gaps, overlapping entries.
    EXPECT_GT(intsOf(c, "SELECT COUNT(*) FROM data_y1 WHERE data_value IS NULL").back(), 0);
    EXPECT_GT(intsOf(c, "SELECT MAX(id) - COUNT(*) FROM data_y1").back(), 0);
    EXPECT_GT(intsOf(c,
                     "SELECT COUNT(*) FROM capture_ranges r JOIN capture_ranges o ON r.series = o.series AND "
                     "r.first_id = o.first_id AND r.last_id < o.last_id")
                  .back(),
              0);
    expectKeyedReadsMatch(c);
  });
}

TEST_P(KeyedReads, RawRowsIndexedAtStartUpReadAsTheWholeTable) {
  Batches batches;
  written(batches);
  auto scratch = raw(batches);
  BuildSteps steps(kStepRows);
  auto db = scratch->open();
  with(db, [&](Conn& c) {
    ASSERT_FALSE(hasTable(c, "capture_ranges"));
    storage::prepareDatabase(c);
    EXPECT_TRUE(buildLeft(c).empty());
    expectDirectoryCoversEachRowOnce(c);
    expectKeyedReadsMatch(c);
  });
}

// A build cut after some committed steps (in each value table in turn)
// finishes at the next start with the directory an uncut build makes.
TEST_P(KeyedReads, BuildCutShortFinishesAtTheNextStart) {
  Batches batches;
  written(batches);

  // Built without a cut; steps per table: the full ones, then the one that
  // finds fewer rows.
  std::string whole;
  int64_t inX = 0, inY1 = 0;
  {
    auto twin = raw(batches);
    BuildSteps steps(kStepRows);
    auto db = twin->open();
    with(db, [&](Conn& c) {
      inX = count(c, Series::X) / kStepRows + 1;
      inY1 = count(c, Series::Y1) / kStepRows + 1;
      storage::prepareDatabase(c);
      whole = directory(c);
    });
  }

  struct CutCase {
    int64_t after;  // committed steps before the cut
    std::vector<std::string> left;
  };
  const std::vector<CutCase> cases = {
      {1, {"data_x1", "data_y1", "data_y2"}},
      {inX + 2, {"data_y1", "data_y2"}},
      {inX + inY1 + 2, {"data_y2"}},
  };
  for (const CutCase& cut : cases) {
    SCOPED_TRACE("cut after step " + std::to_string(cut.after));
    auto scratch = raw(batches);
    {
      int64_t done = 0;
      BuildSteps cutting(kStepRows, [&] {
        if (++done == cut.after) throw Cut{};
      });
      auto db = scratch->open();
      EXPECT_THROW(with(db, [](Conn& c) { storage::prepareDatabase(c); }), Cut);
      EXPECT_EQ(with(db, buildLeft), cut.left);
    }
    BuildSteps steps(kStepRows);
    auto db = scratch->open();
    with(db, [&](Conn& c) {
      storage::prepareDatabase(c);
      EXPECT_TRUE(buildLeft(c).empty());
      EXPECT_EQ(directory(c), whole);
      expectDirectoryCoversEachRowOnce(c);
      expectKeyedReadsMatch(c);
    });
  }
}

// Listed batches removed by a few small steps, then the process ends; the
// next start removes the rest of them and nothing else.
TEST_P(KeyedReads, RemovalCutShortFinishesAtTheNextStart) {
  Batches batches;
  auto scratch = written(batches);
  // Racing frames (whose entries span other batches' rows), an axis of them,
  // and a batch without an axis.
  std::vector<int64_t> victims = {batches.at("a2"), batches.at("b2"), batches.at("e1")};
  std::sort(victims.begin(), victims.end());
  const std::pair<std::string, std::string> tables[] = {
      {"capture_points", "id"},
      {"data_x1", "id"},
      {"data_y1", "id"},
      {"data_y2", "id"},
      {"capture_ranges", "series, first_id, last_id, batch_counter, sn, idx"},
  };
  auto snapshot = [&](Conn& c, const std::string& where) {
    std::string out;
    for (const auto& [t, order] : tables)
      out += "\n" + t + ":" +
             rowsOf(c, c.rebindQuery("SELECT * FROM " + t + " WHERE " + where + " ORDER BY " + order),
                    std::vector<Param>(victims.begin(), victims.end()));
    return out;
  };
  const std::string others = "batch_counter IS NULL OR batch_counter NOT IN (?, ?, ?)";
  const std::string theirs = "batch_counter IN (?, ?, ?)";

  std::string kept;
  {
    auto db = scratch->open();
    with(db, [&](Conn& c) {
      kept = snapshot(c, others);
      {
        Transaction tx(c);
        storage::listForDeletion(c, victims);
        tx.commit();
      }
      for (int i = 0; i < 2; ++i) {
        const auto step = storage::deleteStep(c, storage::listedBatches(c), 3);
        EXPECT_GT(step.rows, 0);
        EXPECT_EQ(step.finished, 0);
      }
      // Cut in the middle of the first batch: its headers are gone, values not.
      EXPECT_EQ(storage::listedBatches(c), victims);
      const auto countOf = [&](const std::string& table) {
        return c.queryRow(c.rebindQuery("SELECT COUNT(*) FROM " + table + " WHERE batch_counter = ?"), {victims[0]},
                          [](Rows& r) { return r.int64(0); });
      };
      EXPECT_EQ(countOf("capture_points"), 0);
      EXPECT_GT(countOf("data_y1") + countOf("data_y2"), 0);
    });
  }
  auto db = scratch->open();
  with(db, [&](Conn& c) {
    storage::prepareDatabase(c);
    EXPECT_TRUE(storage::listedBatches(c).empty());
    EXPECT_EQ(snapshot(c, theirs), "\ncapture_points:\ndata_x1:\ndata_y1:\ndata_y2:\ncapture_ranges:");
    EXPECT_EQ(snapshot(c, others), kept);
    expectKeyedReadsMatch(c);
  });
}

INSTANTIATE_TEST_SUITE_P(Dialects, KeyedReads, ::testing::Values(Dialect::SQLite, Dialect::Postgres),
                         [](const auto& info) { return info.param == Dialect::SQLite ? "SQLite" : "Postgres"; });

}  // namespace
}  // namespace varnodel::query
