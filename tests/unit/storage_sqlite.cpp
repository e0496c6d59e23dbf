// The SQLite side of the database layer, on private and file databases.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "storage/database.h"
#include "storage/schema.h"
#include "storage_support.h"

namespace varnodel::storage {
namespace {

using namespace std::string_view_literals;
using testing::TempDir;

// A statement that runs for minutes unless it is stopped.
constexpr const char* kEndless =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

// Each test gets a fresh private database from an empty DSN. sync runs a job on its connection and
// returns the job's result, and count reads a table's row count through sync.
class SqliteTest : public ::testing::Test {
 protected:
  std::shared_ptr<Database> db_ = Database::openSQLite("");

  template <class F>
  auto sync(F fn) {
    return db_->runSync(fn);
  }
  int64_t count(const std::string& table) {
    // The table name is concatenated straight into the SQL, so count takes only the fixed names
    // these tests pass.
    return sync([&](Conn& c) { return c.queryRow("SELECT count(*) FROM " + table, {}, [](Rows& r) { return r.int64(0); }); });
  }
};

TEST(SqliteOpen, CreatesMissingFileAndKeepsData) {
  TempDir dir;
  auto path = dir.file("fresh.db");
  ASSERT_FALSE(std::filesystem::exists(path));
  {
    auto d = Database::openSQLite(path.string());
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(d->dialect(), Dialect::SQLite);
    EXPECT_EQ(d->maxOpen(), 1u);
    // The inner scope releases the first handle before the file is reopened, so the second handle
    // reads what the first one stored.
    d->runSync([](Conn& c) { c.execScript("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (7);"); });
  }
  auto again = Database::openSQLite(path.string());
  EXPECT_EQ(again->runSync([](Conn& c) { return c.queryRow("SELECT v FROM t", {}, [](Rows& r) { return r.int64(0); }); }),
            7);
}

TEST(SqliteOpen, EmptyDsnIsPrivateToItsHandle) {
  auto a = Database::openSQLite("");
  auto b = Database::openSQLite("");
  a->runSync([](Conn& c) { c.exec("CREATE TABLE only_here (v INTEGER)"); });
  // Later jobs on the same handle see the table: the one connection is kept.
  EXPECT_NO_THROW(a->runSync([](Conn& c) { c.exec("INSERT INTO only_here VALUES (1)"); }));
  // The second empty-DSN handle has a database of its own. The table made through a is unknown
  // there, and the engine's error text comes through unchanged.
  try {
    b->runSync([](Conn& c) { c.exec("INSERT INTO only_here VALUES (1)"); });
    FAIL() << "the second private database saw the first one's table";
  } catch (const DbError& e) {
    EXPECT_STREQ(e.what(), "no such table: only_here");
  }
}

TEST(SqliteOpen, FailureCarriesTheEngineText) {
  TempDir dir;
  try {
    // The engine cannot create a file inside a directory that does not exist; its message becomes
    // the DbError text as is.
    Database::openSQLite(dir.file("missing-dir/x.db").string());
    FAIL() << "opened a file in a missing directory";
  } catch (const DbError& e) {
    EXPECT_STREQ(e.what(), "unable to open database file");
  }
}

struct UriCase {
  std::string query;
  std::string journalMode;  // expected PRAGMA journal_mode, or the error text
  int64_t synchronous;
  bool fails;
};

TEST(SqliteOpen, UriOptionsBecomePragmasFromAllowedWordsOnly) {
  // synchronous values: 0 off, 1 normal, 2 full, 3 extra. Unknown options such as cache=shared are
  // ignored. A value that is not one of the allowed words fails the open with its decoded text in
  // the message.
  const UriCase cases[] = {
      {"", "delete", 2, false},
      {"?_journal_mode=WAL", "wal", 2, false},
      {"?_journal_mode=wal&_synchronous=NORMAL", "wal", 1, false},
      {"?_synchronous=off", "delete", 0, false},
      {"?_synchronous=3&_journal_mode=TRUNCATE", "truncate", 3, false},
      {"?cache=shared&unknown_option=1", "delete", 2, false},
      {"?_journal_mode=WAL;DROP%20TABLE%20x", "unsupported _journal_mode: WAL;DROP TABLE x", 0, true},
      {"?_synchronous=FAST", "unsupported _synchronous: FAST", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    TempDir dir;
    // Each case gets its own directory, so a journal mode stored in one case's file cannot carry
    // into the next.
    std::string dsn = "file:" + dir.file("opt.db").string() + c.query;
    if (c.fails) {
      try {
        Database::openSQLite(dsn);
        ADD_FAILURE() << "accepted " << c.query;
      } catch (const DbError& e) {
        // The expected message shows the percent-encoded blank decoded before the value is
        // checked.
        EXPECT_EQ(e.what(), c.journalMode);
      }
      continue;
    }
    auto d = Database::openSQLite(dsn);
    d->runSync([&](Conn& conn) {
      EXPECT_EQ(conn.queryRow("PRAGMA journal_mode", {}, [](Rows& r) { return r.text(0); }), c.journalMode);
      EXPECT_EQ(conn.queryRow("PRAGMA synchronous", {}, [](Rows& r) { return r.int64(0); }), c.synchronous);
    });
  }
}

TEST(SqliteOpen, WalLogIsCopiedBackBesideTheWriter) {
  TempDir dir;
  const auto path = dir.file("wal.db");
  const auto wal = dir.file("wal.db-wal");
  constexpr int kCommits = 60;  // ~6 MB: past the 1000-page checkpoint mark
  {
    auto d = Database::openSQLite("file:" + path.string() + "?_journal_mode=WAL&_synchronous=NORMAL");
    d->runSync([](Conn& c) { c.exec("CREATE TABLE blobs (b BLOB)"); });
    // The engine's own checkpoint inside the commit is off on the writer ...
    EXPECT_EQ(d->runSync([](Conn& c) { return c.queryRow("PRAGMA wal_autocheckpoint", {}, [](Rows& r) { return r.int64(0); }); }),
              0);
    for (int i = 0; i < kCommits; ++i)
      d->runSync([](Conn& c) { c.exec("INSERT INTO blobs VALUES (randomblob(100000))"); });
    // ... and the database file still grows: the copy ran beside it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls for up to 20 seconds because the copy into the database file runs beside the commits.
    // The 5 000 000-byte threshold sits below the 6 000 000 blob bytes written.
    while (std::filesystem::file_size(path) < 5'000'000u && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(std::filesystem::file_size(path), 5'000'000u);
    // More commits after a complete copy start the log afresh.
    for (int i = 0; i < 5; ++i) d->runSync([](Conn& c) { c.exec("INSERT INTO blobs VALUES (randomblob(1000))"); });
    // All 65 rows must be visible: the 60 large blobs and the 5 small ones.
    EXPECT_EQ(d->runSync([](Conn& c) { return c.queryRow("SELECT count(*) FROM blobs", {}, [](Rows& r) { return r.int64(0); }); }),
              kCommits + 5);
  }
  // Closing leaves a whole database and no log behind.
  EXPECT_FALSE(std::filesystem::exists(wal));
  // Reopening with plain options and no log file left shows every large row reached the main file.
  auto again = Database::openSQLite(path.string());
  EXPECT_EQ(again->runSync([](Conn& c) {
              return c.queryRow("SELECT count(*) FROM blobs WHERE length(b) = 100000", {}, [](Rows& r) { return r.int64(0); });
            }),
            kCommits);
}

TEST_F(SqliteTest, DollarPlaceholdersBindByFirstAppearance) {
  sync([](Conn& c) {
    auto row = [&](const char* sql, std::initializer_list<Param> args) {
      return c.queryRow(sql, args, [](Rows& r) { return r.text(0); });
    };
    EXPECT_EQ(row("SELECT $1 || '-' || $2", {"a"sv, "b"sv}), "a-b");
    // The repeated $1 binds the first argument both times, giving a-b-a.
    EXPECT_EQ(row("SELECT $1 || '-' || $2 || '-' || $1", {"a"sv, "b"sv}), "a-b-a");
    // Numbered by first appearance, not by the digits: $2 first takes the
    // first argument. No statement of the system is written this way.
    EXPECT_EQ(row("SELECT $2 || '-' || $1", {"a"sv, "b"sv}), "a-b");
    EXPECT_EQ(row("SELECT ? || '-' || ?", {"x"sv, "y"sv}), "x-y");
  });
}

TEST_F(SqliteTest, ParametersKeepTheirTypesAndBytes) {
  sync([](Conn& c) {
    c.exec("CREATE TABLE p (i INTEGER, f REAL, s TEXT, n TEXT)");
    // A three-byte string with an embedded NUL; reading it back must return all three bytes.
    const std::string withNul("a\0b", 3);
    // INT64_MIN and INT64_MAX check that both ends of the integer range survive the round trip,
    // and nullptr binds SQL NULL.
    c.exec("INSERT INTO p VALUES (?, ?, ?, ?)", {INT64_MIN, 0.1, std::string_view(withNul), nullptr});
    c.exec("INSERT INTO p VALUES (?, ?, ?, ?)", {INT64_MAX, -1e-300, std::string_view(), "x"sv});
    auto rows = c.query("SELECT i, f, s, n, typeof(s) FROM p ORDER BY rowid");
    ASSERT_TRUE(rows->next());
    EXPECT_EQ(rows->int64(0), INT64_MIN);
    EXPECT_EQ(rows->float64(1), 0.1);
    EXPECT_EQ(rows->text(2), withNul);
    EXPECT_TRUE(rows->isNull(3));
    ASSERT_TRUE(rows->next());
    EXPECT_EQ(rows->int64(0), INT64_MAX);
    EXPECT_EQ(rows->float64(1), -1e-300);
    // An empty view with no data pointer is the empty text, not NULL.
    EXPECT_FALSE(rows->isNull(2));
    EXPECT_EQ(rows->text(2), "");
    // typeof of column 4 on the second row shows the empty view was stored with type text.
    EXPECT_EQ(rows->text(4), "text");
    EXPECT_FALSE(rows->next());
    // next() keeps returning false after the last row rather than failing.
    EXPECT_FALSE(rows->next());
  });
}

TEST_F(SqliteTest, QueryRowsKeepTheirOwnCopyOfTextArguments) {
  sync([](Conn& c) {
    std::string key(64, 'k');
    auto rows = c.query("SELECT ? AS v", {std::string_view(key)});
    key.assign(64, 'z');  // same buffer, new bytes, before the first step
    ASSERT_TRUE(rows->next());
    // The rows object must hold its own copy of the argument, since the caller's buffer changed
    // before the statement first stepped.
    EXPECT_EQ(rows->text(0), std::string(64, 'k'));
  });
}

TEST_F(SqliteTest, ArgumentCountMustMatch) {
  sync([](Conn& c) {
    // Too few and too many arguments for the statement's markers are both errors.
    EXPECT_THROW(c.exec("SELECT ?, ?", {int64_t{1}}), DbError);
    EXPECT_THROW(c.exec("SELECT 1", {int64_t{1}}), DbError);
  });
}

// One expression with the typed read to apply to it; ok says whether that read should succeed.
struct ReadCase {
  const char* expr;
  const char* read;  // "int64", "float64", "text"
  bool ok;
  double value;      // numeric reads
  const char* text;  // text reads, or a piece of the error
};

TEST_F(SqliteTest, TypedReadsConvertOrFail) {
  // NULL never converts to a non-nullable read. A real converts to int64 only when whole and in
  // range. Text converts to a number only when all of it is numeric.
  const ReadCase cases[] = {
      {"NULL", "int64", false, 0, "converting NULL to int64 is unsupported"},
      {"NULL", "float64", false, 0, "converting NULL to float64 is unsupported"},
      {"NULL", "text", false, 0, "converting NULL to string is unsupported"},
      {"42", "int64", true, 42, nullptr},
      {"42", "float64", true, 42, nullptr},
      {"42", "text", true, 0, "42"},
      {"2.0", "int64", true, 2, nullptr},
      {"2.5", "int64", false, 0, "not whole"},
      {"1e300", "int64", false, 0, "out of range"},
      {"'17'", "int64", true, 17, nullptr},
      {"'17x'", "int64", false, 0, "invalid syntax"},
      {"'0.25'", "float64", true, 0.25, nullptr},
      {"'abc'", "float64", false, 0, "invalid syntax"},
      {"'héllo'", "text", true, 0, "héllo"},
  };
  sync([&](Conn& c) {
    for (const auto& k : cases) {
      SCOPED_TRACE(std::string(k.expr) + " as " + k.read);
      auto rows = c.query(std::string("SELECT ") + k.expr + " AS v");
      ASSERT_TRUE(rows->next());
      std::string read = k.read;
      try {
        if (read == "int64") {
          EXPECT_EQ(rows->int64(0), static_cast<int64_t>(k.value));
        } else if (read == "float64") {
          EXPECT_EQ(rows->float64(0), k.value);
        } else {
          EXPECT_EQ(rows->text(0), k.text);
        }
        EXPECT_TRUE(k.ok) << "read succeeded";
      } catch (const DbError& e) {
        EXPECT_FALSE(k.ok) << e.what();
        EXPECT_NE(std::string(e.what()).find(k.text), std::string::npos) << e.what();
        // Every read error names the column by index and alias, here 0 and v.
        EXPECT_NE(std::string(e.what()).find("column index 0, name \"v\""), std::string::npos) << e.what();
      }
    }
    auto rows = c.query("SELECT NULL, 1.5");
    ASSERT_TRUE(rows->next());
    // The nullable reads return nullopt for NULL instead of throwing.
    EXPECT_EQ(rows->nullableFloat64(0), std::nullopt);
    EXPECT_EQ(rows->nullableFloat64(1), 1.5);
    EXPECT_EQ(rows->nullableInt64(0), std::nullopt);
    // Index 2 is past the two result columns.
    EXPECT_THROW(rows->int64(2), DbError);  // no such column
  });
}

TEST_F(SqliteTest, MoreThanOneStatementBelongsToExecScript) {
  sync([](Conn& c) {
    c.exec("CREATE TABLE m (v INTEGER)");
    // Two statements in one exec are refused with neither run, which is why only row 3 is counted
    // afterwards.
    EXPECT_THROW(c.exec("INSERT INTO m VALUES (1); INSERT INTO m VALUES (2)"), DbError);
    // A trailing semicolon, blank or comment is not a second statement.
    EXPECT_NO_THROW(c.exec("INSERT INTO m VALUES (3); -- done\n"));
  });
  EXPECT_EQ(count("m"), 1);
}

TEST_F(SqliteTest, SameStatementTwiceWhileTheFirstIsOpen) {
  sync([](Conn& c) {
    c.execScript("CREATE TABLE n (v INTEGER); INSERT INTO n VALUES (1), (2), (3);");
    const char* sql = "SELECT v FROM n WHERE v >= ? ORDER BY v";
    auto outer = c.query(sql, {int64_t{1}});
    int64_t sum = 0;
    while (outer->next()) {
      auto inner = c.query(sql, {outer->int64(0)});
      while (inner->next()) sum += inner->int64(0);
    }
    // The inner query reuses the same SQL while the outer one is mid-step. The sums are 6 for v >=
    // 1, 5 for v >= 2 and 3 for v >= 3, so 14 in all.
    EXPECT_EQ(sum, (1 + 2 + 3) + (2 + 3) + 3);
  });
}

TEST_F(SqliteTest, FailedCommitIsRolledBackByTheDestructor) {
  sync([](Conn& c) {
    // The reference is deferred and checked only at commit, so the insert succeeds and the commit
    // fails.
    c.execScript(
        "PRAGMA foreign_keys = ON;"
        "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
        "CREATE TABLE child (p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);");
    {
      Transaction tx(c);
      c.exec("INSERT INTO child VALUES (9)");
      try {
        tx.commit();
        ADD_FAILURE() << "commit with a dangling reference succeeded";
      } catch (const DbError& e) {
        EXPECT_STREQ(e.what(), "FOREIGN KEY constraint failed");
      }
      // A failed commit leaves the transaction open; only the Transaction destructor at the end of
      // the scope rolls it back.
      EXPECT_TRUE(c.inTransaction());
    }
    EXPECT_FALSE(c.inTransaction());
  });
  EXPECT_EQ(count("child"), 0);
}

TEST_F(SqliteTest, ExecEachRunsRowsInOrderAndStopsAtTheFirstFailure) {
  sync([](Conn& c) {
    c.exec("CREATE TABLE v (id INTEGER PRIMARY KEY AUTOINCREMENT, k INTEGER UNIQUE, s TEXT, x REAL)");
    std::vector<Param> rows;
    for (int64_t k : {10, 20, 30}) {
      rows.insert(rows.end(), {k, "sn"sv, static_cast<double>(k) / 4});
    }
    // execEach takes a flat parameter list and a row width: nine values at width 3 give three
    // inserts, with keys 10, 20 and 30.
    c.execEach("INSERT INTO v (k, s, x) VALUES (?, ?, ?)", 3, rows);

    Transaction tx(c);
    // Key 20 repeats an existing key, so the second row of this batch fails after key 40 went in.
    std::vector<Param> clash{int64_t{40}, "a"sv, 1.0, int64_t{20}, "b"sv, 2.0, int64_t{50}, "c"sv, 3.0};
    try {
      c.execEach("INSERT INTO v (k, s, x) VALUES (?, ?, ?)", 3, clash);
      ADD_FAILURE() << "duplicate key accepted";
    } catch (const DbError& e) {
      EXPECT_STREQ(e.what(), "UNIQUE constraint failed: v.k");
    }
    // The row before the failure is in the transaction, the one after never ran.
    auto got = c.query("SELECT k FROM v ORDER BY id");
    std::vector<int64_t> ks;
    while (got->next()) ks.push_back(got->int64(0));
    got.reset();
    EXPECT_EQ(ks, (std::vector<int64_t>{10, 20, 30, 40}));

    // Four values do not split into rows of 3, and width 2 does not match the statement's three
    // markers, so both calls are refused.
    EXPECT_THROW(c.execEach("INSERT INTO v (k, s, x) VALUES (?, ?, ?)", 3, std::span(clash).first(4)), DbError);
    EXPECT_THROW(c.execEach("INSERT INTO v (k, s, x) VALUES (?, ?, ?)", 2, std::span(clash).first(4)), DbError);
  });
  // The transaction was never committed, so once the job ends only the first three rows remain.
  EXPECT_EQ(count("v"), 3);
}

TEST_F(SqliteTest, ExecScriptStopsAtTheFirstFailure) {
  sync([](Conn& c) {
    try {
      // Statements run one at a time: table a exists before the failure, b is never reached, and a
      // stays in place.
      c.execScript("CREATE TABLE a (v INTEGER); INSERT INTO nosuch VALUES (1); CREATE TABLE b (v INTEGER);");
      FAIL() << "script went through";
    } catch (const DbError& e) {
      EXPECT_STREQ(e.what(), "no such table: nosuch");
    }
    auto names = c.query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    std::vector<std::string> got;
    while (names->next()) got.push_back(names->text(0));
    EXPECT_EQ(got, std::vector<std::string>{"a"});
  });
}

struct CancelCase {
  const char* name;
  bool byDeadline;
  const char* reason;
};

TEST_F(SqliteTest, CancelTokenEndsARunningStatementAndIsClearedAfterTheJob) {
  // A 100 ms deadline and a cancel from another thread after 100 ms must each stop the endless
  // statement. Each raises CancelledError carrying the token's reason.
  const CancelCase cases[] = {
      {"deadline", true, "context deadline exceeded"},
      {"cancel from another thread", false, "context canceled"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto token = k.byDeadline ? std::make_shared<CancelToken>(std::chrono::milliseconds(100))
                              : std::make_shared<CancelToken>();
    std::thread canceller;
    if (!k.byDeadline) {
      canceller = std::thread([token] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        token->cancel();
      });
    }
    try {
      sync([&](Conn& c) {
        c.setCancel(token);
        c.queryRow(kEndless, {}, [](Rows& r) { return r.int64(0); });
      });
      ADD_FAILURE() << "endless statement finished";
    } catch (const CancelledError& e) {
      EXPECT_STREQ(e.what(), k.reason);
    }
    // Joined whether or not the job ended, so the thread never outlives its case.
    if (canceller.joinable()) canceller.join();
    // The next job runs without the old token.
    EXPECT_EQ(sync([](Conn& c) { return c.queryRow("SELECT 3", {}, [](Rows& r) { return r.int64(0); }); }), 3);
    // A finished token refuses to start a statement at all.
    EXPECT_THROW(sync([&](Conn& c) {
                   c.setCancel(token);
                   c.exec("SELECT 1");
                 }),
                 CancelledError);
  }
}

TEST_F(SqliteTest, JobLeavingATransactionOpenDoesNotPassItOn) {
  sync([](Conn& c) {
    c.exec("CREATE TABLE o (v INTEGER)");
    c.begin();
    c.exec("INSERT INTO o VALUES (1)");
  });
  // A transaction left open by one job is not open in the next job. The row it inserted is gone,
  // so that work was rolled back.
  sync([](Conn& c) { EXPECT_FALSE(c.inTransaction()); });
  EXPECT_EQ(count("o"), 0);
}

}  // namespace
}  // namespace varnodel::storage
