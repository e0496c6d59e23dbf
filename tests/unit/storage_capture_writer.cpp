// The capture writer against real databases: SQLite always, PostgreSQL when
// VARNODEL_TEST_PG names a server (each run works in a scratch database that
// it drops afterwards).
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "core/process_state.h"
#include "storage/capture_writer.h"
#include "storage/db_init.h"
#include "storage/database.h"
#include "storage/schema.h"
#include "storage_support.h"

namespace varnodel::storage {
namespace {

namespace fs = std::filesystem;

using testing::testPg;

// One scratch PostgreSQL database for the whole run of this binary, made by
// the first test that needs it and dropped after the last.
testing::PgScratchDb* scratch = nullptr;
testing::PgScratchDb& pgScratch() {
  if (!scratch) scratch = new testing::PgScratchDb();
  return *scratch;
}

class PgScratchEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    delete scratch;
    scratch = nullptr;
  }
};
const auto* const kPgEnv = ::testing::AddGlobalTestEnvironment(new PgScratchEnvironment);

// One statement on the test server's own database over a connection of its
// own, outside the pools (usable inside a pool's job); `param` binds $1.
void adminSql(const std::string& sql, const std::string& param = {}) {
  PGconn* pg = PQconnectdb(testPg());
  const char* params[] = {param.c_str()};
  PGresult* res = PQexecParams(pg, sql.c_str(), param.empty() ? 0 : 1, nullptr, params, nullptr, nullptr, 0);
  const auto status = PQresultStatus(res);
  const std::string err = PQresultErrorMessage(res);
  PQclear(res);
  PQfinish(pg);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) throw std::runtime_error(sql + ": " + err);
}

Send frame(std::string sn, int64_t idx = 1) {
  Send s;
  s.Unixtime1 = 1700000000123;
  s.PcMAC = "00:1A:2B:3C:4D:5E";
  s.SN = std::move(sn);
  s.USBPortID = "usb-3";
  s.Idx = idx;
  s.CHX = "1";
  s.NumChannels = "2";
  s.Packagesnum = "17";
  s.MType = "1";
  s.OVMode = "ov";
  return s;
}

std::vector<double> ramp(size_t n, double start = 0, double step = 1) {
  std::vector<double> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = start + step * static_cast<double>(i);
  return v;
}

