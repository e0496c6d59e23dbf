// The PostgreSQL side of the database layer against the real test server
// (VARNODEL_TEST_PG), each suite in a scratch database of its own.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <regex>
#include <thread>

#include "core/config.h"
#include "storage/database.h"
#include "storage/db_init.h"
#include "storage/schema.h"
#include "storage_support.h"

namespace varnodel::storage {
namespace {

using namespace std::string_view_literals;
using testing::PgScratchDb;
using testing::testPg;

// One scratch database and pool serve the suite, and the database is emptied before each test by
// dropping the public schema.
class PgTest : public ::testing::Test {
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
    // Dropping public with CASCADE removes whatever the previous test created.
    db_->runSync([](Conn& c) { c.execScript("DROP SCHEMA public CASCADE; CREATE SCHEMA public;"); });
  }

  template <class F>
  auto sync(F fn) {
    return db_->runSync(fn);
  }
  int64_t count(const std::string& table) {
    return sync([&](Conn& c) { return c.queryRow("SELECT count(*) FROM " + table, {}, [](Rows& r) { return r.int64(0); }); });
  }

  static inline PgScratchDb* scratch_ = nullptr;
  static inline std::shared_ptr<Database> db_;
};

TEST_F(PgTest, RebindsAndBindsNumberedPlaceholders) {
  EXPECT_EQ(db_->dialect(), Dialect::Postgres);
  // Each ? becomes the next numbered marker, counting from 1 in order.
  EXPECT_EQ(db_->rebindQuery("a = ? AND b = ? OR c = ?"), "a = $1 AND b = $2 OR c = $3");
  sync([](Conn& c) {
    EXPECT_EQ(c.rebindQuery("VALUES (?, ?)"), "VALUES ($1, $2)");
    EXPECT_EQ(c.queryRow(c.rebindQuery("SELECT ?::text || '-' || ?::text"), {"a"sv, "b"sv},
                         [](Rows& r) { return r.text(0); }),
              "a-b");
    // Numbered markers pass through unchanged and bind by number: $2 is b, so the result is b-a.
    EXPECT_EQ(c.queryRow("SELECT $2::text || '-' || $1::text", {"a"sv, "b"sv}, [](Rows& r) { return r.text(0); }),
              "b-a");
  });
}

TEST_F(PgTest, ValuesRoundTripExactly) {
  // These values could be rounded or lost in text form: the smallest subnormal 5e-324, the largest
  // double, a sign on zero, and both infinities.
  const double doubles[] = {0.1,
                            -0.0,
                            1e-300,
                            5e-324,
                            std::numeric_limits<double>::max(),
                            123456789.125,
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity()};
  sync([&](Conn& c) {
    c.exec("CREATE TABLE r (i BIGINT, f DOUBLE PRECISION, s TEXT, n INTEGER)");
    for (double d : doubles) {
      SCOPED_TRACE(d);
      // Equality is exact, so any rounding on the way to the server and back fails here.
      EXPECT_EQ(c.queryRow("SELECT $1::float8", {d}, [](Rows& r) { return r.float64(0); }), d);
    }
    // NaN never equals itself, so it is checked with isnan, both when sent as a parameter and when
    // made by the server.
    EXPECT_TRUE(std::isnan(c.queryRow("SELECT $1::float8", {std::nan("")}, [](Rows& r) { return r.float64(0); })));
    EXPECT_TRUE(std::isnan(c.queryRow("SELECT 'NaN'::float8", {}, [](Rows& r) { return r.float64(0); })));
    // -0.0 equals 0.0 under EXPECT_EQ, so signbit checks that the sign survived.
    EXPECT_TRUE(std::signbit(c.queryRow("SELECT $1::float8", {-0.0}, [](Rows& r) { return r.float64(0); })));
    // Covers the extreme BIGINT values and UTF-8 text; nullptr binds SQL NULL.
    c.exec("INSERT INTO r VALUES ($1, $2, $3, $4)", {INT64_MIN, 2.5, "héllo, 世界"sv, nullptr});
    // An empty string_view is stored as empty text, not as NULL, as the isNull check below
    // confirms.
    c.exec("INSERT INTO r VALUES ($1, $2, $3, $4)", {INT64_MAX, nullptr, std::string_view(), int64_t{7}});
    auto rows = c.query("SELECT i, f, s, n FROM r ORDER BY i");
    ASSERT_TRUE(rows->next());
    EXPECT_EQ(rows->int64(0), INT64_MIN);
    EXPECT_EQ(rows->float64(1), 2.5);
    EXPECT_EQ(rows->text(2), "héllo, 世界");
    EXPECT_TRUE(rows->isNull(3));
    ASSERT_TRUE(rows->next());
    EXPECT_EQ(rows->int64(0), INT64_MAX);
    EXPECT_FALSE(rows->isNull(2));
    EXPECT_EQ(rows->text(2), "");
    EXPECT_EQ(rows->int64(3), 7);
    EXPECT_FALSE(rows->next());
    // A NUL byte cannot be stored in text; it is refused, not cut off.
    EXPECT_THROW(c.exec("INSERT INTO r (s) VALUES ($1)", {std::string_view("a\0b", 3)}), DbError);
  });
  // Only the two good rows are there; the refused NUL insert added none.
  EXPECT_EQ(count("r"), 2);
}

TEST_F(PgTest, NullReadsAreErrorsUnlessNullable) {
  sync([](Conn& c) {
    auto rows = c.query("SELECT NULL::bigint AS a, NULL::float8 AS b, NULL::text AS c, 1.5::float8 AS d");
    ASSERT_TRUE(rows->next());
    // Each plain read of a NULL must throw DbError with this exact text, naming the column's index
    // and name.
    const std::pair<std::function<void()>, const char*> reads[] = {
        {[&] { rows->int64(0); }, "sql: Scan error on column index 0, name \"a\": converting NULL to int64 is unsupported"},
        {[&] { rows->float64(1); }, "sql: Scan error on column index 1, name \"b\": converting NULL to float64 is unsupported"},
        {[&] { rows->text(2); }, "sql: Scan error on column index 2, name \"c\": converting NULL to string is unsupported"},
    };
    for (const auto& [read, text] : reads) {
      try {
        read();
        ADD_FAILURE() << "NULL read without error";
      } catch (const DbError& e) {
        EXPECT_STREQ(e.what(), text);
      }
    }
    // The nullable readers give nullopt for NULL and the value otherwise.
    EXPECT_EQ(rows->nullableFloat64(1), std::nullopt);
    EXPECT_EQ(rows->nullableFloat64(3), 1.5);
    EXPECT_EQ(rows->nullableText(2), std::nullopt);
  });
}

// Beyond the common contract (storage_conn_contract.cpp): a failed statement
// aborts the whole transaction.
TEST_F(PgTest, AFailedStatementAbortsTheTransaction) {
  sync([](Conn& c) {
    c.exec("CREATE TABLE t (v BIGINT UNIQUE)");
    {
      Transaction tx(c);
      c.exec("INSERT INTO t VALUES ($1)", {int64_t{2}});
      // The duplicate breaks UNIQUE, so this insert fails.
      EXPECT_THROW(c.exec("INSERT INTO t VALUES ($1)", {int64_t{2}}), DbError);
      // The failed statement aborted the transaction; later ones fail too.
      EXPECT_THROW(c.exec("INSERT INTO t VALUES ($1)", {int64_t{3}}), DbError);
    }
    // The Transaction destructor ends the aborted transaction, so none is left open.
    EXPECT_FALSE(c.inTransaction());
  });
  // Even the first insert, made before the failure, is gone.
  EXPECT_EQ(count("t"), 0);
}

TEST_F(PgTest, ExecEachPipelinesRowsInOrder) {
  constexpr int64_t kRows = 4096;
  sync([&](Conn& c) {
    c.exec("CREATE TABLE x (id SERIAL PRIMARY KEY, batch_counter BIGINT, sn TEXT, data_value DOUBLE PRECISION)");
    std::string sn = "SN-0001";
    std::vector<Param> params;
    // Parameters are flat, three per row: 4096 rows make 12288 values, which execEach takes three
    // at a time.
    for (int64_t i = 0; i < kRows; ++i) params.insert(params.end(), {int64_t{77}, std::string_view(sn), i * 0.5});
    Transaction tx(c);
    c.execEach(c.rebindQuery("INSERT INTO x (batch_counter, sn, data_value) VALUES (?, ?, ?)"), 3, params);
    tx.commit();
    // SERIAL ids follow insert order, so reading by id checks that the rows arrived in the order
    // given. i * 0.5 is exact in binary, so the equality holds.
    auto rows = c.query("SELECT batch_counter, sn, data_value FROM x ORDER BY id");
    int64_t i = 0;
    while (rows->next()) {
      ASSERT_EQ(rows->int64(0), 77);
      ASSERT_EQ(rows->text(1), sn);
      ASSERT_EQ(rows->float64(2), i * 0.5);
      ++i;
    }
    EXPECT_EQ(i, kRows);
  });
}

TEST_F(PgTest, ExecEachStopsAtTheFirstFailureAndLeavesTheConnectionUsable) {
  sync([](Conn& c) {
    c.exec("CREATE TABLE y (v BIGINT CHECK (v <> 3))");
    std::vector<Param> params;
    // Values 1 to 5; the CHECK constraint refuses 3.
    for (int64_t v = 1; v <= 5; ++v) params.push_back(v);
    {
      Transaction tx(c);
      try {
        c.execEach("INSERT INTO y VALUES ($1)", 1, params);
        ADD_FAILURE() << "check constraint ignored";
      } catch (const DbError& e) {
        // The error reported is row 3's check violation.
        EXPECT_EQ(e.sqlState(), "23514") << e.what();
        EXPECT_STREQ(e.what(),
                     "ERROR: new row for relation \"y\" violates check constraint \"y_v_check\" (SQLSTATE 23514)");
      }
    }
    // The transaction is rolled back, taking rows 1 and 2 with it, so the count is 0.
    EXPECT_FALSE(c.inTransaction());
    EXPECT_EQ(c.queryRow("SELECT count(*) FROM y", {}, [](Rows& r) { return r.int64(0); }), 0);
    // Same statement again, now without the bad row, on the same connection.
    std::vector<Param> good{int64_t{1}, int64_t{2}, int64_t{4}};
    c.execEach("INSERT INTO y VALUES ($1)", 1, good);
    // 1 + 2 + 4 = 7, so all three rows went in.
    EXPECT_EQ(c.queryRow("SELECT sum(v) FROM y", {}, [](Rows& r) { return r.int64(0); }), 7);
    // A refused value stops the call before anything is sent.
    std::vector<Param> nul{int64_t{9}, std::string_view("\0", 1)};
    // The count stays 3: not even the valid 9 placed before the NUL value was inserted.
    EXPECT_THROW(c.execEach("INSERT INTO y VALUES ($1::bigint)", 1, nul), DbError);
    EXPECT_EQ(c.queryRow("SELECT count(*) FROM y", {}, [](Rows& r) { return r.int64(0); }), 3);
  });
}

TEST_F(PgTest, ExecScriptRunsAllOrNothingOutsideATransaction) {
  sync([](Conn& c) {
    c.exec("CREATE TABLE s (v BIGINT)");
    // The second statement fails, so the script's first insert is undone as well.
    EXPECT_THROW(c.execScript("INSERT INTO s VALUES (1); INSERT INTO nosuch VALUES (2); INSERT INTO s VALUES (3);"),
                 DbError);
    c.execScript("INSERT INTO s VALUES (1); INSERT INTO s VALUES (2);");
  });
  // Only the second script's two rows are kept.
  EXPECT_EQ(count("s"), 2);
}

struct CancelCase {
  const char* name;
  bool byDeadline;
  const char* reason;
};

TEST_F(PgTest, CancelTokenEndsAStatementInTheServer) {
  const CancelCase cases[] = {
      {"deadline", true, "context deadline exceeded"},
      {"cancel from another thread", false, "context canceled"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A 200 ms deadline, or a cancel from another thread after 200 ms, must end a 60-second server
    // sleep long before it would finish.
    auto token = k.byDeadline ? std::make_shared<CancelToken>(std::chrono::milliseconds(200))
                              : std::make_shared<CancelToken>();
    std::thread canceller;
    if (!k.byDeadline) {
      canceller = std::thread([token] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        token->cancel();
      });
    }
    try {
      sync([&](Conn& c) {
        // The token is set on the connection before the statement runs.
        c.setCancel(token);
        c.exec("SELECT pg_sleep(60)");
      });
      ADD_FAILURE() << "sleep was not cancelled";
    } catch (const CancelledError& e) {
      // The reason text tells a deadline apart from an explicit cancel.
      EXPECT_STREQ(e.what(), k.reason);
    }
    if (canceller.joinable()) canceller.join();
    // The pool still hands out a working connection after the cancel.
    EXPECT_EQ(sync([](Conn& c) { return c.queryRow("SELECT 5", {}, [](Rows& r) { return r.int64(0); }); }), 5);
  }
}

TEST_F(PgTest, PoolRunsTenJobsAtOnceAndKeepsFiveIdle) {
  EXPECT_EQ(db_->maxOpen(), 10u);
  EXPECT_EQ(db_->maxIdle(), 5u);
  // running counts the jobs inside runSync at any moment; most keeps the highest value seen.
  std::atomic<int> running{0}, most{0};
  std::vector<std::thread> callers;
  // Fourteen callers share ten connections, so four must wait and at most ten run at once.
  for (int i = 0; i < 14; ++i) {
    callers.emplace_back([&] {
      db_->runSync([&](Conn& c) {
        int now = ++running;
        int seen = most.load();
        // Raises most to now unless another thread already set it higher. A failed
        // compare_exchange_weak reloads seen, and the loop ends once seen is at least now.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // Holds the connection for half a second so the callers overlap.
        c.exec("SELECT pg_sleep(0.5)");
        --running;
      });
    });
  }
  for (auto& t : callers) t.join();
  // Ten jobs ran together. After all of them return, five connections stay idle and the other five
  // have been closed.
  EXPECT_EQ(most.load(), 10);
  EXPECT_EQ(db_->idleConnections(), 5u);
  EXPECT_EQ(db_->openConnections(), 5u);
  // The server sees the closed sessions go a moment after they are closed.
  int64_t sessions = 0;
  // Polls up to 100 times, 50 ms apart, for about five seconds in all. The query runs on one of
  // the five pooled connections, so it counts its own session.
  for (int i = 0; i < 100; ++i) {
    sessions = sync([&](Conn& c) {
      return c.queryRow("SELECT count(*) FROM pg_stat_activity WHERE datname = $1",
                        {std::string_view(scratch_->name())}, [](Rows& r) { return r.int64(0); });
    });
    if (sessions == 5) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(sessions, 5);
}

TEST_F(PgTest, BrokenConnectionIsDroppedNotReused) {
  size_t before = db_->openConnections();
  // The connection kills its own server session. The statement fails, and the pool drops that
  // connection instead of returning it.
  EXPECT_THROW(sync([](Conn& c) { c.exec("SELECT pg_terminate_backend(pg_backend_pid())"); }), DbError);
  EXPECT_EQ(db_->openConnections(), before - 1);
  // The next job gets a working connection.
  EXPECT_EQ(sync([](Conn& c) { return c.queryRow("SELECT 6", {}, [](Rows& r) { return r.int64(0); }); }), 6);
}

// The server process id identifies a session, so a changed pid means a new connection.
int64_t backendPid(Conn& c) { return c.queryRow("SELECT pg_backend_pid()", {}, [](Rows& r) { return r.int64(0); }); }

// Ends the session of backend `pid` from a connection of its own, as an
// administrator or a restart would, and waits until the server has let it go.
void endSession(int64_t pid) {
  // Uses a libpq connection outside any pool, so ending a pooled session does not depend on the
  // pool itself.
  PGconn* admin = PQconnectdb(testPg());
  const std::string text = std::to_string(pid);
  const char* params[] = {text.c_str()};
  // The second argument makes the server wait up to 5000 ms for the session to be gone before
  // answering true.
  PGresult* res = PQexecParams(admin, "SELECT pg_terminate_backend($1::int, 5000)", 1, nullptr, params, nullptr,
                               nullptr, 0);
  // Only a returned row reading t counts as success; an error or false throws.
  const bool ended = PQresultStatus(res) == PGRES_TUPLES_OK && std::string(PQgetvalue(res, 0, 0)) == "t";
  PQclear(res);
  PQfinish(admin);
  if (!ended) throw std::runtime_error("session " + text + " was not ended");
}

TEST_F(PgTest, IdleConnectionEndedByTheServerIsReplacedBeforeUse) {
  // This pool is the test's own, so its one connection is the one ended.
  auto pool = Database::openPostgres(scratch_->conninfo());
  const int64_t first = pool->runSync(backendPid);
  endSession(first);
  int64_t second = 0;
  // The pool notices the ended session when the connection is taken and opens a new one. The job
  // succeeds with a different pid, and one connection is open.
  EXPECT_NO_THROW(second = pool->runSync(backendPid));
  EXPECT_NE(second, first);
  EXPECT_EQ(pool->openConnections(), 1u);
}

TEST_F(PgTest, TransactionBegunOnABrokenConnectionReconnectsOnce) {
  sync([](Conn& c) { c.exec("CREATE TABLE t (v BIGINT)"); });
  auto pool = Database::openPostgres(scratch_->conninfo());
  pool->runSync([](Conn& c) {
    const int64_t first = backendPid(c);
    endSession(first);  // after the pool's check: BEGIN is the first to meet it
    Transaction tx(c);
    c.exec("INSERT INTO t VALUES ($1)", {int64_t{7}});
    tx.commit();
    // BEGIN met the dead session, reconnected once and ran on a new session, so the pid differs.
    EXPECT_NE(backendPid(c), first);
  });
  // The committed row is read through the suite's own pool.
  EXPECT_EQ(count("t"), 1);
}

TEST_F(PgTest, ConnectionLostInsideATransactionIsNeverRetried) {
  sync([](Conn& c) { c.exec("CREATE TABLE t (v BIGINT)"); });
  auto pool = Database::openPostgres(scratch_->conninfo());
  // The session ends after the first insert inside the transaction. The second insert fails, and
  // the job ends with DbError rather than being retried.
  EXPECT_THROW(pool->runSync([](Conn& c) {
    Transaction tx(c);
    c.exec("INSERT INTO t VALUES (1)");
    endSession(backendPid(c));
    c.exec("INSERT INTO t VALUES (2)");
    tx.commit();
  }),
               DbError);
  // Nothing from the transaction was committed.
  EXPECT_EQ(count("t"), 0);
  // The pool recovers for the next job.
  EXPECT_NO_THROW(pool->runSync(backendPid));
}

TEST(PgReconnect, AFailedReconnectIsTheCallersError) {
  if (!testPg()) GTEST_SKIP() << "VARNODEL_TEST_PG is not set";
  // A scratch database that the test drops from under the pool.
  PgScratchDb gone;
  auto pool = Database::openPostgres(gone.conninfo());
  // WITH (FORCE) ends the sessions still connected, including the pool's.
  auto dropIt = [&] { testing::adminExec(testPg(), "DROP DATABASE " + gone.name() + " WITH (FORCE)"); };
  // Found closed when taken from the pool...
  pool->runSync(backendPid);
  dropIt();
  try {
    // The pooled connection is found closed, and the reconnect fails because the database is gone.
    // The caller gets that failure as a DbError carrying the server's text.
    pool->runSync(backendPid);
    ADD_FAILURE() << "no error";
  } catch (const DbError& e) {
    EXPECT_NE(std::string(e.what()).find("does not exist"), std::string::npos) << e.what();
  }
  // ...or when a transaction begins.
  testing::adminExec(testPg(), "CREATE DATABASE " + gone.name());
  auto again = Database::openPostgres(gone.conninfo());
  again->runSync([&](Conn& c) {
    dropIt();
    try {
      Transaction tx(c);
      ADD_FAILURE() << "no error";
    } catch (const DbError& e) {
      EXPECT_NE(std::string(e.what()).find("does not exist"), std::string::npos) << e.what();
    }
  });
}

// Start-up against a database where the role may not create tables.
class PgNoCreateRight : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testPg()) GTEST_SKIP() << "VARNODEL_TEST_PG is not set";
    scratch_ = std::make_unique<PgScratchDb>();
    // The role owns the scratch database and so the schema; it gives up its
    // own right to create in it.
    testing::adminExec(scratch_->conninfo(), "REVOKE CREATE ON SCHEMA public FROM pg_database_owner");
  }
  void TearDown() override {
    db.reset();
    // Clears the global db and globalConfig that start-up may set, so later tests start without
    // them.
    globalConfig = Config{};
    scratch_.reset();
  }
  std::unique_ptr<PgScratchDb> scratch_;
};

