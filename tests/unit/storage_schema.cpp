// The schema texts and opening the database from the configuration.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "core/config.h"
#include "storage/database.h"
#include "storage/db_init.h"
#include "storage/schema.h"
#include "storage_support.h"

namespace varnodel::storage {
namespace {

using testing::TempDir;

// Folds each whitespace run into one blank, then drops one leading and one trailing blank, so
// schema texts compare regardless of layout. For example, "\n  A\n   B;\n " becomes " A B; " and
// then "A B;".
std::string collapsed(std::string_view sql) {
  std::string s = std::regex_replace(std::string(sql), std::regex("\\s+"), " ");
  if (!s.empty() && s.front() == ' ') s.erase(0, 1);
  if (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

TEST(Schema, SQLiteScriptHoldsTheFiveStatementsInOrder) {
  // All five statements are matched as one string, so their order and the semicolon after each are
  // checked together.
  EXPECT_EQ(collapsed(kSQLiteSchema),
            "CREATE TABLE IF NOT EXISTS capture_points ( id INTEGER PRIMARY KEY AUTOINCREMENT, unixtime1 INTEGER, "
            "pc_mac TEXT, sn TEXT, usb_port_id TEXT, idx INTEGER, chx TEXT, num_channels TEXT, packagesnum TEXT, "
            "mtype TEXT, ov_mode TEXT, batch_counter INTEGER, created_at DATETIME DEFAULT CURRENT_TIMESTAMP ); "
            "CREATE TABLE IF NOT EXISTS data_x1 ( id INTEGER PRIMARY KEY AUTOINCREMENT, batch_counter INTEGER, "
            "sn TEXT, data_value REAL ); "
            "CREATE TABLE IF NOT EXISTS data_y1 ( id INTEGER PRIMARY KEY AUTOINCREMENT, batch_counter INTEGER, "
            "sn TEXT, idx INTEGER, data_value REAL ); "
            "CREATE TABLE IF NOT EXISTS data_y2 ( id INTEGER PRIMARY KEY AUTOINCREMENT, batch_counter INTEGER, "
            "sn TEXT, idx INTEGER, data_value REAL ); "
            "CREATE TABLE IF NOT EXISTS device_aliases ( id INTEGER PRIMARY KEY AUTOINCREMENT, device_type TEXT "
            "NOT NULL, device_id TEXT NOT NULL, alias TEXT, UNIQUE(device_type, device_id) );");
  // Begins with a line break and blanks, ends with a line break and blanks.
  EXPECT_TRUE(std::regex_match(std::string(kSQLiteSchema), std::regex("^\\n +[^]*;\\n +$")));
}

TEST(Schema, PostgresStatementsOnlyTheLastEndsWithASemicolon) {
  const char* want[] = {
      "CREATE TABLE IF NOT EXISTS capture_points ( id BIGSERIAL PRIMARY KEY, unixtime1 BIGINT, pc_mac TEXT, sn TEXT, "
      "usb_port_id TEXT, idx INTEGER, chx TEXT, num_channels TEXT, packagesnum TEXT, mtype TEXT, ov_mode TEXT, "
      "batch_counter BIGINT, created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP )",
      "CREATE TABLE IF NOT EXISTS data_x1 ( id BIGSERIAL PRIMARY KEY, batch_counter BIGINT, sn TEXT, data_value DOUBLE "
      "PRECISION )",
      "CREATE TABLE IF NOT EXISTS data_y1 ( id BIGSERIAL PRIMARY KEY, batch_counter BIGINT, sn TEXT, idx INTEGER, "
      "data_value DOUBLE PRECISION )",
      "CREATE TABLE IF NOT EXISTS data_y2 ( id BIGSERIAL PRIMARY KEY, batch_counter BIGINT, sn TEXT, idx INTEGER, "
      "data_value DOUBLE PRECISION )",
      "CREATE TABLE IF NOT EXISTS device_aliases ( id BIGSERIAL PRIMARY KEY, device_type TEXT NOT NULL, device_id TEXT "
      "NOT NULL, alias TEXT, UNIQUE(device_type, device_id) );",
  };
  // The Postgres schema is a sequence of separate statements, one per element. The count is
  // asserted first so the index loop cannot read past want.
  ASSERT_EQ(kPostgresSchema.size(), std::size(want));
  for (size_t i = 0; i < kPostgresSchema.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(collapsed(kPostgresSchema[i]), want[i]);
    // Each statement must still span lines in its stored form; only the collapsed copy is
    // compared.
    EXPECT_NE(kPostgresSchema[i].find('\n'), std::string_view::npos);
  }
}

// Keeps initDBWithConfig's globals from leaking into other tests.
class InitDb : public ::testing::Test {
 protected:
  // db and globalConfig are process-wide, so both are reset after each test to keep an open
  // database or configuration from reaching the next test.
  void TearDown() override {
    db.reset();
    globalConfig = Config{};
  }
  // Runs initDBWithConfig and returns what it logged.
  std::string init(const Config& cfg) {
    ::testing::internal::CaptureStderr();
    // The stderr capture is ended on both paths. The catch reads it before rethrowing, so tests
    // that expect a throw can still inspect logged_.
    try {
      initDBWithConfig(cfg);
    } catch (...) {
      logged_ = ::testing::internal::GetCapturedStderr();
      throw;
    }
    return logged_ = ::testing::internal::GetCapturedStderr();
  }
  std::string logged_;
};

// Sets only DBType and the SQLite DSN; every other field keeps Config's defaults.
Config sqliteConfig(const std::string& dbType, const std::string& dsn) {
  Config cfg;
  cfg.DBType = dbType;
  cfg.SQLite.DSN = dsn;
  return cfg;
}

std::vector<std::string> sqliteTables() {
  return db->runSync([](Conn& c) {
    std::vector<std::string> got;
    // Reads the names through the global db, sorted by name. It leaves out sqlite_sequence, the
    // table the engine adds for AUTOINCREMENT.
    auto r = c.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name <> 'sqlite_sequence' ORDER BY name");
    while (r->next()) got.push_back(r->text(0));
    return got;
  });
}

// The five capture and alias tables, and the range directory with the two
// lists that keep it and removals resumable.
const std::vector<std::string> kTables{"capture_deletions", "capture_points", "capture_ranges", "capture_ranges_build",
                                       "data_x1",           "data_y1",        "data_y2",        "device_aliases"};

TEST_F(InitDb, SQLiteFileIsCreatedWithItsTables) {
  TempDir dir;
  auto path = dir.file("varnodel.db");
  std::string log = init(sqliteConfig("sqlite", path.string()));
  // The anchored match requires the whole log to be exactly one timestamped line naming the tag,
  // so any extra line fails.
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d init DB: sqlite\n$)"))) << log;
  EXPECT_TRUE(std::filesystem::exists(path));
  ASSERT_TRUE(db);
  EXPECT_EQ(db->dialect(), Dialect::SQLite);
  // A SQLite database is opened with a limit of one connection.
  EXPECT_EQ(db->maxOpen(), 1u);
  EXPECT_EQ(globalConfig.DBType, "sqlite");
  EXPECT_EQ(globalConfig.SQLite.DSN, path.string());
  // The vector comparison shows the tables, in name order, are exactly these eight with none
  // extra.
  EXPECT_EQ(sqliteTables(), kTables);

  // Opening again over the existing tables keeps their rows.
  db->runSync([](Conn& c) { c.exec("INSERT INTO device_aliases (device_type, device_id) VALUES ('pc', 'A')"); });
  // Releases the global handle before initializing again over the same file, so the row count
  // below reads back what was stored.
  db.reset();
  init(sqliteConfig("sqlite", path.string()));
  EXPECT_EQ(db->runSync([](Conn& c) {
              return c.queryRow("SELECT count(*) FROM device_aliases", {}, [](Rows& r) { return r.int64(0); });
            }),
            1);
}

TEST_F(InitDb, EmptySQLiteDsnGivesATemporaryDatabaseWithTables) {
  // With an empty DSN the database is temporary, yet init still creates the full table set in it.
  init(sqliteConfig("sqlite", ""));
  EXPECT_EQ(sqliteTables(), kTables);
}

TEST_F(InitDb, OnlyTheExactTagsAreAccepted) {
  // Tags match exactly and case-sensitively. Capitalised names, aliases, the empty string and tags
  // with a blank on either side are all rejected.
  for (const char* tag : {"SQLite", "sqlite3", "Postgres", "postgresql", "", " sqlite", "sqlite "}) {
    SCOPED_TRACE(tag);
    Config cfg = sqliteConfig(tag, "");
    try {
      init(cfg);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("unsupported db_type: ") + tag);
    }
    // The configuration is recorded before the tag is tested.
    EXPECT_EQ(globalConfig.DBType, tag);
    EXPECT_FALSE(db);
    // The init line is logged even for a rejected tag, and no PostgreSQL DSN line is written for
    // it.
    EXPECT_NE(logged_.find(std::string("init DB: ") + tag + "\n"), std::string::npos) << logged_;
    EXPECT_EQ(logged_.find("PostgreSQL DSN"), std::string::npos);
  }
}

TEST_F(InitDb, UnreachablePostgresFailsWithTheClientTextAndAMaskedLogLine) {
  Config cfg;
  cfg.DBType = "postgres";
  // Port 1 is used so the connection attempt is expected to fail. The fields follow the aggregate
  // order of cfg.Postgres.
  cfg.Postgres = {"127.0.0.1", 1, "someone", "sekret-pw", "nodb", "disable"};
  try {
    init(cfg);
    FAIL() << "connected to port 1";
  } catch (const DbError& e) {
    // The exception carries the client library's own connection error text, checked here only at
    // its start.
    EXPECT_TRUE(std::regex_search(e.what(), std::regex(R"(^connection to server at "127\.0\.0\.1", port 1 failed)")))
        << e.what();
  }
  EXPECT_FALSE(db);
  EXPECT_NE(logged_.find("init DB: postgres\n"), std::string::npos) << logged_;
  // The DSN reaches the log only in its maskedDSN form; the next check confirms the raw password
  // appears nowhere in the log.
  EXPECT_NE(logged_.find("PostgreSQL DSN: " + cfg.Postgres.maskedDSN() + "\n"), std::string::npos) << logged_;
  EXPECT_EQ(logged_.find("sekret-pw"), std::string::npos) << logged_;
}

}  // namespace
}  // namespace varnodel::storage