class CaptureWriter : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    snLastBatch.clear();
    if (GetParam() == Dialect::SQLite) {
      dir_ = fs::temp_directory_path() / ("varnodel-capture-" + std::to_string(::getpid()));
      fs::create_directories(dir_);
      static int serial = 0;
      path_ = dir_ / ("t" + std::to_string(++serial) + ".db");
      fs::remove(path_);
      db_ = Database::openSQLite(path_.string());
      db_->runSync([](Conn& c) { prepareDatabase(c); });
    } else {
      if (!testPg()) GTEST_SKIP() << "VARNODEL_TEST_PG not set";
      db_ = Database::openPostgres(pgScratch().conninfo());
      db_->runSync([](Conn& c) {
        c.execScript(
            "DROP TABLE IF EXISTS capture_points, data_x1, data_y1, data_y2, capture_ranges, "
            "capture_ranges_build, capture_deletions CASCADE;"
            "DROP FUNCTION IF EXISTS capture_test_fail() CASCADE;");
        prepareDatabase(c);
      });
    }
  }

  void TearDown() override {
    db_.reset();
    if (!path_.empty()) fs::remove(path_);
  }

  bool pg() const { return GetParam() == Dialect::Postgres; }

  void store(const Send& s, bool isFirst) {
    db_->runSync([&](Conn& c) { processRow(c, s, isFirst); });
  }

  // Stores and returns what the logger printed meanwhile.
  std::string storeLogged(const Send& s, bool isFirst) {
    ::testing::internal::CaptureStderr();
    try {
      store(s, isFirst);
    } catch (...) {
      ::testing::internal::GetCapturedStderr();
      throw;
    }
    return ::testing::internal::GetCapturedStderr();
  }

  int64_t count(const std::string& table, const std::string& where = "") {
    std::string sql = "SELECT COUNT(*) FROM " + table + (where.empty() ? "" : " WHERE " + where);
    return db_->runSync([&](Conn& c) { return c.queryRow(sql, {}, [](Rows& r) { return r.int64(0); }); });
  }

  int64_t totalRows() {
    return count("capture_points") + count("data_x1") + count("data_y1") + count("data_y2");
  }

  // Values of one series in insertion order; idx < 0 selects data_x1 rows.
  std::vector<double> series(const std::string& table, int64_t batch, const std::string& sn, int64_t idx = -1) {
    std::string sql = "SELECT data_value FROM " + table + " WHERE batch_counter = ? AND sn = ?" +
                      (idx >= 0 ? " AND idx = ?" : "") + " ORDER BY id";
    return db_->runSync([&](Conn& c) {
      std::vector<Param> params{batch, std::string_view(sn)};
      if (idx >= 0) params.emplace_back(idx);
      auto rows = c.query(c.rebindQuery(sql), params);
      std::vector<double> out;
      while (rows->next()) out.push_back(rows->float64(0));
      return out;
    });
  }

  // Runs one statement text per dialect.
  void exec(const std::string& sqlite, const std::string& postgres) {
    db_->runSync([&](Conn& c) { c.execScript(pg() ? postgres : sqlite); });
  }

  // Makes inserts into `table` fail when `column` equals 666.
  void failOn(const std::string& table, const std::string& column) {
    exec("CREATE TRIGGER capture_test_fail BEFORE INSERT ON " + table + " WHEN NEW." + column +
             " = 666 BEGIN SELECT RAISE(ABORT, 'injected failure'); END;",
         "CREATE OR REPLACE FUNCTION capture_test_fail() RETURNS trigger AS $$ BEGIN "
         "RAISE EXCEPTION 'injected failure'; END $$ LANGUAGE plpgsql;"
         "CREATE TRIGGER capture_test_fail BEFORE INSERT ON " + table + " FOR EACH ROW WHEN (NEW." +
             column + " = 666) EXECUTE FUNCTION capture_test_fail();");
  }

  std::shared_ptr<Database> db_;
  fs::path dir_;
  fs::path path_;
};

std::string dialectName(const ::testing::TestParamInfo<Dialect>& info) {
  return info.param == Dialect::SQLite ? "SQLite" : "Postgres";
}

// --- validation ---

struct InvalidCase {
  int64_t unixtime;
  std::string sn;
  bool isFirst;
  std::string text;
};

TEST_P(CaptureWriter, InvalidRecordsChangeNothing) {
  const InvalidCase cases[] = {
      {0, "", true, "unixtime 无效"},  // the time stamp is tested first
      {0, "", false, "unixtime 无效"},
      {0, "SN1", true, "unixtime 无效"},
      {0, "SN1", false, "unixtime 无效"},
      {1, "", true, "SN 为空"},
      {-5, "", false, "SN 为空"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " sn=" + c.sn + (c.isFirst ? " axis" : " data"));
    Send s = frame(c.sn);
    s.Unixtime1 = c.unixtime;
    s.DataX = ramp(8);
    s.DataY = ramp(8);
    const int64_t seq = batchSeq.load();
    ::testing::internal::CaptureStderr();
    try {
      store(s, c.isFirst);
      ADD_FAILURE() << "no error";
    } catch (const CaptureValidationError& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "wrong error type: " << e.what();
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(batchSeq.load(), seq);
    EXPECT_FALSE(snLastBatch.find(c.sn).has_value());
    EXPECT_EQ(totalRows(), 0);
  }
}

// --- axis frames ---

TEST_P(CaptureWriter, AxisFrameWritesHeaderAndEveryXValue) {
  Send s = frame("SN-A");
  s.DataX = ramp(4096, -1, 0.5);  // includes 0 and negatives: all are written
  s.DataY = ramp(10);             // ignored on the X branch
  const int64_t expected = batchSeq.load() + 1;

  std::string log = storeLogged(s, true);

  EXPECT_TRUE(std::regex_match(log, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} NEW SN batchID SN-A )" +
                                               std::to_string(expected) + "\n")))
      << log;
  EXPECT_EQ(batchSeq.load(), expected);
  EXPECT_EQ(snLastBatch.find("SN-A"), expected);
  EXPECT_EQ(count("capture_points"), 1);
  EXPECT_EQ(series("data_x1", expected, "SN-A"), s.DataX);
  EXPECT_EQ(count("data_y1") + count("data_y2"), 0);

  // Every header column, in the dialect's own types.
  db_->runSync([&](Conn& c) {
    auto r = c.query(
        "SELECT unixtime1, pc_mac, sn, usb_port_id, idx, chx, num_channels, packagesnum, mtype, ov_mode, "
        "batch_counter FROM capture_points");
    ASSERT_TRUE(r->next());
    EXPECT_EQ(r->int64(0), 1700000000123);
    EXPECT_EQ(r->text(1), "00:1A:2B:3C:4D:5E");
    EXPECT_EQ(r->text(2), "SN-A");
    EXPECT_EQ(r->text(3), "usb-3");
    EXPECT_EQ(r->int64(4), 1);
    EXPECT_EQ(r->text(5), "1");
    EXPECT_EQ(r->text(6), "2");
    EXPECT_EQ(r->text(7), "17");
    EXPECT_EQ(r->text(8), "1");
    EXPECT_EQ(r->text(9), "ov");
    EXPECT_EQ(r->int64(10), expected);
    EXPECT_FALSE(r->next());
  });
}

