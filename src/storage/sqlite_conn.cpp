#include "storage/sqlite_conn.h"

#include <sqlite3.h>
#include <strings.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "storage/sqlite_checkpointer.h"
#include "storage/sqlite_handle.h"
#include "storage/statement_cache.h"

namespace varnodel::storage {
namespace {

constexpr int kBusyTimeoutMs = 5000;
constexpr size_t kCacheCapacity = 64;
// Virtual machine steps between two looks at the cancel token.
constexpr int kProgressSteps = 1000;

struct PragmaWord {
  const char* given;
  const char* applied;
};

// The values an operator may give; the PRAGMA is built only from these words,
// never from the DSN's own text.
constexpr PragmaWord kJournalModes[] = {{"DELETE", "DELETE"}, {"TRUNCATE", "TRUNCATE"}, {"PERSIST", "PERSIST"},
                                        {"MEMORY", "MEMORY"}, {"WAL", "WAL"},           {"OFF", "OFF"}};
constexpr PragmaWord kSynchronous[] = {{"OFF", "OFF"},   {"NORMAL", "NORMAL"}, {"FULL", "FULL"}, {"EXTRA", "EXTRA"},
                                       {"0", "OFF"},     {"1", "NORMAL"},      {"2", "FULL"},    {"3", "EXTRA"}};

template <size_t N>
const char* allowedWord(const PragmaWord (&words)[N], const char* value) {
  for (const auto& w : words) {
    if (strcasecmp(w.given, value) == 0) return w.applied;
  }
  return nullptr;
}

DbError engineError(sqlite3* db) {
  return DbError(sqlite3_errmsg(db), {}, sqlite3_extended_errcode(db));
}

std::string columnName(sqlite3_stmt* st, int col) {
  const char* name = sqlite3_column_name(st, col);
  return name ? name : "";
}

[[noreturn]] void scanError(sqlite3_stmt* st, int col, const std::string& what) {
  throw DbError("sql: Scan error on column index " + std::to_string(col) + ", name \"" + columnName(st, col) +
                "\": " + what);
}

// Whether the rest of a statement text holds another statement; comments and
// blanks alone do not count.
bool holdsMoreSql(sqlite3* db, const char* tail) {
  if (!tail) return false;
  while (*tail == ' ' || *tail == '\t' || *tail == '\n' || *tail == '\r' || *tail == ';') ++tail;
  if (!*tail) return false;
  sqlite3_stmt* extra = nullptr;
  const char* rest = nullptr;
  int rc = sqlite3_prepare_v2(db, tail, -1, &extra, &rest);
  bool more = rc != SQLITE_OK || extra != nullptr;
  sqlite3_finalize(extra);
  return more;
}

class SqliteConn;

class SqliteRows final : public Rows {
 public:
  SqliteRows(SqliteConn& conn, sqlite3_stmt* st, StatementCache<sqlite3_stmt*>::Entry* cached)
      : conn_(conn), st_(st), cached_(cached) {}
  ~SqliteRows() override;

  bool next() override;
  int columns() const override { return sqlite3_column_count(st_); }
  bool isNull(int col) const override {
    checkRow(col);
    return sqlite3_column_type(st_, col) == SQLITE_NULL;
  }
  int64_t int64(int col) const override;
  double float64(int col) const override;
  std::string text(int col) const override;

 private:
  void checkRow(int col) const {
    if (!onRow_) throw DbError("sql: Rows are closed or not positioned on a row");
    if (col < 0 || col >= sqlite3_column_count(st_)) {
      throw DbError("sql: column index " + std::to_string(col) + " out of range");
    }
  }
  SqliteConn& conn_;
  sqlite3_stmt* st_;
  StatementCache<sqlite3_stmt*>::Entry* cached_;  // nullptr: a one-off statement
  bool onRow_ = false;
  bool finished_ = false;
};

class SqliteConn final : public Conn {
 public:
  explicit SqliteConn(SqliteHandle db) : Conn(Dialect::SQLite), db_(std::move(db)), cache_(kCacheCapacity) {}
  ~SqliteConn() override {
    checkpointer_.reset();
    cache_.clear([](sqlite3_stmt* st) { sqlite3_finalize(st); });
  }

