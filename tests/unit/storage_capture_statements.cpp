// The statements the capture writer sends, seen through a scripted
// connection: their texts, their arguments, one batch of rows per table,
// and a rollback on every path that does not commit.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/process_state.h"
#include "recording_conn.h"
#include "storage/capture_writer.h"
#include "storage/database.h"

namespace varnodel::storage {
namespace {

using test_support::Arg;

// Queries answer what the writer asks for the range directory: the
// sequences' positions (PostgreSQL) or the last rowid (SQLite).
class ScriptedConn : public test_support::RecordingConn {
 public:
  using RecordingConn::RecordingConn;
  // Returned for "SELECT last_insert_rowid()"; the SQLite test derives its range from it, so three
  // rows ending at rowid 41 start at 39.
  int64_t lastRowid = 41;
  // One position per table, in the column order of kPositionsPg (data_x1, data_y1, data_y2); the
  // Postgres tests expect each range's first_id to be its position plus one: 101, 201 and 301.
  std::vector<int64_t> sequencePositions{100, 200, 300};

 protected:
  // Any query other than the SQLite rowid lookup gets the three sequence positions as one row, so
  // the Postgres positions query is answered here too.
  std::unique_ptr<Rows> answer(std::string_view sql) override {
    using test_support::intRow;
    if (sql == "SELECT last_insert_rowid()") return std::make_unique<test_support::TableRows>(intRow({lastRowid}));
    return std::make_unique<test_support::TableRows>(intRow(sequencePositions));
  }
};

// Eleven placeholders, with batch_counter last, in the same order as wantHeader in the axis-frame
// test.
const std::string kHeaderPg =
    "INSERT INTO capture_points ( unixtime1, pc_mac, sn, usb_port_id, idx, chx, num_channels, packagesnum, "
    "mtype, ov_mode, batch_counter ) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)";
const std::string kXPg = "INSERT INTO data_x1 (batch_counter, sn, data_value) VALUES ($1, $2, $3)";
const std::string kY1Pg = "INSERT INTO data_y1 (batch_counter, sn, idx, data_value) VALUES ($1, $2, $3, $4)";
const std::string kY2Pg = "INSERT INTO data_y2 (batch_counter, sn, idx, data_value) VALUES ($1, $2, $3, $4)";
const std::string kPositionsPg =
    "SELECT COALESCE(pg_sequence_last_value(pg_get_serial_sequence('data_x1', 'id')::regclass), 0), "
    "COALESCE(pg_sequence_last_value(pg_get_serial_sequence('data_y1', 'id')::regclass), 0), "
    "COALESCE(pg_sequence_last_value(pg_get_serial_sequence('data_y2', 'id')::regclass), 0)";
// On PostgreSQL, last_id comes from the server's currval of the table's sequence, so this
// statement binds eight parameters while kRangeSQLite binds nine.
std::string rangePg(const char* table) {
  return "INSERT INTO capture_ranges (batch_counter, series, sn, idx, first_id, last_id, n, vmin, vmax) "
         "VALUES ($1, $2, $3, $4, $5, currval(pg_get_serial_sequence('" +
         std::string(table) + "', 'id')), $6, $7, $8)";
}
const std::string kRangeSQLite =
    "INSERT INTO capture_ranges (batch_counter, series, sn, idx, first_id, last_id, n, vmin, vmax) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Builds a frame whose fixed field values reappear in wantHeader; CHX "1" makes Y values pair up,
// and withX adds three X values, one of them 0.
Send record(bool withX, std::vector<double> y) {
  Send s;
  s.Unixtime1 = 17;
  s.PcMAC = "pc";
  s.SN = "SN-S";
  s.USBPortID = "u";
  s.Idx = 5;
  s.CHX = "1";
  s.NumChannels = "n";
  s.Packagesnum = "p";
  s.MType = "m";
  s.OVMode = "o";
  if (withX) s.DataX = {0.5, 0, 2.5};
  s.DataY = std::move(y);
  return s;
}

class CaptureStatements : public ::testing::Test {
 protected:
  // Clearing the per-device map makes every test's first frame for "SN-S" draw a fresh batch, so
  // batchSeq.load() afterwards is the batch that frame used.
  void SetUp() override { snLastBatch.clear(); }
  // Captures stderr to keep the writer's log out of the test output; the capture is released
  // before a rethrow so it never stays open.
  void run(ScriptedConn& conn, const Send& s, bool isFirst) {
    ::testing::internal::CaptureStderr();
    try {
      processRow(conn, s, isFirst);
    } catch (...) {
      ::testing::internal::GetCapturedStderr();
      throw;
    }
    ::testing::internal::GetCapturedStderr();
  }
};

TEST_F(CaptureStatements, AxisFrameSendsHeaderThenOneBatchOfXRows) {
  ScriptedConn conn(Dialect::Postgres);
  Send s = record(true, {1, 2});
  run(conn, s, true);
  const int64_t batch = batchSeq.load();
  ASSERT_EQ(conn.texts(),
            (std::vector<std::string>{"BEGIN", kHeaderPg, kPositionsPg, kXPg, rangePg("data_x1"), "COMMIT"}));

  // calls[1] is the header insert, and its parameters follow the column order of kHeaderPg.
  const auto& header = conn.calls[1].params;
  const std::vector<Arg> wantHeader{int64_t{17}, "pc", "SN-S", "u", int64_t{5}, "1", "n", "p", "m", "o", batch};
  EXPECT_EQ(header, wantHeader);

  const auto& x = conn.calls[3];
  // All X values go in one statement: three rows of three parameters each, flattened row by row
  // into params.
  EXPECT_EQ(x.perRow, 3u);
  const std::vector<Arg> wantX{batch, "SN-S", 0.5, batch, "SN-S", 0.0, batch, "SN-S", 2.5};
  // The range row for the axis uses series 0 and a null idx; first_id 101 is position 100 plus
  // one, and n is 3.
  EXPECT_EQ(x.params, wantX);
  // The range starts after the sequence's position before the inserts; the
  // axis entry keeps the smallest and largest value.
  EXPECT_EQ(conn.calls[4].params, (std::vector<Arg>{batch, int64_t{0}, "SN-S", nullptr, int64_t{101}, int64_t{3},
                                                    0.0, 2.5}));
}

TEST_F(CaptureStatements, DataFrameSendsOneBatchPerYTable) {
  ScriptedConn conn(Dialect::Postgres);
  // With CHX "1", the five Y values pair into {1,3} and {2,4}, and the unpaired 5 is dropped.
  run(conn, record(true, {1, 2, 3, 4, 5}), false);  // DataX ignored on a data frame
  const int64_t batch = batchSeq.load();
  ASSERT_EQ(conn.texts(), (std::vector<std::string>{"BEGIN", kHeaderPg, kPositionsPg, kY1Pg, rangePg("data_y1"),
                                                     kY2Pg, rangePg("data_y2"), "COMMIT"}));
  // Y rows carry idx as well, so each row binds four parameters.
  EXPECT_EQ(conn.calls[3].perRow, 4u);
  EXPECT_EQ(conn.calls[3].params,
            (std::vector<Arg>{batch, "SN-S", int64_t{5}, 1.0, batch, "SN-S", int64_t{5}, 3.0}));
  EXPECT_EQ(conn.calls[5].params,
            (std::vector<Arg>{batch, "SN-S", int64_t{5}, 2.0, batch, "SN-S", int64_t{5}, 4.0}));
  // Ranges for series 1 and 2 start at 201 and 301, hold two values each, and store null min and
  // max.
  EXPECT_EQ(conn.calls[4].params, (std::vector<Arg>{batch, int64_t{1}, "SN-S", int64_t{5}, int64_t{201}, int64_t{2},
                                                    nullptr, nullptr}));
  EXPECT_EQ(conn.calls[6].params, (std::vector<Arg>{batch, int64_t{2}, "SN-S", int64_t{5}, int64_t{301}, int64_t{2},
                                                    nullptr, nullptr}));
}

TEST_F(CaptureStatements, SqliteKeepsQuestionMarksAndTakesRangesFromTheLastRowid) {
  ScriptedConn conn(Dialect::SQLite);
  run(conn, record(false, {1, 2, 3, 4, 5, 6}), false);
  const int64_t batch = batchSeq.load();
  const std::string last = "SELECT last_insert_rowid()";
  ASSERT_EQ(conn.texts(),
            (std::vector<std::string>{"BEGIN", conn.calls[1].sql,
                                      "INSERT INTO data_y1 (batch_counter, sn, idx, data_value) VALUES (?, ?, ?, ?)",
                                      last, kRangeSQLite,
                                      "INSERT INTO data_y2 (batch_counter, sn, idx, data_value) VALUES (?, ?, ?, ?)",
                                      last, kRangeSQLite, "COMMIT"}));
  // The header text is checked only by its eleven question-mark placeholders.
  EXPECT_NE(conn.calls[1].sql.find("VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"), std::string::npos);
  // Three values each, the last of them at rowid 41: ids 39 to 41.
  EXPECT_EQ(conn.calls[4].params, (std::vector<Arg>{batch, int64_t{1}, "SN-S", int64_t{5}, int64_t{39}, int64_t{41},
                                                    int64_t{3}, nullptr, nullptr}));
}

TEST_F(CaptureStatements, HeaderOnlyWhenNothingToPair) {
  // An empty list and a single value both pair into nothing, so neither the positions query nor
  // any range statement is sent.
  for (auto y : {std::vector<double>{}, std::vector<double>{3}}) {
    ScriptedConn conn(Dialect::Postgres);
    run(conn, record(false, y), false);
    EXPECT_EQ(conn.texts(), (std::vector<std::string>{"BEGIN", kHeaderPg, "COMMIT"}));
  }
}

// failOn is the leading text of the statement the scripted connection refuses, as the cases use
// it; expectCalls lists every statement sent, including the ROLLBACK.
struct PathCase {
  std::string failOn;
  bool isFirst;
  std::vector<double> dataY;
  std::vector<std::string> expectCalls;
  std::string error;
};

// A failed BEGIN sends no ROLLBACK, while a failed COMMIT is followed by one. Insert failures name
// their table, the positions and range failures are prefixed with "capture_ranges:", and the BEGIN
// and COMMIT failures pass the scripted text through unchanged.
TEST_F(CaptureStatements, EveryFailureRollsBackAndReportsItsText) {
  const std::string ins = "INSERT INTO ";
  const PathCase cases[] = {
      {"BEGIN", true, {}, {"BEGIN"}, "scripted failure"},
      {ins + "capture_points", true, {}, {"BEGIN", kHeaderPg, "ROLLBACK"}, "插入 capture_points 失败: scripted failure"},
      {ins + "data_x1",
       true,
       {},
       {"BEGIN", kHeaderPg, kPositionsPg, kXPg, "ROLLBACK"},
       "插入 data_x1 失败: scripted failure"},
      {ins + "data_y1",
       false,
       {1, 2},
       {"BEGIN", kHeaderPg, kPositionsPg, kY1Pg, "ROLLBACK"},
       "插入 data_y1 失败: scripted failure"},
      {ins + "data_y2",
       false,
       {1, 2},
       {"BEGIN", kHeaderPg, kPositionsPg, kY1Pg, rangePg("data_y1"), kY2Pg, "ROLLBACK"},
       "插入 data_y2 失败: scripted failure"},
      {"SELECT COALESCE", false, {1, 2}, {"BEGIN", kHeaderPg, kPositionsPg, "ROLLBACK"},
       "capture_ranges: scripted failure"},
      {ins + "capture_ranges",
       true,
       {},
       {"BEGIN", kHeaderPg, kPositionsPg, kXPg, rangePg("data_x1"), "ROLLBACK"},
       "capture_ranges: scripted failure"},
      {"COMMIT",
       false,
       {1, 2},
       {"BEGIN", kHeaderPg, kPositionsPg, kY1Pg, rangePg("data_y1"), kY2Pg, rangePg("data_y2"), "COMMIT", "ROLLBACK"},
       "scripted failure"},
  };
  // Each case gets a fresh connection, so the statements recorded before the failure belong only
  // to that case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failOn);
    ScriptedConn conn(Dialect::Postgres);
    conn.failOn = c.failOn;
    try {
      run(conn, record(c.isFirst, c.dataY), c.isFirst);
      ADD_FAILURE() << "no error";
    } catch (const CaptureError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    EXPECT_EQ(conn.texts(), c.expectCalls);
    // Every path, a failed BEGIN included, must leave the connection with no transaction open.
    EXPECT_FALSE(conn.open);
  }
}

// An empty SN and, later, a zero time stamp are both refused before any statement is sent, not
// even BEGIN.
TEST_F(CaptureStatements, ValidationSendsNothing) {
  ScriptedConn conn(Dialect::Postgres);
  Send s = record(true, {1, 2});
  s.SN.clear();
  EXPECT_THROW(run(conn, s, true), CaptureValidationError);
  s.Unixtime1 = 0;
  EXPECT_THROW(run(conn, s, false), CaptureValidationError);
  EXPECT_TRUE(conn.calls.empty());
}

// Eight threads ask at once for the batch of a device not seen before; exactly one new number must
// be drawn, and every thread gets it.
TEST(SnLastBatch, RacingFramesOfNewDeviceShareOneBatch) {
  snLastBatch.clear();
  const int64_t before = batchSeq.load();
  std::vector<int64_t> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = snLastBatch.currentOrNew("SN-RACE"); });
  }
  for (auto& t : threads) t.join();
  for (int64_t b : got) EXPECT_EQ(b, before + 1);
  EXPECT_EQ(batchSeq.load(), before + 1);
  EXPECT_EQ(snLastBatch.find("SN-RACE"), before + 1);
}

// Each call advances the shared counter by one and returns the value after the increment.
TEST(GenerateNewBatch, AdvancesByOneAndReturnsNewValue) {
  const int64_t before = batchSeq.load();
  EXPECT_EQ(generateNewBatch(), before + 1);
  EXPECT_EQ(generateNewBatch(), before + 2);
  EXPECT_EQ(batchSeq.load(), before + 2);
}

}  // namespace
}  // namespace varnodel::storage