TEST_P(CaptureWriter, TextsAndNumbersStoredUnchanged) {
  Send s = frame("  SN with blanks ");
  s.PcMAC = "PC'; DROP TABLE capture_points; --";
  s.USBPortID = "端口 ?";
  s.CHX = "";
  s.OVMode = "";
  s.Unixtime1 = -9007199254740993;  // beyond a double's exact range
  s.Idx = 2147483647;
  s.DataX = {1e-300, -0.0, 123456789.123456789, 1e300};
  store(s, true);
  const int64_t batch = *snLastBatch.find(s.SN);
  EXPECT_EQ(series("data_x1", batch, s.SN), s.DataX);
  db_->runSync([&](Conn& c) {
    auto r = c.query("SELECT unixtime1, pc_mac, sn, usb_port_id, idx, chx, ov_mode FROM capture_points");
    ASSERT_TRUE(r->next());
    EXPECT_EQ(r->int64(0), s.Unixtime1);
    EXPECT_EQ(r->text(1), s.PcMAC);
    EXPECT_EQ(r->text(2), s.SN);
    EXPECT_EQ(r->text(3), s.USBPortID);
    EXPECT_EQ(r->int64(4), s.Idx);
    EXPECT_EQ(r->text(5), "");
    EXPECT_EQ(r->text(6), "");
  });
}

TEST_P(CaptureWriter, TwoAxisFramesOpenTwoBatchesAndTheLaterIsCurrent) {
  Send s = frame("SN-A");
  s.DataX = ramp(16);
  store(s, true);
  const int64_t first = *snLastBatch.find("SN-A");
  s.DataX = ramp(16, 100);
  store(s, true);
  const int64_t second = *snLastBatch.find("SN-A");
  EXPECT_NE(first, second);
  EXPECT_EQ(second, batchSeq.load());
  EXPECT_EQ(series("data_x1", first, "SN-A"), ramp(16));
  EXPECT_EQ(series("data_x1", second, "SN-A"), ramp(16, 100));

  // The next data frame joins the later batch.
  Send d = frame("SN-A", 1);
  d.DataY = {1, 2};
  store(d, false);
  EXPECT_EQ(count("capture_points", "batch_counter = " + std::to_string(second)), 2);
  EXPECT_EQ(series("data_y1", second, "SN-A", 1), std::vector<double>{1});
}

TEST_P(CaptureWriter, AxisFrameWithoutXStoresItsYValues) {
  Send s = frame("SN-A");
  s.DataY = {1, 2, 3, 4};
  std::string log = storeLogged(s, true);
  const int64_t batch = *snLastBatch.find("SN-A");
  EXPECT_NE(log.find("NEW SN batchID SN-A " + std::to_string(batch)), std::string::npos);
  EXPECT_EQ(count("data_x1"), 0);
  EXPECT_EQ(series("data_y1", batch, "SN-A", 1), (std::vector<double>{1, 3}));
  EXPECT_EQ(series("data_y2", batch, "SN-A", 1), (std::vector<double>{2, 4}));
}