  sqlite3* handle() const { return db_.get(); }

  // Once the journal mode is settled.
  void attachCheckpointer() { checkpointer_ = SqliteCheckpointer::attach(db_.get()); }

  void setCancel(std::shared_ptr<CancelToken> token) override {
    token_ = std::move(token);
    if (token_) {
      sqlite3_progress_handler(db_.get(), kProgressSteps, &SqliteConn::onProgress, this);
    } else {
      sqlite3_progress_handler(db_.get(), 0, nullptr, nullptr);
    }
  }
  bool inTransaction() const override { return sqlite3_get_autocommit(db_.get()) == 0; }
  bool broken() const override { return false; }

  // Turns a failed step into the error to throw: the token's reason when the
  // token ended the statement, otherwise the engine's text.
  [[noreturn]] void fail(int rc) {
    if (rc == SQLITE_INTERRUPT && token_) {
      if (auto why = token_->reason()) throw CancelledError(*why);
    }
    throw engineError(db_.get());
  }

  void checkToken() {
    if (!token_) return;
    if (auto why = token_->reason()) throw CancelledError(*why);
  }

  void releaseStatement(sqlite3_stmt* st, StatementCache<sqlite3_stmt*>::Entry* cached) {
    sqlite3_reset(st);
    if (cached) {
      cached->inUse = false;
    } else {
      sqlite3_finalize(st);
    }
  }

 protected:
  void doExec(std::string_view sql, std::span<const Param> params) override {
    checkToken();
    auto [st, cached] = statement(sql);
    Finish finish{*this, st, cached};
    bindAll(st, params.data(), params.size(), SQLITE_STATIC);
    int rc = sqlite3_step(st);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
      rc = sqlite3_reset(st);
      fail(rc);
    }
  }

  std::unique_ptr<Rows> doQuery(std::string_view sql, std::span<const Param> params) override {
    checkToken();
    auto [st, cached] = statement(sql);
    try {
      // Rows step after this call returns, when the caller's strings may be
      // gone: copy them.
      bindAll(st, params.data(), params.size(), SQLITE_TRANSIENT);
    } catch (...) {
      releaseStatement(st, cached);
      throw;
    }
    return std::make_unique<SqliteRows>(*this, st, cached);
  }

  void doExecScript(std::string_view sql) override {
    checkToken();
    std::string text(sql);
    char* err = nullptr;
    int rc = sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
      std::string msg = err ? err : sqlite3_errstr(rc);
      sqlite3_free(err);
      if (rc == SQLITE_INTERRUPT && token_) {
        if (auto why = token_->reason()) throw CancelledError(*why);
      }
      throw DbError(msg, {}, rc);
    }
  }

  void doExecEach(std::string_view sql, size_t paramsPerRow, std::span<const Param> params) override {
    if (paramsPerRow == 0 || params.size() % paramsPerRow != 0) {
      throw DbError("storage: execEach needs whole rows of a positive number of parameters");
    }
    checkToken();
    auto [st, cached] = statement(sql);
    Finish finish{*this, st, cached};
    const Param* p = params.data();
    const Param* end = p + params.size();
    for (; p != end; p += paramsPerRow) {
      bindAll(st, p, paramsPerRow, SQLITE_STATIC);
      int rc = sqlite3_step(st);
      if (rc != SQLITE_DONE && rc != SQLITE_ROW) fail(sqlite3_reset(st));
      sqlite3_reset(st);
    }
  }

 private:
  // Resets (and frees a one-off) statement on every way out.
  struct Finish {
    SqliteConn& conn;
    sqlite3_stmt* st;
    StatementCache<sqlite3_stmt*>::Entry* cached;
    ~Finish() { conn.releaseStatement(st, cached); }
  };

