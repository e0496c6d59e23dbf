// 64-bit ids on PostgreSQL: new databases get them, databases made with
// 32-bit ids are widened, and frames are stored past 2^31 either way. Runs
// against the real test server (VARNODEL_TEST_PG).
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "storage/capture_ranges.h"
#include "storage/capture_writer.h"
#include "storage/database.h"
#include "storage/pg_id_upgrade.h"
#include "storage/schema.h"
#include "storage_support.h"

namespace varnodel::storage {
namespace {

using namespace std::string_view_literals;
using testing::PgScratchDb;
using testing::testPg;

// The five tables in the order findNarrowIds lists them and the upgrade takes them; the tests
// below index by this order.
const std::vector<std::string> kTables{"capture_points", "data_x1", "data_y1", "data_y2", "device_aliases"};
// This is seven below INT32_MAX (2147483647). After setval to it, new ids start at 2147483641, so
// nine rows end at 2147483649, past the 32-bit range.
constexpr int64_t kNearInt32Max = 2147483640;

// What the catalog reports for a table's id: the column type, the type of its sequence and that
// sequence's maximum. == and << let maps of these be compared and printed by EXPECT_EQ.
struct IdTypes {
  std::string column;
  std::string sequence;
  int64_t sequenceMax;
  bool operator==(const IdTypes&) const = default;
};

std::ostream& operator<<(std::ostream& os, const IdTypes& t) {
  return os << "{column " << t.column << ", sequence " << t.sequence << " max " << t.sequenceMax << "}";
}

// A widened table reports bigint with a maximum of 9223372036854775807; an old one reports integer
// with a maximum of 2147483647.
const IdTypes kWide{"bigint", "bigint", std::numeric_limits<int64_t>::max()};
const IdTypes kNarrow{"integer", "integer", std::numeric_limits<int32_t>::max()};

// Builds one capture frame for serial SN-IDS, with the time stamp offset by idx.
Send frame(int64_t idx, std::vector<double> x, std::vector<double> y) {
  Send s;
  s.Unixtime1 = 1700000000000 + idx;
  s.PcMAC = "PC1";
  s.SN = "SN-IDS";
  s.Idx = idx;
  s.CHX = "1";
  s.DataX = std::move(x);
  s.DataY = std::move(y);
  return s;
}

// One scratch database serves the whole suite. Without VARNODEL_TEST_PG it is never made, and
// SetUp skips every test before db_ is used.
class PgIds : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testPg()) return;
    scratch_ = new PgScratchDb();
    db_ = Database::openPostgres(scratch_->conninfo());
  }
  static void TearDownTestSuite() {
    db_.reset();
    delete scratch_;
    scratch_ = nullptr;
  }
  void SetUp() override {
    if (!testPg()) GTEST_SKIP() << "VARNODEL_TEST_PG is not set";
    emptyDatabase();
  }

  void emptyDatabase() {
    db_->runSync([](Conn& c) { c.execScript("DROP SCHEMA public CASCADE; CREATE SCHEMA public;"); });
    // snLastBatch is cleared along with the tables, so each case starts from the same empty state.
    snLastBatch.clear();
  }

  void exec(const std::string& script) {
    db_->runSync([&](Conn& c) { c.execScript(script); });
  }

  // The tables as releases with 32-bit ids made them: SERIAL instead of
  // BIGSERIAL, everything else the same.
  void createOldSchema() {
    // Each schema statement must contain BIGSERIAL; otherwise find yields npos and replace throws
    // std::out_of_range. Only the first occurrence is changed, 9 being the length of BIGSERIAL.
    for (std::string_view sql : kPostgresSchema) {
      std::string old(sql);
      old.replace(old.find("BIGSERIAL"), 9, "SERIAL");
      exec(old);
    }
  }

  // Runs the upgrade and returns its log lines without their time prefix.
  std::vector<std::string> upgrade() {
    ::testing::internal::CaptureStderr();
    // On failure the capture is ended before rethrowing, because a capture left running would make
    // the next CaptureStderr fail.
    try {
      db_->runSync([](Conn& c) { upgradeIdsToBigint(c); });
    } catch (...) {
      ::testing::internal::GetCapturedStderr();
      throw;
    }
    std::string log = ::testing::internal::GetCapturedStderr();
    std::vector<std::string> lines;
    // Matches one whole log line: the date and time prefix, then the message up to the newline,
    // kept as group 1.
    static const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ([^\n]*)\n)");
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) lines.push_back((*it)[1]);
    // Removing every matched line must leave nothing, so text without the prefix, or a line
    // missing its newline, fails the test.
    EXPECT_EQ(std::regex_replace(log, line, ""), "") << "not whole log lines: " << log;
    return lines;
  }

  std::map<std::string, IdTypes> idTypes() {
    // For each table, joins the id column's catalog entry with the sequence behind it, using the
    // table name cast to regclass. format_type gives names such as integer or bigint.
    return db_->runSync([](Conn& c) {
      std::map<std::string, IdTypes> out;
      for (const std::string& t : kTables) {
        out[t] = c.queryRow(
            "SELECT format_type(a.atttypid, NULL), format_type(s.seqtypid, NULL), s.seqmax "
            "FROM pg_attribute a JOIN pg_sequence s ON s.seqrelid = pg_get_serial_sequence($1::text, 'id')::regclass "
            "WHERE a.attrelid = $1::text::regclass AND a.attname = 'id'",
            {std::string_view(t)}, [](Rows& r) { return IdTypes{r.text(0), r.text(1), r.int64(2)}; });
      }
      return out;
    });
  }
  std::map<std::string, IdTypes> all(const IdTypes& t) {
    std::map<std::string, IdTypes> out;
    for (const auto& name : kTables) out[name] = t;
    return out;
  }

  // Every row of the five tables, whole, in id order.
  std::vector<std::string> snapshot() {
    // t::text renders the whole row as one record, so the snapshot compares every value. The
    // table-name prefix keeps equal rows of different tables apart.
    return db_->runSync([](Conn& c) {
      std::vector<std::string> rows;
      for (const std::string& t : kTables) {
        auto r = c.query("SELECT '" + t + "', t::text FROM " + t + " t ORDER BY id");
        while (r->next()) rows.push_back(r->text(0) + " " + r->text(1));
      }
      return rows;
    });
  }

  // An axis frame and a data frame through the capture writer, and an alias.
  void storeSomeRows() {
    db_->runSync([](Conn& c) {
      ::testing::internal::CaptureStderr();
      prepareKeyedReads(c);
      processRow(c, frame(1, {1, 2, 3, 4, 5, 6, 7, 8}, {}), true);
      processRow(c, frame(2, {}, {1, 2, 3, 4, 5, 6}), false);
      ::testing::internal::GetCapturedStderr();
      c.exec("INSERT INTO device_aliases (device_type, device_id, alias) VALUES ($1, $2, $3)",
             {"sn"sv, "SN-IDS"sv, "lab"sv});
      c.exec("ANALYZE");  // exact row estimates for the log line
    });
  }

  // Sets every sequence just below 2^31 and stores rows past it: nine frames
  // (one axis, eight data) and nine aliases.
  void storePastInt32() {
    // setval marks the given value as used, so each sequence's next id is kNearInt32Max + 1.
    db_->runSync([](Conn& c) {
      prepareKeyedReads(c);
      for (const std::string& t : kTables) {
        c.exec("SELECT setval(pg_get_serial_sequence($1::text, 'id'), $2)", {std::string_view(t), kNearInt32Max});
      }
      ::testing::internal::CaptureStderr();
      // The writer's output is dropped. On failure the capture is ended before the rethrow, as in
      // upgrade.
      try {
        processRow(c, frame(10, std::vector<double>(16, 1.5), {}), true);
        for (int64_t i = 11; i <= 18; ++i) processRow(c, frame(i, {}, {1, 2, 3, 4}), false);
      } catch (...) {
        ::testing::internal::GetCapturedStderr();
        throw;
      }
      ::testing::internal::GetCapturedStderr();
      // Nine aliases with no alias text, one per device id.
      for (int i = 0; i < 9; ++i) {
        std::string id = "PC-" + std::to_string(i);
        c.exec("INSERT INTO device_aliases (device_type, device_id) VALUES ($1, $2)", {"pc"sv, std::string_view(id)});
      }
    });
    // How many rows the frames and aliases above add to each table.
    const std::map<std::string, int64_t> added{
        {"capture_points", 9}, {"data_x1", 16}, {"data_y1", 16}, {"data_y2", 16}, {"device_aliases", 9}};
    for (const auto& [t, n] : added) {
      SCOPED_TRACE(t);
      db_->runSync([&](Conn& c) {
        // Counts only rows above kNearInt32Max: there must be n of them, with ids running without
        // gaps from 2147483641 to kNearInt32Max + n (2147483656 for the sixteen-row tables), the
        // last one past INT32_MAX. An id column or sequence still of type integer could not hold
        // these.
        c.queryRow("SELECT count(*), min(id), max(id) FROM " + t + " WHERE id > $1", {kNearInt32Max}, [&](Rows& r) {
          EXPECT_EQ(r.int64(0), n);
          EXPECT_EQ(r.int64(1), kNearInt32Max + 1);
          EXPECT_EQ(r.int64(2), kNearInt32Max + n);
          EXPECT_GT(r.int64(2), std::numeric_limits<int32_t>::max());
          return 0;
        });
      });
    }
  }

  static inline PgScratchDb* scratch_ = nullptr;
  static inline std::shared_ptr<Database> db_;
};