// --- data frames ---

TEST_P(CaptureWriter, DataFrameJoinsCurrentBatchWithoutLogLine) {
  Send axis = frame("SN-A");
  axis.DataX = ramp(32);
  store(axis, true);
  const int64_t batch = *snLastBatch.find("SN-A");
  const int64_t seq = batchSeq.load();

  for (int64_t idx : {1, 2, 2}) {  // an idx may repeat within a batch
    Send d = frame("SN-A", idx);
    d.DataY = ramp(4096, static_cast<double>(idx) * 10000);
    EXPECT_EQ(storeLogged(d, false), "");
  }
  EXPECT_EQ(batchSeq.load(), seq);
  EXPECT_EQ(snLastBatch.find("SN-A"), batch);
  EXPECT_EQ(count("capture_points", "batch_counter = " + std::to_string(batch)), 4);
  EXPECT_EQ(count("data_x1"), 32);  // data frames never write X
  EXPECT_EQ(series("data_y1", batch, "SN-A", 1), splitY("1", ramp(4096, 10000)).y1);
  EXPECT_EQ(series("data_y2", batch, "SN-A", 1), splitY("1", ramp(4096, 10000)).y2);
  // Both frames with idx 2 share the key, in insertion order.
  std::vector<double> twice = splitY("1", ramp(4096, 20000)).y1;
  twice.insert(twice.end(), twice.begin(), twice.end());
  EXPECT_EQ(series("data_y1", batch, "SN-A", 2), twice);
}

TEST_P(CaptureWriter, DataFrameOfUnknownDeviceOpensBatchWithoutX) {
  Send axis = frame("SN-OTHER");
  axis.DataX = ramp(4);
  store(axis, true);

  Send d = frame("SN-NEW", 3);
  d.DataY = {5, 6};
  const int64_t expected = batchSeq.load() + 1;
  EXPECT_EQ(storeLogged(d, false), "");
  EXPECT_EQ(snLastBatch.find("SN-NEW"), expected);
  EXPECT_EQ(count("data_x1", "batch_counter = " + std::to_string(expected)), 0);
  EXPECT_EQ(series("data_y1", expected, "SN-NEW", 3), std::vector<double>{5});

  // It stays the device's batch for the next data frame.
  store(frame("SN-NEW", 4), false);
  EXPECT_EQ(batchSeq.load(), expected);
  EXPECT_EQ(count("capture_points", "batch_counter = " + std::to_string(expected)), 2);
}

TEST_P(CaptureWriter, SerialNumbersAreExactKeys) {
  for (const char* sn : {"SN1", "SN1 ", "sn1"}) store(frame(sn), false);
  EXPECT_EQ(count("capture_points"), 3);
  auto a = snLastBatch.find("SN1"), b = snLastBatch.find("SN1 "), c = snLastBatch.find("sn1");
  ASSERT_TRUE(a && b && c);
  EXPECT_NE(*a, *b);
  EXPECT_NE(*b, *c);
  EXPECT_NE(*a, *c);
}

struct ChxCase {
  std::string chx;
  std::vector<double> dataY;
  std::vector<double> y1;
  std::vector<double> y2;
};

TEST_P(CaptureWriter, ChxDecidesTheSplit) {
  const ChxCase cases[] = {
      {"1", {1, 2, 3, 4, 5}, {1, 3}, {2, 4}},
      {"0", {1, 2, 3}, {1, 2, 3}, {1, 2, 3}},
      {"2", {1, 2, 3, 4, 5}, {1, 3}, {2, 4}},
      {"00", {1, 2, 3, 4}, {1, 3}, {2, 4}},
      {"", {9, 8}, {9}, {8}},
      {"1", {7}, {}, {}},  // a single unpaired value: header only
      {"0", {}, {}, {}},   // empty list: header only
      {"1", {}, {}, {}},
  };
  int64_t idx = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("chx=\"" + c.chx + "\" n=" + std::to_string(c.dataY.size()));
    Send d = frame("SN-C", ++idx);
    d.CHX = c.chx;
    d.DataY = c.dataY;
    d.DataX = {42};  // never read for a data frame
    store(d, false);
    const int64_t batch = *snLastBatch.find("SN-C");
    EXPECT_EQ(count("capture_points", "idx = " + std::to_string(idx)), 1);
    EXPECT_EQ(series("data_y1", batch, "SN-C", idx), c.y1);
    EXPECT_EQ(series("data_y2", batch, "SN-C", idx), c.y2);
  }
  EXPECT_EQ(count("data_x1"), 0);
}

