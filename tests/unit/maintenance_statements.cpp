// The statements the maintenance routines send, seen through a scripted
// connection: texts, IN-lists per dialect, argument order, and the rollback
// and error text of every way a clean-up routine can fail.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "maintenance/aliases.h"
#include "maintenance/cleanup_orphans.h"
#include "maintenance/clear_database.h"
#include "recording_conn.h"
#include "storage/database.h"

namespace varnodel::maintenance {
namespace {

using storage::DbError;
using storage::Dialect;
using storage::Param;

using test_support::Arg;
using test_support::Table;
using test_support::TableRows;

// Builds a one-column table with one row per value; an empty optional becomes a NULL cell, and the
// others become decimal text.
Table counterRows(const std::vector<std::optional<int64_t>>& values) {
  Table t;
  for (const auto& v : values) t.push_back({v ? std::optional<std::string>(std::to_string(*v)) : std::nullopt});
  return t;
}

// Every query answers `selected`, its stream broken before row
// `streamFailsAt` if set; the failing call throws DbError("boom").
class ScriptedConn : public test_support::RecordingConn {
 public:
  // Sets the text of the DbError thrown by whichever call failOn selects.
  explicit ScriptedConn(Dialect d) : RecordingConn(d) { failText = "boom"; }
  // Rows returned by every query; they are empty by default, so the query finds nothing.
  std::vector<std::optional<int64_t>> selected;
  // When set, the row stream breaks before reading this row index.
  std::optional<size_t> streamFailsAt;

