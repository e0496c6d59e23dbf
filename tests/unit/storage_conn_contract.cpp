// What every connection promises, whatever its dialect: one suite run on
// SQLite and on the PostgreSQL test server (VARNODEL_TEST_PG).
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage/database.h"
#include "storage/schema.h"
#include "storage_support.h"

namespace varnodel::storage {
namespace {

using testing::PgScratchDb;
using testing::testPg;

// Runs every test once per dialect. A SQLite run opens its own database from an empty path in
// SetUp. PostgreSQL runs share one scratch database and pool, made at the first PostgreSQL test
// and kept until the suite ends.
class ConnContract : public ::testing::TestWithParam<Dialect> {
 protected:
  // The shared pool is released before the scratch database object is deleted, so no pooled
  // connection still holds the database when it goes.
  static void TearDownTestSuite() {
    pg_.reset();
    delete scratch_;
    scratch_ = nullptr;
  }
  void SetUp() override {
    if (GetParam() == Dialect::SQLite) {
      db_ = Database::openSQLite("");
      return;
    }
    if (!testPg()) GTEST_SKIP() << "VARNODEL_TEST_PG is not set";
    // The database is made on first use, so a run without VARNODEL_TEST_PG never touches the
    // server; later PostgreSQL tests reuse the same one.
    if (!scratch_) {
      scratch_ = new PgScratchDb();
      pg_ = Database::openPostgres(scratch_->conninfo());
    }
    db_ = pg_;
    // Tests share the PostgreSQL database, so dropping and recreating the public schema clears any
    // tables an earlier test left behind.
    db_->runSync([](Conn& c) { c.execScript("DROP SCHEMA public CASCADE; CREATE SCHEMA public;"); });
  }

  template <class F>
  auto sync(F fn) {
    return db_->runSync(fn);
  }
  int64_t count(const std::string& table) {
    // The table name is pasted into the SQL, so only fixed test names belong here.
    return sync([&](Conn& c) { return c.queryRow("SELECT count(*) FROM " + table, {}, [](Rows& r) { return r.int64(0); }); });
  }