// --- failures ---

struct FailCase {
  std::string table;
  std::string column;
  bool isFirst;
  std::string prefix;
};

TEST_P(CaptureWriter, FailingInsertLeavesNothingAndBurnsTheBatch) {
  const FailCase cases[] = {
      {"capture_points", "idx", true, "插入 capture_points 失败: "},
      {"capture_points", "idx", false, "插入 capture_points 失败: "},
      {"data_x1", "data_value", true, "插入 data_x1 失败: "},
      {"data_y1", "data_value", false, "插入 data_y1 失败: "},
      {"data_y2", "data_value", false, "插入 data_y2 失败: "},
  };
  // One earlier frame that must survive each failure untouched.
  Send keep = frame("SN-KEEP");
  keep.DataX = ramp(8);
  store(keep, true);

  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table + (c.isFirst ? " axis" : " data"));
    failOn(c.table, c.column);
    const int64_t before = totalRows();

    // A device not seen before, so even a data frame draws a new batch.
    const std::string sn = "SN-F" + std::to_string(++n);
    Send s = frame(sn);
    // 666 in the middle of the list, so earlier rows of the same table exist
    // when the failure strikes and must be rolled back too.
    std::vector<double> values = ramp(2000);
    values[1332] = 666;  // position 1332: even, lands in y1
    values[1333] = 666;  // odd, lands in y2
    if (c.table == "capture_points") s.Idx = 666;
    (c.isFirst ? s.DataX : s.DataY) = values;
    const int64_t expected = batchSeq.load() + 1;

    try {
      store(s, c.isFirst);
      ADD_FAILURE() << "no error";
    } catch (const CaptureError& e) {
      std::string text = e.what();
      EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << text;
      EXPECT_NE(text.find("injected failure"), std::string::npos) << text;
    }
    EXPECT_EQ(totalRows(), before);
    // The batch number was taken and stays taken.
    EXPECT_EQ(batchSeq.load(), expected);
    EXPECT_EQ(snLastBatch.find(sn), expected);

    exec("DROP TRIGGER capture_test_fail;", "DROP TRIGGER capture_test_fail ON " + c.table + ";");
  }
  EXPECT_EQ(series("data_x1", *snLastBatch.find("SN-KEEP"), "SN-KEEP"), ramp(8));

  // The connection is usable again and the next batch is a fresh number.
  // A data frame of a device whose frame failed joins the burnt number.
  const int64_t burnt = batchSeq.load();
  Send next = frame("SN-F1");
  next.DataX = ramp(4);
  store(next, true);
  EXPECT_EQ(*snLastBatch.find("SN-F1"), burnt + 1);
  Send data = frame("SN-F5", 2);
  data.DataY = {1, 2};
  store(data, false);
  EXPECT_EQ(count("capture_points", "batch_counter = " + std::to_string(burnt)), 1);
  EXPECT_EQ(totalRows(), 1 + 8 + 1 + 4 + 1 + 1 + 1);
}