 protected:
  // The SQL text is ignored, so every query sees the same rows.
  std::unique_ptr<storage::Rows> answer(std::string_view) override {
    return std::make_unique<TableRows>(counterRows(selected), streamFailsAt);
  }
};

// A counter is selected when a series 0 range exists for it and no series 1 or series 2 range
// does.
const std::string kSelectWithoutY =
    "SELECT DISTINCT cp.batch_counter FROM capture_points cp "
    "WHERE EXISTS (SELECT 1 FROM capture_ranges r WHERE r.batch_counter = cp.batch_counter AND r.series = 0) "
    "AND NOT EXISTS (SELECT 1 FROM capture_ranges r WHERE r.batch_counter = cp.batch_counter AND r.series = 1) "
    "AND NOT EXISTS (SELECT 1 FROM capture_ranges r WHERE r.batch_counter = cp.batch_counter AND r.series = 2)";
// A counter is selected when a series 1 range exists for it and no series 0 range does.
const std::string kSelectWithoutX =
    "SELECT DISTINCT cp.batch_counter FROM capture_points cp "
    "WHERE EXISTS (SELECT 1 FROM capture_ranges r WHERE r.batch_counter = cp.batch_counter AND r.series = 1) "
    "AND NOT EXISTS (SELECT 1 FROM capture_ranges r WHERE r.batch_counter = cp.batch_counter AND r.series = 0)";
// A counter is selected when all its series 0 ranges have a maximum vmax and a minimum vmin of 0.
const std::string kSelectZeroX =
    "SELECT batch_counter FROM capture_ranges WHERE series = 0 GROUP BY batch_counter "
    "HAVING MAX(vmax) = 0 AND MIN(vmin) = 0";

// selectFailed is the prefix expected before the driver's text when the select or its stream
// fails.
struct RoutineCase {
  const char* name;
  std::vector<int64_t> (*routine)(storage::Conn&);
  std::string select;
  const char* selectFailed;
};

// The three routines share one transaction shape and differ only in their select text and message
// prefix.
const RoutineCase kRoutines[] = {
    {"WithoutY", cleanupBatchWithoutYData, kSelectWithoutY, "查询孤立 batch_counter 失败: "},
    {"WithoutX", cleanupBatchWithoutXData, kSelectWithoutX, "查询孤立 batch_counter 失败: "},
    {"ZeroX", cleanupZeroXDataBatches, kSelectZeroX, "查询全零批次失败: "},
};

// SQLite uses ? placeholders and OR IGNORE; Postgres uses $1 and ON CONFLICT DO NOTHING. Both skip
// counters already listed.
const std::string kListSQLite = "INSERT OR IGNORE INTO capture_deletions (batch_counter) VALUES (?)";
const std::string kListPostgres =
    "INSERT INTO capture_deletions (batch_counter) VALUES ($1) ON CONFLICT DO NOTHING";

// Returns the CleanupError's text; any other exception escapes and fails the test. When nothing is
// thrown, a fixed text is returned so that the comparison fails with a readable value.
std::string thrownBy(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const CleanupError& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

TEST(CleanupRoutines, ListWhatTheySelectInOneTransaction) {
  struct DialectCase {
    Dialect dialect;
    std::string list;
  };
  const DialectCase dialects[] = {{Dialect::SQLite, kListSQLite}, {Dialect::Postgres, kListPostgres}};
  // A counter beyond 2^53 and a negative one: the arguments are 64-bit
  // integers, never texts or doubles.
  const std::vector<Arg> args{int64_t{9007199254740993}, int64_t{-7}, int64_t{42}};
  for (const auto& d : dialects) {
    for (const auto& r : kRoutines) {
      SCOPED_TRACE(d.list + " " + r.name);
      ScriptedConn conn(d.dialect);
      conn.selected = {9007199254740993, -7, 42};
      // The counters come back in select order, not sorted, since -7 sits between the two larger
      // values.
      EXPECT_EQ(r.routine(conn), (std::vector<int64_t>{9007199254740993, -7, 42}));
      // The three counters are listed by a single recorded list statement, between the select and
      // the commit.
      EXPECT_EQ(conn.texts(), (std::vector<std::string>{"BEGIN", r.select, d.list, "COMMIT"}));
      // at() stops the test if the third call is missing. That call, the list statement, carries
      // the three counters in select order.
      EXPECT_EQ(conn.calls.at(2).params, args);

      // Nothing found: nothing listed, and still a commit.
      ScriptedConn none(d.dialect);
      // An empty selection sends no list statement at all.
      EXPECT_TRUE(r.routine(none).empty());
      EXPECT_EQ(none.texts(), (std::vector<std::string>{"BEGIN", r.select, "COMMIT"}));
    }
  }
}

// For each routine and each failure point, the test checks the exact error text and every
// statement sent, including whether ROLLBACK follows.
TEST(CleanupRoutines, EveryFailureRollsBackWithItsMessage) {
  for (const auto& r : kRoutines) {
    struct Failure {
      const char* what;
      std::function<void(ScriptedConn&)> arrange;
      std::string message;
      std::vector<std::string> texts;
    };
    // A failed BEGIN sends no ROLLBACK, because no transaction was opened. Every later failure,
    // even one at COMMIT, is followed by a ROLLBACK.
    const std::vector<Failure> failures{
        {"begin", [](ScriptedConn& c) { c.failOn = "BEGIN"; }, "开始事务失败: boom", {"BEGIN"}},
        {"select", [](ScriptedConn& c) { c.failOn = "SELECT"; }, std::string(r.selectFailed) + "boom",
         {"BEGIN", r.select, "ROLLBACK"}},
        // An error in the middle of the stream is not the end of the list.
        {"stream",
         [](ScriptedConn& c) {
           c.selected = {1, 2, 3};
           // Row 0 arrives and the stream breaks before row 1. The error then uses the select
           // prefix with the stream's own text, instead of ending the list early as if complete.
           c.streamFailsAt = 1;
         },
         std::string(r.selectFailed) + "stream broke", {"BEGIN", r.select, "ROLLBACK"}},
        {"NULL counter", [](ScriptedConn& c) { c.selected = {1, std::nullopt}; },
         "扫描 batch_counter 失败: converting NULL to int64 is unsupported", {"BEGIN", r.select, "ROLLBACK"}},
        {"listing",
         [](ScriptedConn& c) {
           c.selected = {1, 2};
           // failOn names the statement by a piece of its text. Listing uses the SQLite text here
           // because every failure case runs on an SQLite connection.
           c.failOn = "INSERT OR IGNORE INTO capture_deletions";
         },
         "删除 capture_points 失败: boom", {"BEGIN", r.select, kListSQLite, "ROLLBACK"}},
        // The commit's own error, without added words.
        {"empty commit", [](ScriptedConn& c) { c.failOn = "COMMIT"; }, "boom",
         {"BEGIN", r.select, "COMMIT", "ROLLBACK"}},
        {"commit after listing",
         [](ScriptedConn& c) {
           c.selected = {1};
           c.failOn = "COMMIT";
         },
         "boom", {"BEGIN", r.select, kListSQLite, "COMMIT", "ROLLBACK"}},
    };
    for (const auto& f : failures) {
      SCOPED_TRACE(std::string(r.name) + " " + f.what);
      // A fresh connection per case keeps failOn, selected and the call record from leaking
      // between cases.
      ScriptedConn conn(Dialect::SQLite);
      f.arrange(conn);
      EXPECT_EQ(thrownBy([&] { r.routine(conn); }), f.message);
      EXPECT_EQ(conn.texts(), f.texts);
    }
  }
}

TEST(ClearCaptureTables, StatementPerDialect) {
  struct Case {
    Dialect dialect;
    std::vector<std::string> texts;
  };
  // SQLite gets one text of semicolon-separated DELETEs, which also clears the sqlite_sequence
  // rows named for four of the tables. Postgres gets one TRUNCATE of all six tables with RESTART
  // IDENTITY CASCADE.
  const Case cases[] = {
      {Dialect::SQLite,
       {"DELETE FROM capture_points;\nDELETE FROM data_x1;\nDELETE FROM data_y1;\nDELETE FROM data_y2;\n"
        "DELETE FROM sqlite_sequence WHERE name IN ('capture_points','data_x1','data_y1','data_y2');\n"
        "DELETE FROM capture_ranges;\nDELETE FROM capture_deletions;"}},
      {Dialect::Postgres,
       {"TRUNCATE TABLE capture_points, data_x1, data_y1, data_y2, capture_ranges, capture_deletions RESTART "
        "IDENTITY CASCADE;"}},
  };
  for (const auto& c : cases) {
    ScriptedConn conn(c.dialect);
    clearCaptureTables(conn);
    EXPECT_EQ(conn.texts(), c.texts);
    // The clear statement takes no arguments on either dialect.
    EXPECT_TRUE(conn.calls.at(0).params.empty());
  }
}

TEST(UpsertAlias, DialectTextAndArgumentOrder) {
  struct Case {
    Dialect dialect;
    std::string sql;
  };
  // The two dialects differ in placeholders, in the spacing after ON CONFLICT and in the case of
  // EXCLUDED; both update only the alias of an existing (device_type, device_id) pair.
  const Case cases[] = {
      {Dialect::Postgres,
       "INSERT INTO device_aliases (device_type, device_id, alias) VALUES ($1, $2, $3) ON CONFLICT (device_type, "
       "device_id) DO UPDATE SET alias = EXCLUDED.alias"},
      {Dialect::SQLite,
       "INSERT INTO device_aliases (device_type, device_id, alias) VALUES (?, ?, ?) ON CONFLICT(device_type, "
       "device_id) DO UPDATE SET alias = excluded.alias"},
  };
  for (const auto& c : cases) {
    ScriptedConn conn(c.dialect);
    upsertAlias(conn, AliasItem{"sn", "SN7", "泵 A"});
    // ASSERT stops here when the call is missing, before calls[0] is indexed.
    ASSERT_EQ(conn.calls.size(), 1u);
    EXPECT_EQ(conn.calls[0].sql, c.sql);
    // The arguments follow the column order device_type, device_id, alias, all passed as texts.
    EXPECT_EQ(conn.calls[0].params, (std::vector<Arg>{std::string("sn"), std::string("SN7"), std::string("泵 A")}));
  }
}

}  // namespace
}  // namespace varnodel::maintenance