TEST_F(PgIds, NewDatabaseHasBigintIdsAndStoresPast2To31) {
  db_->runSync([](Conn& c) { createTablesPostgres(c); });
  EXPECT_EQ(idTypes(), all(kWide));
  // A database made with the current schema is already wide, so the upgrade logs nothing.
  EXPECT_EQ(upgrade(), std::vector<std::string>{});
  storePastInt32();
}

// Which parts of which tables start out 32-bit, and so what the upgrade
// names before it begins.
struct NarrowCase {
  // name labels the case in failure traces. tables lists those the upgrade log must name, and
  // column and sequence say which parts it names for each.
  const char* name;
  const char* setup;  // run on the old schema
  std::vector<std::string> tables;
  bool column;
  bool sequence;
};

TEST_F(PgIds, NarrowIdsAreWidenedKeepingEveryRow) {
  // The rows storeSomeRows leaves in each table, as the log's estimate reports them after its
  // ANALYZE.
  const std::map<std::string, int64_t> rows{
      {"capture_points", 2}, {"data_x1", 8}, {"data_y1", 3}, {"data_y2", 3}, {"device_aliases", 1}};
  // Each case starts from the old schema and widens some parts by hand first, so the upgrade must
  // find and widen only what is left.
  const NarrowCase cases[] = {
      {"old schema", "", kTables, true, true},
      {"columns widened by hand, sequences not",
       "ALTER TABLE capture_points ALTER COLUMN id TYPE bigint; ALTER TABLE data_x1 ALTER COLUMN id TYPE bigint;"
       "ALTER TABLE data_y1 ALTER COLUMN id TYPE bigint; ALTER TABLE data_y2 ALTER COLUMN id TYPE bigint;"
       "ALTER TABLE device_aliases ALTER COLUMN id TYPE bigint;",
       kTables, false, true},
      {"sequences widened by hand, columns not",
       "ALTER SEQUENCE capture_points_id_seq AS bigint; ALTER SEQUENCE data_x1_id_seq AS bigint;"
       "ALTER SEQUENCE data_y1_id_seq AS bigint; ALTER SEQUENCE data_y2_id_seq AS bigint;"
       "ALTER SEQUENCE device_aliases_id_seq AS bigint;",
       kTables, true, false},
      {"only data_y2 left narrow",
       "ALTER TABLE capture_points ALTER COLUMN id TYPE bigint; ALTER SEQUENCE capture_points_id_seq AS bigint;"
       "ALTER TABLE data_x1 ALTER COLUMN id TYPE bigint; ALTER SEQUENCE data_x1_id_seq AS bigint;"
       "ALTER TABLE data_y1 ALTER COLUMN id TYPE bigint; ALTER SEQUENCE data_y1_id_seq AS bigint;"
       "ALTER TABLE device_aliases ALTER COLUMN id TYPE bigint; ALTER SEQUENCE device_aliases_id_seq AS bigint;",
       {"data_y2"}, true, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    emptyDatabase();
    createOldSchema();
    // Before setup runs, every id column and sequence is 32-bit.
    EXPECT_EQ(idTypes(), all(kNarrow));
    exec(k.setup);
    storeSomeRows();
    const std::vector<std::string> before = snapshot();

    // plan and took become regular expressions for the two log lines. For the data_y2 case, plan
    // matches data_y2 (column id, sequence public.data_y2_id_seq; about 3 rows, then a size in
    // bytes or kB), and took matches data_y2 with its seconds to two decimals.
    std::string plan, took;
    for (const auto& t : k.tables) {
      std::string parts = k.column ? "column id" : "";
      if (k.sequence) parts += std::string(k.column ? ", " : "") + "sequence public\\." + t + "_id_seq";
      plan += (plan.empty() ? "" : ", ") + t + " \\(" + parts + "; about " + std::to_string(rows.at(t)) +
              " rows, \\d+ (bytes|kB)\\)";
      took += (took.empty() ? "" : ", ") + t + " \\d+\\.\\d\\d s";
    }
    const std::vector<std::string> log = upgrade();
    // The upgrade logs exactly two lines: what it will widen, then the total time followed by each
    // table's time.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(std::regex_match(
        log[0], std::regex("widening 32-bit ids to bigint, each table locked while it is rewritten: " + plan)))
        << log[0];
    EXPECT_TRUE(std::regex_match(log[1], std::regex("ids widened to bigint in \\d+\\.\\d\\d s \\(" + took + "\\)")))
        << log[1];

    EXPECT_EQ(idTypes(), all(kWide));
    // Widening must keep every row and value exactly as it was.
    EXPECT_EQ(snapshot(), before);
    // A second start finds nothing to do.
    EXPECT_EQ(upgrade(), std::vector<std::string>{});
    EXPECT_EQ(snapshot(), before);
    // Once widened, every table takes ids past 2^31.
    storePastInt32();
  }
}