TEST_F(PgNoCreateRight, StartUpFailsNamingTheFirstStatement) {
  auto direct = Database::openPostgres(scratch_->conninfo());
  try {
    direct->runSync([](Conn& c) { createTablesPostgres(c); });
    FAIL() << "tables created without the right";
  } catch (const DbError& e) {
    // The error carries the server's text, followed by the first schema statement, the one
    // refused.
    EXPECT_EQ(std::string(e.what()),
              "创建表失败: ERROR: permission denied for schema public (SQLSTATE 42501)\nSQL: " +
                  std::string(kPostgresSchema[0]));
  }
  // Nothing was created; the public schema holds no tables.
  EXPECT_EQ(direct->runSync([](Conn& c) {
              // The five tables, the range directory and its two lists.
              return c.queryRow("SELECT count(*) FROM information_schema.tables WHERE table_schema = 'public'", {},
                                [](Rows& r) { return r.int64(0); });
            }),
            0);
}

// Start-up through the configuration record, fields taken from the test
// server's connection string.
TEST(PgInit, OpensWithTheConfiguredFieldsAndCreatesTables) {
  if (!testPg()) GTEST_SKIP() << "VARNODEL_TEST_PG is not set";
  PgScratchDb scratch;
  char* err = nullptr;
  // Splits the test server's connection string into keyword and value pairs; on failure, err holds
  // libpq's message.
  PQconninfoOption* opts = PQconninfoParse(testPg(), &err);
  ASSERT_TRUE(opts) << (err ? err : "");
  Config cfg;
  cfg.DBType = "postgres";
  // The database name comes from the scratch database, not from the connection string.
  cfg.Postgres.DBName = scratch.name();
  for (auto* o = opts; o->keyword; ++o) {
    // Keywords the string does not set have no value and are skipped.
    if (!o->val) continue;
    std::string k = o->keyword, v = o->val;
    if (k == "host") cfg.Postgres.Host = v;
    // std::stoll throws if the port is not a number.
    if (k == "port") cfg.Postgres.Port = std::stoll(v);
    if (k == "user") cfg.Postgres.User = v;
    if (k == "password") cfg.Postgres.Password = v;
    if (k == "sslmode") cfg.Postgres.SSLMode = v;
  }
  // The parsed options are freed once they have been copied.
  PQconninfoFree(opts);

  ::testing::internal::CaptureStderr();
  // initDBWithConfig sets the global db used below, and its stderr output is checked.
  EXPECT_NO_THROW(initDBWithConfig(cfg));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("init DB: postgres\n"), std::string::npos) << log;
  // The DSN is logged only in its masked form; when a password is set, it must not appear in the
  // log.
  EXPECT_NE(log.find("PostgreSQL DSN: " + cfg.Postgres.maskedDSN() + "\n"), std::string::npos) << log;
  if (!cfg.Postgres.Password.empty()) {
    EXPECT_EQ(log.find("password=" + cfg.Postgres.Password), std::string::npos);
  }
  ASSERT_TRUE(db);
  EXPECT_EQ(db->dialect(), Dialect::Postgres);
  // Start-up creates eight tables in public.
  EXPECT_EQ(db->runSync([](Conn& c) {
              // The five tables, the range directory and its two lists.
              return c.queryRow("SELECT count(*) FROM information_schema.tables WHERE table_schema = 'public'", {},
                                [](Rows& r) { return r.int64(0); });
            }),
            8);
  // The globals are reset so later tests find no database open.
  db.reset();
  globalConfig = Config{};
}

}  // namespace
}  // namespace varnodel::storage
