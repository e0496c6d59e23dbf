// The tree levels read by key: every statement they send is explained on a
// database of some size (50,000 header rows, statistics gathered) and must
// reach capture_points through an index, never by reading the table or an
// index whole. On PostgreSQL the plan checked is the generic one that a
// statement prepared once and run again settles on. SQLite always,
// PostgreSQL when VARNODEL_TEST_PG names a server.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <variant>
#include <vector>

#include "query/tree_levels.h"
#include "storage/database.h"
#include "storage/db_init.h"
#include "storage_support.h"

namespace varnodel::query {
namespace {

using storage::Conn;
using storage::Dialect;
using storage::Param;
using storage::Rows;

struct Explained {
  std::string sql;
  std::string plan;
};

// Passes every statement on to `inner`, explaining each query first.
class PlanConn : public Conn {
 public:
  explicit PlanConn(Conn& inner) : Conn(inner.dialect()), inner_(inner) {}
  std::vector<Explained> explained;

  void setCancel(std::shared_ptr<storage::CancelToken> t) override { inner_.setCancel(std::move(t)); }
  bool inTransaction() const override { return inner_.inTransaction(); }
  bool broken() const override { return inner_.broken(); }

 protected:
  void doExec(std::string_view sql, std::span<const Param> params) override { inner_.exec(sql, params); }
  std::unique_ptr<Rows> doQuery(std::string_view sql, std::span<const Param> params) override {
    explained.push_back({std::string(sql), dialect() == Dialect::SQLite ? sqlitePlan(sql, params) : pgPlan(sql, params)});
    return inner_.query(sql, params);
  }
  void doExecScript(std::string_view sql) override { inner_.execScript(sql); }
  void doExecEach(std::string_view sql, size_t perRow, std::span<const Param> params) override {
    inner_.execEach(sql, perRow, params);
  }

 private:
  std::string sqlitePlan(std::string_view sql, std::span<const Param> params) {
    std::string plan;
    auto rows = inner_.query("EXPLAIN QUERY PLAN " + std::string(sql), params);
    while (rows->next()) plan += rows->text(3) + "\n";
    return plan;
  }

  static std::string literal(const Param& p) {
    if (std::holds_alternative<int64_t>(p)) return std::to_string(std::get<int64_t>(p));
    if (std::holds_alternative<std::string_view>(p)) {
      std::string out = "'";
      for (char c : std::get<std::string_view>(p)) out += c == '\'' ? std::string("''") : std::string(1, c);
      return out + "'";
    }
    ADD_FAILURE() << "unexpected argument type";
    return "NULL";
  }

  // The generic plan: what a prepared statement runs after its first few
  // executions, with nothing known of its arguments.
  std::string pgPlan(std::string_view sql, std::span<const Param> params) {
    std::string args;
    for (const Param& p : params) args += (args.empty() ? "" : ", ") + literal(p);
    inner_.exec("SET plan_cache_mode = force_generic_plan");
    inner_.exec("PREPARE vn_plan AS " + std::string(sql));
    std::string plan;
    {
      auto rows = inner_.query("EXPLAIN EXECUTE vn_plan" + (args.empty() ? args : "(" + args + ")"));
      while (rows->next()) plan += rows->text(0) + "\n";
    }
    inner_.exec("DEALLOCATE vn_plan");
    inner_.exec("RESET plan_cache_mode");
    return plan;
  }

  Conn& inner_;
};

// 5 PCs with 4 devices each, 500 batches of 100 frames; device d of PC p is
// "SN<p*4+d>", batch b belongs to device b % 20.
constexpr const char* kSeedSQLite =
    "INSERT INTO capture_points (unixtime1, pc_mac, sn, usb_port_id, idx, chx, num_channels, packagesnum, mtype, "
    "ov_mode, batch_counter) "
    "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 49999) "
    "SELECT 1700000000000 + i * 100, 'PC' || (i / 100 % 20 / 4), 'SN' || (i / 100 % 20), '1-1', i % 100 + 1, '1', "
    "'2', '4', '0', '0', 1000 + i / 100 FROM n";
constexpr const char* kSeedPostgres =
    "INSERT INTO capture_points (unixtime1, pc_mac, sn, usb_port_id, idx, chx, num_channels, packagesnum, mtype, "
    "ov_mode, batch_counter) "
    "SELECT 1700000000000 + i * 100, 'PC' || (i / 100 % 20 / 4), 'SN' || (i / 100 % 20), '1-1', i % 100 + 1, '1', "
    "'2', '4', '0', '0', 1000 + i / 100 FROM generate_series(0, 49999) AS i";

class TreeLevelPlans : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    if (GetParam() == Dialect::Postgres) {
      if (!storage::testing::testPg()) GTEST_SKIP() << "VARNODEL_TEST_PG not set";
      pg_.emplace();
      db_ = storage::Database::openPostgres(pg_->conninfo());
    } else {
      db_ = storage::Database::openSQLite(dir_.file("plans.db").string());
    }
    db_->runSync([](Conn& c) {
      storage::prepareDatabase(c);
      c.exec(c.dialect() == Dialect::SQLite ? kSeedSQLite : kSeedPostgres);
      c.exec("ANALYZE");
    });
  }