  static int onProgress(void* self) {
    auto* conn = static_cast<SqliteConn*>(self);
    return conn->token_ && conn->token_->done() ? 1 : 0;
  }

  // A cached statement, or a one-off one when the cached one is still held by
  // an open Rows of the same text.
  std::pair<sqlite3_stmt*, StatementCache<sqlite3_stmt*>::Entry*> statement(std::string_view sql) {
    if (auto* e = cache_.find(sql)) {
      if (!e->inUse) {
        e->inUse = true;
        return {e->handle, e};
      }
      return {prepare(sql, 0), nullptr};
    }
    sqlite3_stmt* st = prepare(sql, SQLITE_PREPARE_PERSISTENT);
    auto& e = cache_.insert(sql, st, [](sqlite3_stmt* old) { sqlite3_finalize(old); });
    e.inUse = true;
    return {st, &e};
  }

  sqlite3_stmt* prepare(std::string_view sql, unsigned flags) {
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()), flags, &st, &tail);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(st);
      throw engineError(db_.get());
    }
    if (!st) throw DbError("storage: empty statement");
    // prepare compiles only the first statement; silently dropping the rest
    // would lose work, so such texts go through execScript.
    const char* end = sql.data() + sql.size();
    if (tail && tail < end && holdsMoreSql(db_.get(), std::string(tail, end).c_str())) {
      sqlite3_finalize(st);
      throw DbError("storage: more than one statement in the text; use execScript");
    }
    return st;
  }

  // SQLITE_STATIC binds the caller's bytes without a copy; callers that step
  // after returning pass SQLITE_TRANSIENT.
  void bindAll(sqlite3_stmt* st, const Param* p, size_t n, sqlite3_destructor_type text) {
    int want = sqlite3_bind_parameter_count(st);
    if (static_cast<size_t>(want) != n) {
      throw DbError("sql: expected " + std::to_string(want) + " arguments, got " + std::to_string(n));
    }
    for (int i = 0; i < want; ++i) {
      int rc;
      const Param& v = p[i];
      switch (v.index()) {
        case 1:
          rc = sqlite3_bind_int64(st, i + 1, *std::get_if<int64_t>(&v));
          break;
        case 2:
          rc = sqlite3_bind_double(st, i + 1, *std::get_if<double>(&v));
          break;
        case 3: {
          std::string_view s = *std::get_if<std::string_view>(&v);
          // A null data pointer would bind NULL, not the empty text.
          rc = sqlite3_bind_text64(st, i + 1, s.data() ? s.data() : "", s.size(), text, SQLITE_UTF8);
          break;
        }
        default:
          rc = sqlite3_bind_null(st, i + 1);
          break;
      }
      if (rc != SQLITE_OK) throw engineError(db_.get());
    }
  }

  SqliteHandle db_;
  std::unique_ptr<SqliteCheckpointer> checkpointer_;  // WAL databases only
  StatementCache<sqlite3_stmt*> cache_;
  std::shared_ptr<CancelToken> token_;
};

SqliteRows::~SqliteRows() { conn_.releaseStatement(st_, cached_); }

bool SqliteRows::next() {
  if (finished_) return false;
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) {
    onRow_ = true;
    return true;
  }
  onRow_ = false;
  finished_ = true;
  if (rc == SQLITE_DONE) return false;
  conn_.fail(sqlite3_reset(st_));
}

// A number the column holds as text (SQLite lets any column hold any type).
template <class T>
T numberFromText(sqlite3_stmt* st, int col, const char* typeName) {
  const char* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
  int n = sqlite3_column_bytes(st, col);
  if (!p) p = "";  // an empty blob has no bytes at all
  T v = 0;
  auto [end, ec] = std::from_chars(p, p + n, v);
  if (ec != std::errc() || end != p + n) {
    scanError(st, col, "converting \"" + std::string(p, n) + "\" to " + typeName + ": invalid syntax");
  }
  return v;
}

