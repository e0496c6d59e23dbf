// The statements the capture writer sends, seen through a scripted
// connection: their texts, their arguments, one batch of rows per table,
// and a rollback on every path that does not commit.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <thread>
#include <variant>
#include <vector>

#include "core/process_state.h"
#include "storage/capture_writer.h"
#include "storage/database.h"

namespace varnodel::storage {
namespace {

// A recorded argument; texts are copied, the caller's record is gone by the
// time the test looks.
using Arg = std::variant<std::nullptr_t, int64_t, double, std::string>;

// Records every call; fails the first call whose text starts with `failOn`.
class ScriptedConn : public Conn {
 public:
  explicit ScriptedConn(Dialect d) : Conn(d) {}

  struct Call {
    std::string sql;
    size_t perRow = 0;  // 0 for a single statement
    std::vector<Arg> params;
  };
  std::vector<Call> calls;
  std::string failOn;
  bool open = false;

  void setCancel(std::shared_ptr<CancelToken>) override {}
  bool inTransaction() const override { return open; }
  bool broken() const override { return false; }

  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.sql);
    return out;
  }

 protected:
  void doExec(std::string_view sql, std::span<const Param> params) override {
    record(sql, 0, params);
    if (sql == "BEGIN") open = true;
    if (sql == "ROLLBACK") open = false;
    if (sql == "COMMIT") open = false;
  }
  std::unique_ptr<Rows> doQuery(std::string_view, std::span<const Param>) override {
    throw DbError("queries are not expected");
  }
  void doExecScript(std::string_view) override { throw DbError("scripts are not expected"); }
  void doExecEach(std::string_view sql, size_t perRow, std::span<const Param> params) override {
    record(sql, perRow, params);
  }

 private:
  void record(std::string_view sql, size_t perRow, std::span<const Param> params) {
    Call call{std::string(sql), perRow, {}};
    for (const Param& p : params) {
      call.params.push_back(std::visit(
          [](auto v) -> Arg {
            if constexpr (std::is_same_v<decltype(v), std::string_view>) {
              return std::string(v);
            } else {
              return v;
            }
          },
          p));
    }
    calls.push_back(std::move(call));
    if (!failOn.empty() && sql.substr(0, failOn.size()) == failOn) {
      failOn.clear();
      throw DbError("scripted failure");
    }
  }
};

const std::string kHeaderPg =
    "INSERT INTO capture_points ( unixtime1, pc_mac, sn, usb_port_id, idx, chx, num_channels, packagesnum, "
    "mtype, ov_mode, batch_counter ) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)";
const std::string kXPg = "INSERT INTO data_x1 (batch_counter, sn, data_value) VALUES ($1, $2, $3)";
const std::string kY1Pg = "INSERT INTO data_y1 (batch_counter, sn, idx, data_value) VALUES ($1, $2, $3, $4)";
const std::string kY2Pg = "INSERT INTO data_y2 (batch_counter, sn, idx, data_value) VALUES ($1, $2, $3, $4)";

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
  void SetUp() override { snLastBatch.clear(); }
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
  ASSERT_EQ(conn.texts(), (std::vector<std::string>{"BEGIN", kHeaderPg, kXPg, "COMMIT"}));

  const auto& header = conn.calls[1].params;
  const std::vector<Arg> wantHeader{int64_t{17}, "pc", "SN-S", "u", int64_t{5}, "1", "n", "p", "m", "o", batch};
  EXPECT_EQ(header, wantHeader);

  const auto& x = conn.calls[2];
  EXPECT_EQ(x.perRow, 3u);
  const std::vector<Arg> wantX{batch, "SN-S", 0.5, batch, "SN-S", 0.0, batch, "SN-S", 2.5};
  EXPECT_EQ(x.params, wantX);
}