  std::shared_ptr<Database> db_;
  static inline PgScratchDb* scratch_ = nullptr;
  static inline std::shared_ptr<Database> pg_;
};

TEST_P(ConnContract, QueryRowTellsNoRowFromOtherErrors) {
  const bool pg = GetParam() == Dialect::Postgres;
  sync([pg](Conn& c) {
    c.exec("CREATE TABLE e (v BIGINT)");
    try {
      // rebindQuery writes the marker each dialect expects. The table is empty, so this must throw
      // NoRowsError with the fixed text.
      c.queryRow(c.rebindQuery("SELECT v FROM e WHERE v = ?"), {int64_t{1}}, [](Rows& r) { return r.int64(0); });
      FAIL() << "no NoRowsError";
    } catch (const NoRowsError& e) {
      EXPECT_STREQ(e.what(), "sql: no rows in result set");
    }
    try {
      // A missing table must be a DbError that is not NoRowsError. NoRowsError is caught first so
      // that, should it be a kind of DbError, the mix-up still fails the test.
      c.queryRow("SELECT v FROM nosuch", {}, [](Rows& r) { return r.int64(0); });
      FAIL() << "no error";
    } catch (const NoRowsError&) {
      FAIL() << "a missing table reported as no row";
    } catch (const DbError& e) {
      if (pg) {
        EXPECT_STREQ(e.what(), "ERROR: relation \"nosuch\" does not exist (SQLSTATE 42P01)");
        EXPECT_EQ(e.sqlState(), "42P01");
      } else {
        EXPECT_STREQ(e.what(), "no such table: nosuch");
      }
    }
    c.exec("INSERT INTO e VALUES (5), (6)");
    // With rows 5 and 6, queryRow returns the first row in order, 5, and ignores the rest.
    EXPECT_EQ(c.queryRow("SELECT v FROM e ORDER BY v", {}, [](Rows& r) { return r.int64(0); }), 5);
  });
}

TEST_P(ConnContract, TransactionRollsBackUnlessCommitted) {
  sync([](Conn& c) {
    // rebindQuery only rewrites text, so it can run before the table exists.
    const std::string insert = c.rebindQuery("INSERT INTO t VALUES (?)");
    c.exec("CREATE TABLE t (v BIGINT)");
    {
      Transaction tx(c);
      c.exec(insert, {int64_t{1}});
    }
    // An exception leaving the scope also rolls back, so value 2 is gone.
    try {
      Transaction tx(c);
      c.exec(insert, {int64_t{2}});
      throw std::runtime_error("leave early");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(c.inTransaction());
    {
      Transaction tx(c);
      c.exec(insert, {int64_t{3}});
      EXPECT_TRUE(c.inTransaction());
      tx.commit();
      // Once committed, a second commit or a rollback is a DbError, and the destructor does not
      // undo the commit.
      EXPECT_THROW(tx.commit(), DbError);
      EXPECT_THROW(tx.rollback(), DbError);
    }
    EXPECT_FALSE(c.inTransaction());
  });
  // Only the committed 3 survives: one row, with value 3.
  EXPECT_EQ(count("t"), 1);
  EXPECT_EQ(sync([](Conn& c) { return c.queryRow("SELECT v FROM t", {}, [](Rows& r) { return r.int64(0); }); }), 3);
}

// A list after numbered markers binds in order, on SQLite too, where the
// list's markers are bare; a list of tens of thousands is fine.
TEST_P(ConnContract, ParamListBindsAfterFixedMarkers) {
  sync([](Conn& c) {
    c.exec("CREATE TABLE p (k BIGINT, v TEXT)");
    c.exec("INSERT INTO p VALUES (1, 'a'), (1, 'b'), (2, 'b'), (1, 'c')");
    std::vector<Param> args{int64_t{1}, std::string_view("b"), std::string_view("c"), std::string_view("z")};
    // $1 takes 1, and paramList(dialect, 2, 3) makes the three markers after it, bound to b, c and
    // z. The rows with k 1 and v in that set are (1,'b') and (1,'c'), so the count is 2.
    const std::string sql = "SELECT count(*) FROM p WHERE k = $1 AND v IN (" + paramList(c.dialect(), 2, 3) + ")";
    EXPECT_EQ(c.queryRow(sql, args, [](Rows& r) { return r.int64(0); }), 2);

    std::vector<Param> many;
    // Keys 0 to 29999 cover both 1 and 2, so all four rows match.
    for (int64_t i = 0; i < 30000; ++i) many.emplace_back(i);
    EXPECT_EQ(c.queryRow("SELECT count(*) FROM p WHERE k IN (" + paramList(c.dialect(), 1, many.size()) + ")", many,
                         [](Rows& r) { return r.int64(0); }),
              4);
  });
}

// The schema is created when missing and otherwise left as it is: rows stay,
// and a table that exists with other columns is neither checked nor changed.
TEST_P(ConnContract, SchemaIsCreatedOnceAndLeftAlone) {
  const bool pg = GetParam() == Dialect::Postgres;
  auto create = [pg](Conn& c) { pg ? createTablesPostgres(c) : createTablesSQLite(c); };
  auto tables = [&] {
    return sync([pg](Conn& c) {
      std::vector<std::string> got;
      auto r = c.query(pg ? "SELECT table_name FROM information_schema.tables WHERE table_schema = 'public' ORDER BY 1"
                          : "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
      while (r->next()) got.push_back(r->text(0));
      return got;
    });
  };
  std::vector<std::string> want{"capture_points", "data_x1", "data_y1", "data_y2", "device_aliases"};
  // SQLite adds its own sqlite_sequence table next to the created ones.
  if (!pg) want.push_back("sqlite_sequence");
  sync(create);
  EXPECT_EQ(tables(), want);
  sync([&](Conn& c) {
    c.exec(c.rebindQuery("INSERT INTO capture_points (sn, batch_counter) VALUES (?, ?)"),
           {std::string_view("SN1"), int64_t{5}});
    c.exec(c.rebindQuery("INSERT INTO device_aliases (device_type, device_id, alias) VALUES (?, ?, ?)"),
           {std::string_view("pc"), std::string_view("A"), std::string_view("lab")});
    // Running create again on filled tables keeps their rows and adds no tables.
    create(c);
  });
  EXPECT_EQ(tables(), want);
  EXPECT_EQ(count("capture_points"), 1);
  EXPECT_EQ(count("device_aliases"), 1);
  sync([&](Conn& c) {
    // data_x1 is replaced by a table of another shape. create leaves it that way, and the insert
    // fails because batch_counter does not exist.
    c.execScript("DROP TABLE data_x1; CREATE TABLE data_x1 (other TEXT);");
    create(c);
    EXPECT_THROW(c.exec("INSERT INTO data_x1 (batch_counter) VALUES (1)"), DbError);
  });
}

INSTANTIATE_TEST_SUITE_P(Dialects, ConnContract, ::testing::Values(Dialect::SQLite, Dialect::Postgres),
                         [](const ::testing::TestParamInfo<Dialect>& info) {
                           // Names the instances by dialect, so test names end in SQLite or
                           // Postgres.
                           return info.param == Dialect::SQLite ? "SQLite" : "Postgres";
                         });

}  // namespace
}  // namespace varnodel::storage