int64_t SqliteRows::int64(int col) const {
  checkRow(col);
  switch (sqlite3_column_type(st_, col)) {
    case SQLITE_INTEGER:
      return sqlite3_column_int64(st_, col);
    case SQLITE_FLOAT: {
      double d = sqlite3_column_double(st_, col);
      // Only whole values that fit convert; anything else would be changed.
      if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        return static_cast<int64_t>(d);
      }
      scanError(st_, col, "converting float64 to int64: value out of range or not whole");
    }
    case SQLITE_NULL:
      scanError(st_, col, "converting NULL to int64 is unsupported");
    default:
      return numberFromText<int64_t>(st_, col, "int64");
  }
}

double SqliteRows::float64(int col) const {
  checkRow(col);
  switch (sqlite3_column_type(st_, col)) {
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
      return sqlite3_column_double(st_, col);
    case SQLITE_NULL:
      scanError(st_, col, "converting NULL to float64 is unsupported");
    default:
      return numberFromText<double>(st_, col, "float64");
  }
}

std::string SqliteRows::text(int col) const {
  checkRow(col);
  if (sqlite3_column_type(st_, col) == SQLITE_NULL) scanError(st_, col, "converting NULL to string is unsupported");
  const char* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
  int n = sqlite3_column_bytes(st_, col);
  return std::string(p ? p : "", static_cast<size_t>(n));
}

// Opens with `flags` (plus URI names and no mutex: a connection belongs to one
// job at a time), extended result codes and the busy time-out.
std::unique_ptr<SqliteConn> openWith(const std::string& dsn, int flags) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(dsn.c_str(), &raw, flags | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  SqliteHandle db(raw);  // a handle comes back even when opening fails
  if (rc != SQLITE_OK) throw DbError(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc), {}, rc);
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  return std::make_unique<SqliteConn>(std::move(db));
}

}  // namespace

std::unique_ptr<Conn> openSqliteConn(const std::string& dsn) {
  // Allocation statistics take a process-wide mutex on every allocation of
  // the engine; nothing here reads them. Only possible before the library
  // initialises, so later calls are refused harmlessly.
  static const bool memstatusOff = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)memstatusOff;
  auto conn = openWith(dsn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  sqlite3* raw = conn->handle();

  // A new database gives freed pages back to the file system on request
  // (incremental vacuum after large removals); it takes effect only before
  // the first table is made, and changes nothing for an existing database.
  conn->execScript("PRAGMA auto_vacuum = INCREMENTAL");

  // Options ride on an SQLite URI's query; SQLite itself ignores names it
  // does not know, so these two are ours to apply.
  if (const char* file = sqlite3_db_filename(raw, "main"); file && *file) {
    if (const char* v = sqlite3_uri_parameter(file, "_journal_mode")) {
      const char* word = allowedWord(kJournalModes, v);
      if (!word) throw DbError(std::string("unsupported _journal_mode: ") + v);
      conn->execScript(std::string("PRAGMA journal_mode = ") + word);
      // A log grown by one large removal is cut back after its next
      // checkpoint instead of keeping its largest size.
      conn->execScript("PRAGMA journal_size_limit = 67108864");
    }
    if (const char* v = sqlite3_uri_parameter(file, "_synchronous")) {
      const char* word = allowedWord(kSynchronous, v);
      if (!word) throw DbError(std::string("unsupported _synchronous: ") + v);
      conn->execScript(std::string("PRAGMA synchronous = ") + word);
    }
  }
  conn->queryRow("SELECT 1", {}, [](Rows& r) { return r.int64(0); });
  conn->attachCheckpointer();
  return conn;
}

std::unique_ptr<Conn> openSqliteReader(const std::string& dsn) {
  auto conn = openWith(dsn, SQLITE_OPEN_READONLY);
  conn->queryRow("SELECT 1", {}, [](Rows& r) { return r.int64(0); });
  return conn;
}

}  // namespace varnodel::storage