TEST_P(CaptureWriter, FailedCommitLeavesNothing) {
  // A check deferred to COMMIT: the statements succeed, the commit does not.
  if (pg()) {
    exec("", "CREATE OR REPLACE FUNCTION capture_test_fail() RETURNS trigger AS $$ BEGIN "
             "RAISE EXCEPTION 'injected commit failure'; END $$ LANGUAGE plpgsql;"
             "CREATE CONSTRAINT TRIGGER capture_test_fail AFTER INSERT ON data_y2 "
             "DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION capture_test_fail();");
  } else {
    exec("PRAGMA foreign_keys = ON; DROP TABLE data_y2;"
         "CREATE TABLE capture_test_parent (id INTEGER PRIMARY KEY);"
         "CREATE TABLE data_y2 (id INTEGER PRIMARY KEY AUTOINCREMENT, batch_counter INTEGER, sn TEXT, "
         "idx INTEGER REFERENCES capture_test_parent(id) DEFERRABLE INITIALLY DEFERRED, data_value REAL);",
         "");
  }
  Send d = frame("SN-A");
  d.DataY = ramp(10);
  try {
    store(d, false);
    ADD_FAILURE() << "no error";
  } catch (const CaptureError& e) {
    // The layer's text, not wrapped.
    EXPECT_EQ(std::string(e.what()).find("插入"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()), "");
  }
  EXPECT_EQ(totalRows(), 0);
  // Rolled back: a further transaction can begin on the same connection.
  d.DataY.clear();
  store(d, false);
  EXPECT_EQ(count("capture_points"), 1);
}

TEST_P(CaptureWriter, FailedBeginIsPassedOnUnchanged) {
  Send s = frame("SN-B");
  s.DataX = ramp(4);
  const int64_t expected = batchSeq.load() + 1;
  std::string layerText;
  db_->runSync([&](Conn& c) {
    if (pg()) {
      // End the connection's server process once the pool has handed it
      // out, and let no new session into the database: BEGIN fails, and so
      // does its one reconnect.
      const int64_t pid = c.queryRow("SELECT pg_backend_pid()", {}, [](Rows& r) { return r.int64(0); });
      adminSql("ALTER DATABASE " + pgScratch().name() + " CONNECTION LIMIT 0");
      adminSql("SELECT pg_terminate_backend($1::int, 5000)", std::to_string(pid));
    } else {
      c.begin();  // BEGIN inside an open transaction is refused
    }
    ::testing::internal::CaptureStderr();
    try {
      processRow(c, s, true);
      ADD_FAILURE() << "no error";
    } catch (const CaptureError& e) {
      layerText = e.what();
    }
    ::testing::internal::GetCapturedStderr();
  });
  if (pg()) adminSql("ALTER DATABASE " + pgScratch().name() + " CONNECTION LIMIT -1");
  EXPECT_FALSE(layerText.empty());
  EXPECT_EQ(layerText.find("插入"), std::string::npos) << layerText;
  if (pg()) {
    EXPECT_NE(layerText.find("too many connections"), std::string::npos) << layerText;
  } else {
    EXPECT_EQ(layerText, "cannot start a transaction within a transaction");
  }
  // The batch choice happened before BEGIN and stands.
  EXPECT_EQ(batchSeq.load(), expected);
  EXPECT_EQ(snLastBatch.find("SN-B"), expected);
  EXPECT_EQ(count("capture_points"), 0);
}

// --- seeding the batch counter at start-up ---

struct SeedCase {
  const char* name;
  std::vector<int64_t> stored;  // batch counters stored, relative to batchSeq
  int64_t raisedBy;
};

TEST_P(CaptureWriter, SeedTakesTheLargerOfCounterAndStoredBatches) {
  const SeedCase cases[] = {
      {"nothing stored", {}, 0},
      {"all stored below", {-1000, -3}, 0},
      {"largest stored equal", {-5, 0}, 0},
      {"stored above, largest counts", {1000000, 7, 2500000, -2}, 2500000},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    exec("DELETE FROM capture_points;", "DELETE FROM capture_points;");
    const int64_t before = batchSeq.load();
    db_->runSync([&](Conn& c) {
      for (int64_t offset : k.stored) {
        c.exec(c.rebindQuery("INSERT INTO capture_points (sn, batch_counter) VALUES (?, ?)"),
               {std::string_view("SN-SEED"), before + offset});
      }
      seedBatchSeqFromStored(c);
    });
    EXPECT_EQ(batchSeq.load(), before + k.raisedBy);
    EXPECT_EQ(generateNewBatch(), before + k.raisedBy + 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, CaptureWriter, ::testing::Values(Dialect::SQLite, Dialect::Postgres),
                         dialectName);

}  // namespace
}  // namespace varnodel::storage
