#include "storage/database.h"

#include "storage/pg_conn.h"
#include "storage/sqlite_conn.h"

namespace varnodel::storage {

std::shared_ptr<Database> db;
std::shared_ptr<Database> dbRead;

std::shared_ptr<Database> readDb() { return dbRead ? dbRead : db; }

namespace {

thread_local bool runningJob = false;

constexpr size_t kSQLiteOpen = 1;
constexpr size_t kPostgresOpen = 10;
constexpr size_t kPostgresIdle = 5;

}  // namespace

std::string rebindQuery(Dialect dialect, std::string_view sql) {
  if (dialect != Dialect::Postgres) return std::string(sql);
  std::string out;
  out.reserve(sql.size() + 16);
  int n = 0;
  for (char c : sql) {
    if (c == '?') {
      out.push_back('$');
      out += std::to_string(++n);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string paramList(Dialect dialect, size_t first, size_t n) {
  const bool numbered = dialect == Dialect::Postgres;
  std::string out;
  out.reserve(n * (numbered ? 9 : 3));
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    if (numbered) {
      out.push_back('$');
      out += std::to_string(first + i);
    } else {
      out.push_back('?');
    }
  }
  return out;
}

std::optional<double> Rows::nullableFloat64(int col) const {
  if (isNull(col)) return std::nullopt;
  return float64(col);
}

std::optional<int64_t> Rows::nullableInt64(int col) const {
  if (isNull(col)) return std::nullopt;
  return int64(col);
}

std::optional<std::string> Rows::nullableText(int col) const {
  if (isNull(col)) return std::nullopt;
  return text(col);
}

void Conn::begin() {
  const bool mayReopen = std::exchange(mayReopen_, false);
  try {
    doExec("BEGIN", {});
  } catch (const DbError&) {
    if (!mayReopen || !broken() || !reopen()) throw;
    doExec("BEGIN", {});
  }
}

Transaction::Transaction(Conn& conn) : conn_(conn) { conn_.begin(); }

Transaction::~Transaction() {
  if (finished_) return;
  try {
    conn_.rollback();
  } catch (...) {
    // Nothing to report to from a destructor; the pool rolls back again
    // before it hands the connection out.
  }
}

Conn& Transaction::live() {
  if (finished_) throw DbError("sql: transaction has already been committed or rolled back");
  return conn_;
}

void Transaction::commit() {
  live().commit();
  finished_ = true;
}

void Transaction::rollback() {
  live();
  finished_ = true;
  conn_.rollback();
}

Database::JobScope::JobScope() { runningJob = true; }
Database::JobScope::~JobScope() { runningJob = false; }

void Database::refuseNestedSync() {
  // With SQLite's single connection a nested blocking call would wait for
  // itself for ever.
  if (runningJob) throw DbError("storage: runSync called from inside a database job");
}

Database::Database(Dialect dialect, std::string source, size_t maxOpen, size_t maxIdle,
                   std::unique_ptr<Conn> first)
    : dialect_(dialect),
      source_(std::move(source)),
      maxOpen_(maxOpen),
      maxIdle_(maxIdle),
      open_(1),
      threads_(maxOpen) {
  idle_.push_back(std::move(first));
}

Database::~Database() {
  threads_.join();
  idle_.clear();
}

std::shared_ptr<Database> Database::openSQLite(const std::string& dsn) {
  auto first = openSqliteConn(dsn);
  // One connection, kept for good: an empty DSN names a private database
  // that lives only as long as its connection.
  return std::shared_ptr<Database>(new Database(Dialect::SQLite, dsn, kSQLiteOpen, kSQLiteOpen, std::move(first)));
}

std::shared_ptr<Database> Database::openPostgres(const std::string& conninfo) {
  auto first = openPgConn(conninfo);
  return std::shared_ptr<Database>(
      new Database(Dialect::Postgres, conninfo, kPostgresOpen, kPostgresIdle, std::move(first)));
}

std::shared_ptr<Database> Database::openSQLiteReaders(const std::string& dsn, size_t n) {
  auto first = openSqliteReader(dsn);
  std::shared_ptr<Database> d(new Database(Dialect::SQLite, dsn, n, n, std::move(first)));
  d->readOnly_ = true;
  return d;
}

std::shared_ptr<Database> Database::openPostgresReaders(const std::string& conninfo, size_t n) {
  auto first = openPgConn(conninfo);
  return std::shared_ptr<Database>(new Database(Dialect::Postgres, conninfo, n, n, std::move(first)));
}

size_t Database::openConnections() const {
  std::lock_guard lock(mu_);
  return open_;
}

size_t Database::idleConnections() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

std::unique_ptr<Conn> Database::openConn() const {
  if (dialect_ == Dialect::Postgres) return openPgConn(source_);
  return readOnly_ ? openSqliteReader(source_) : openSqliteConn(source_);
}

std::unique_ptr<Conn> Database::acquire() {
  std::unique_ptr<Conn> conn;
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      conn = std::move(idle_.back());
      idle_.pop_back();
    } else {
      // There are as many threads as allowed connections, so a job that
      // finds no idle connection is always within the limit.
      ++open_;
    }
  }
  if (conn) {
    if (conn->stillOpen()) {
      conn->allowReopen(true);
      return conn;
    }
    // Closed by the server while it lay idle: its place goes to a new one.
    conn.reset();
  }
  try {
    return openConn();
  } catch (...) {
    std::lock_guard lock(mu_);
    --open_;
    throw;
  }
}

void Database::release(std::unique_ptr<Conn> conn) noexcept {
  if (!conn) return;
  bool keep = true;
  try {
    conn->allowReopen(false);
    conn->setCancel(nullptr);
    // A job that left a transaction open must not hand it to the next job.
    if (!conn->broken() && conn->inTransaction()) conn->rollback();
  } catch (...) {
    keep = dialect_ == Dialect::SQLite;  // never lose SQLite's only connection
  }
  if (conn->broken()) keep = false;
  std::unique_ptr<Conn> closing;
  {
    std::lock_guard lock(mu_);
    if (keep && idle_.size() < maxIdle_) {
      idle_.push_back(std::move(conn));
    } else {
      --open_;
      closing = std::move(conn);
    }
  }
  // `closing` disconnects here, outside the lock.
}

}  // namespace varnodel::storage