  // Runs `read` through a PlanConn and checks every plan it produced.
  template <class F>
  void expectKeyed(const char* what, F read, const std::string& wantIndex) {
    db_->runSync([&](Conn& c) {
      PlanConn pc(c);
      read(pc);
      ASSERT_FALSE(pc.explained.empty()) << what;
      bool named = false;
      for (const auto& e : pc.explained) {
        SCOPED_TRACE(std::string(what) + ":\n" + e.sql + "\n" + e.plan);
        if (e.sql.find("capture_points") == std::string::npos) continue;  // the aliases
        expectNoWholeRead(e.plan);
        if (e.plan.find(wantIndex) != std::string::npos) named = true;
      }
      EXPECT_TRUE(named) << what << " does not use " << wantIndex;
    });
  }

  static long count(const std::string& text, const char* pattern) {
    const std::regex re(pattern);
    return std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator());
  }

  void expectNoWholeRead(const std::string& plan) {
    if (GetParam() == Dialect::SQLite) {
      // "SCAN capture_points ..." reads the table, or one of its indexes, whole.
      EXPECT_FALSE(std::regex_search(plan, std::regex("SCAN capture_points"))) << "whole read";
      EXPECT_TRUE(std::regex_search(plan, std::regex("SEARCH capture_points USING (COVERING )?INDEX")));
    } else {
      EXPECT_EQ(plan.find("Seq Scan"), std::string::npos) << "whole read";
      // Every index scan is bounded by a condition on the index.
      EXPECT_EQ(count(plan, "Index (Only )?Scan( Backward)? using|Bitmap Index Scan on"), count(plan, "Index Cond:"))
          << "an index read whole";
    }
  }

  storage::testing::TempDir dir_;
  std::optional<storage::testing::PgScratchDb> pg_;
  std::shared_ptr<storage::Database> db_;
};

TEST_P(TreeLevelPlans, EveryLevelReadsByKey) {
  expectKeyed("pcs", [](Conn& c) { EXPECT_EQ(treePcs(c).size(), 5u); }, "capture_points_pc_sn");
  expectKeyed("devices", [](Conn& c) { EXPECT_EQ(treeDevices(c, "PC2").size(), 4u); }, "capture_points_pc_sn");
  expectKeyed("batch counts", [](Conn& c) { EXPECT_EQ(treeDevices(c, "PC2").at(0).BatchCount, 25); },
              "capture_points_sn_batch");
  expectKeyed("batches", [](Conn& c) { EXPECT_EQ(treeBatches(c, "SN9", std::nullopt, 50).Batches.size(), 25u); },
              "capture_points_sn_batch");
  expectKeyed("batches before", [](Conn& c) {
    auto page = treeBatches(c, "SN9", 1209, 3);
    ASSERT_EQ(page.Batches.size(), 3u);
    EXPECT_EQ(page.Batches[0].BatchCounter, 1189);
    EXPECT_EQ(page.Batches[0].FrameCount, 100);
  }, "capture_points_sn_batch");
  expectKeyed("frames", [](Conn& c) { EXPECT_EQ(treeFrames(c, 1209, "SN9", std::nullopt, 50).Frames.size(), 50u); },
              "capture_points_");
  expectKeyed("frames after", [](Conn& c) {
    auto page = treeFrames(c, 1209, "SN9", FrameCursor{60, 1700002095900}, 50);
    ASSERT_EQ(page.Frames.size(), 40u);
    EXPECT_EQ(page.Frames[0].Idx, 61);
  }, "capture_points_");
}

INSTANTIATE_TEST_SUITE_P(Dialects, TreeLevelPlans, ::testing::Values(Dialect::SQLite, Dialect::Postgres),
                         [](const auto& info) { return info.param == Dialect::SQLite ? "SQLite" : "Postgres"; });

TEST(FrameCursorText, Forms) {
  EXPECT_EQ(parseFrameCursor("5")->idx, 5);
  EXPECT_FALSE(parseFrameCursor("5")->unixtime1);
  EXPECT_EQ(parseFrameCursor("-5|+7")->unixtime1, 7);
  for (const char* bad : {"", "|", "5|", "|7", "5|7|9", "a", "5 |7", "99999999999999999999"})
    EXPECT_FALSE(parseFrameCursor(bad)) << bad;
}

}  // namespace
}  // namespace varnodel::query