TEST_F(PgIds, FailingTableStopsTheUpgradeAndTheNextRunFinishesIt) {
  createOldSchema();
  storeSomeRows();
  const std::vector<std::string> before = snapshot();
  // A view on the id column makes its type unchangeable.
  exec("CREATE VIEW y1_ids AS SELECT id FROM data_y1");
  // The first two tables are widened, then data_y1 fails and the upgrade stops with a DbError.
  try {
    upgrade();
    FAIL() << "widened a column a view depends on";
  } catch (const DbError& e) {
    // The message names the failing table and wraps the server's text; sqlState carries the
    // server's code through unchanged.
    EXPECT_EQ(std::string(e.what()),
              "widening the ids of data_y1 to bigint failed: ERROR: cannot alter type of a column used by a view or "
              "rule (SQLSTATE 0A000)");
    EXPECT_EQ(e.sqlState(), "0A000");
  }
  // Tables before the failing one are done; the failing one is untouched,
  // its sequence included; later ones were not begun.
  auto types = idTypes();
  EXPECT_EQ(types["capture_points"], kWide);
  EXPECT_EQ(types["data_x1"], kWide);
  EXPECT_EQ(types["data_y1"], kNarrow);
  EXPECT_EQ(types["data_y2"], kNarrow);
  EXPECT_EQ(types["device_aliases"], kNarrow);
  // No row changed, even though the upgrade stopped partway.
  EXPECT_EQ(snapshot(), before);

  exec("DROP VIEW y1_ids");
  // With the view gone, the next run lists only the three tables still narrow and widens them.
  const std::vector<std::string> log = upgrade();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(std::regex_match(log[0], std::regex(".*: data_y1 \\(.*\\), data_y2 \\(.*\\), device_aliases \\(.*\\)")))
      << log[0];
  EXPECT_EQ(idTypes(), all(kWide));
  EXPECT_EQ(snapshot(), before);
}

// A fresh old schema, never analyzed and holding no rows, has no estimate. findNarrowIds reports
// -1 for each table, and the log says rows not yet estimated instead of giving a count.
TEST_F(PgIds, TablesNeverCountedSayNoEstimate) {
  createOldSchema();
  const auto narrow = db_->runSync([](Conn& c) { return findNarrowIds(c); });
  ASSERT_EQ(narrow.size(), kTables.size());
  for (size_t i = 0; i < narrow.size(); ++i) {
    SCOPED_TRACE(kTables[i]);
    EXPECT_EQ(narrow[i].table, kTables[i]);
    EXPECT_TRUE(narrow[i].column);
    // Sequences are named with their schema, such as public.data_y1_id_seq.
    EXPECT_EQ(narrow[i].sequence, "public." + kTables[i] + "_id_seq");
    EXPECT_EQ(narrow[i].rowEstimate, -1);
  }
  const std::vector<std::string> log = upgrade();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].find("data_y1 (column id, sequence public.data_y1_id_seq; rows not yet estimated, "),
            std::string::npos)
      << log[0];
}

}  // namespace
}  // namespace varnodel::storage