TEST_F(CaptureStatements, DataFrameSendsOneBatchPerYTable) {
  ScriptedConn conn(Dialect::Postgres);
  run(conn, record(true, {1, 2, 3, 4, 5}), false);  // DataX ignored on a data frame
  const int64_t batch = batchSeq.load();
  ASSERT_EQ(conn.texts(), (std::vector<std::string>{"BEGIN", kHeaderPg, kY1Pg, kY2Pg, "COMMIT"}));
  EXPECT_EQ(conn.calls[2].perRow, 4u);
  EXPECT_EQ(conn.calls[2].params,
            (std::vector<Arg>{batch, "SN-S", int64_t{5}, 1.0, batch, "SN-S", int64_t{5}, 3.0}));
  EXPECT_EQ(conn.calls[3].params,
            (std::vector<Arg>{batch, "SN-S", int64_t{5}, 2.0, batch, "SN-S", int64_t{5}, 4.0}));
}

TEST_F(CaptureStatements, SqliteKeepsQuestionMarks) {
  ScriptedConn conn(Dialect::SQLite);
  run(conn, record(false, {1, 2}), false);
  ASSERT_EQ(conn.calls.size(), 5u);
  EXPECT_EQ(conn.calls[3].sql, "INSERT INTO data_y2 (batch_counter, sn, idx, data_value) VALUES (?, ?, ?, ?)");
  EXPECT_NE(conn.calls[1].sql.find("VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"), std::string::npos);
}

TEST_F(CaptureStatements, HeaderOnlyWhenNothingToPair) {
  for (auto y : {std::vector<double>{}, std::vector<double>{3}}) {
    ScriptedConn conn(Dialect::Postgres);
    run(conn, record(false, y), false);
    EXPECT_EQ(conn.texts(), (std::vector<std::string>{"BEGIN", kHeaderPg, "COMMIT"}));
  }
}

struct PathCase {
  std::string failOn;
  bool isFirst;
  std::vector<double> dataY;
  std::vector<std::string> expectCalls;
  std::string error;
};

TEST_F(CaptureStatements, EveryFailureRollsBackAndReportsItsText) {
  const std::string ins = "INSERT INTO ";
  const PathCase cases[] = {
      {"BEGIN", true, {}, {"BEGIN"}, "scripted failure"},
      {ins + "capture_points", true, {}, {"BEGIN", kHeaderPg, "ROLLBACK"}, "插入 capture_points 失败: scripted failure"},
      {ins + "data_x1", true, {}, {"BEGIN", kHeaderPg, kXPg, "ROLLBACK"}, "插入 data_x1 失败: scripted failure"},
      {ins + "data_y1", false, {1, 2}, {"BEGIN", kHeaderPg, kY1Pg, "ROLLBACK"}, "插入 data_y1 失败: scripted failure"},
      {ins + "data_y2",
       false,
       {1, 2},
       {"BEGIN", kHeaderPg, kY1Pg, kY2Pg, "ROLLBACK"},
       "插入 data_y2 失败: scripted failure"},
      {"COMMIT", false, {1, 2}, {"BEGIN", kHeaderPg, kY1Pg, kY2Pg, "COMMIT", "ROLLBACK"}, "scripted failure"},
  };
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
    EXPECT_FALSE(conn.open);
  }
}

TEST_F(CaptureStatements, ValidationSendsNothing) {
  ScriptedConn conn(Dialect::Postgres);
  Send s = record(true, {1, 2});
  s.SN.clear();
  EXPECT_THROW(run(conn, s, true), CaptureValidationError);
  s.Unixtime1 = 0;
  EXPECT_THROW(run(conn, s, false), CaptureValidationError);
  EXPECT_TRUE(conn.calls.empty());
}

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

TEST(GenerateNewBatch, AdvancesByOneAndReturnsNewValue) {
  const int64_t before = batchSeq.load();
  EXPECT_EQ(generateNewBatch(), before + 1);
  EXPECT_EQ(generateNewBatch(), before + 2);
  EXPECT_EQ(batchSeq.load(), before + 2);
}

}  // namespace
}  // namespace varnodel::storage
