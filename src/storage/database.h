#pragma once
// The database layer: one process-wide handle over SQLite or PostgreSQL.
//
// Threading: the network threads never block on the database. Every piece of
// database work runs on the handle's own threads, one pooled connection per
// running job (SQLite: 1 thread, 1 connection; PostgreSQL: up to 10, at most
// 5 kept idle). Jobs queue first in, first out while all connections are busy.
// A Conn, and every Rows or Transaction made from it, belongs to the job that
// received it and must not escape it.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace varnodel::storage {

enum class Dialect { SQLite, Postgres };

// An error of the engine or the client; what() is its text.
class DbError : public std::runtime_error {
 public:
  explicit DbError(const std::string& text, std::string sqlState = {}, int engineCode = 0)
      : std::runtime_error(text), sqlState_(std::move(sqlState)), engineCode_(engineCode) {}
  // PostgreSQL's five-character SQLSTATE, empty for SQLite and client faults.
  const std::string& sqlState() const noexcept { return sqlState_; }
  // SQLite's extended result code, 0 for PostgreSQL.
  int engineCode() const noexcept { return engineCode_; }

 private:
  std::string sqlState_;
  int engineCode_;
};

// A single-row query found no row.
class NoRowsError : public DbError {
 public:
  NoRowsError() : DbError("sql: no rows in result set") {}
};

// A statement ended because its CancelToken was cancelled or ran out of time;
// what() is the token's reason.
class CancelledError : public DbError {
 public:
  explicit CancelledError(const std::string& reason) : DbError(reason) {}
};

// A bound statement argument. String data must outlive the call that takes it.
using Param = std::variant<std::nullptr_t, int64_t, double, std::string_view>;

// Ends the statements of one request early: when cancel() is called from any
// thread, or when the optional deadline passes. Statements run while it is set
// on a connection check it and fail with CancelledError(reason).
class CancelToken {
 public:
  using Clock = std::chrono::steady_clock;

  CancelToken() = default;
  explicit CancelToken(Clock::duration timeout, std::string deadlineReason = "context deadline exceeded");
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  // The first reason given wins; later calls change nothing.
  void cancel(std::string reason = "context canceled");
  // True once cancelled or past the deadline. Cheap enough for hot loops.
  bool done() const noexcept;
  // The reason once done(), otherwise nullopt.
  std::optional<std::string> reason() const;
  std::optional<Clock::time_point> deadline() const noexcept { return deadline_; }

  // For connections: `interrupt` is called (under the token's lock) by
  // cancel() while registered, so a statement blocked in the server ends at
  // once. Unregistering waits for a running call to finish.
  void setInterrupter(std::function<void()> interrupt);
  void clearInterrupter();

 private:
  std::atomic<bool> cancelled_{false};
  std::optional<Clock::time_point> deadline_;
  std::string deadlineReason_;
  mutable std::mutex mu_;
  std::string reason_;
  std::function<void()> interrupt_;
};

// A forward-only cursor. Read each result to its end or destroy it before the
// next statement on the same connection.
class Rows {
 public:
  virtual ~Rows() = default;
  // False at the end; throws DbError if an error ends the stream.
  virtual bool next() = 0;
  virtual int columns() const = 0;
  virtual bool isNull(int col) const = 0;
  // Typed reads throw DbError on NULL (a NULL into a non-nullable target is an
  // error) and on values that do not convert.
  virtual int64_t int64(int col) const = 0;
  virtual double float64(int col) const = 0;
  virtual std::string text(int col) const = 0;
  std::optional<double> nullableFloat64(int col) const;
  std::optional<int64_t> nullableInt64(int col) const;
  std::optional<std::string> nullableText(int col) const;
};

std::string rebindQuery(Dialect dialect, std::string_view sql);

// Markers for n parameters from number `first` on, e.g. an "IN (...)" list:
// "$4, $5, ..." on PostgreSQL, "?, ?, ..." on SQLite. SQLite takes "$4" as a
// name and looks each one up among those before it (a list of tens of
// thousands takes minutes to prepare); a bare "?" takes the next number, so
// the markers before the list must be numbered 1 to first - 1 in the order
// they appear. Only markers built from a count ever reach the SQL text.
std::string paramList(Dialect dialect, size_t first, size_t n);

// One pooled connection, used on a database thread only.
class Conn {
 public:
  virtual ~Conn() = default;
  Dialect dialect() const noexcept { return dialect_; }
  // "?" -> "$1", "$2", ... on PostgreSQL (purely textual, left to right);
  // unchanged on SQLite.
  std::string rebindQuery(std::string_view sql) const { return storage::rebindQuery(dialect_, sql); }

  void exec(std::string_view sql, std::span<const Param> params = {}) { doExec(sql, params); }
  void exec(std::string_view sql, std::initializer_list<Param> params) {
    doExec(sql, std::span<const Param>(params.begin(), params.size()));
  }
  std::unique_ptr<Rows> query(std::string_view sql, std::span<const Param> params = {}) {
    return doQuery(sql, params);
  }
  std::unique_ptr<Rows> query(std::string_view sql, std::initializer_list<Param> params) {
    return doQuery(sql, std::span<const Param>(params.begin(), params.size()));
  }
  // read(Rows&) on the first row; NoRowsError when there is none.
  template <class F>
  auto queryRow(std::string_view sql, std::span<const Param> params, F&& read) {
    auto rows = doQuery(sql, params);
    if (!rows->next()) throw NoRowsError();
    return std::forward<F>(read)(*rows);
  }
  template <class F>
  auto queryRow(std::string_view sql, std::initializer_list<Param> params, F&& read) {
    return queryRow(sql, std::span<const Param>(params.begin(), params.size()), std::forward<F>(read));
  }
  // Several statements in one text, without parameters. SQLite runs them one
  // after another and stops at the first failure; PostgreSQL runs the whole
  // text as one implicit transaction unless one is open.
  void execScript(std::string_view sql) { doExecScript(sql); }
  // Runs the statement once per row of `params` (paramsPerRow values each),
  // in order, and stops at the first failure, which it throws. Meant for use
  // inside a transaction: outside one, SQLite keeps the rows before the
  // failure while PostgreSQL, which sends the rows as one pipeline, keeps none.
  void execEach(std::string_view sql, size_t paramsPerRow, std::span<const Param> params) {
    doExecEach(sql, paramsPerRow, params);
  }
  // Plain BEGIN: SQLite's default deferred mode, PostgreSQL's default
  // isolation. A pooled connection found broken here is opened again once
  // and BEGIN sent again: nothing of the transaction has run, so nothing is
  // lost or done twice. Within a transaction nothing is ever retried.
  void begin();
  void commit() { doExec("COMMIT", {}); }
  void rollback() { doExec("ROLLBACK", {}); }
  // Statements run from now on check `token` (nullptr removes it); the pool
  // removes it when the job ends. A finished token refuses new statements.
  virtual void setCancel(std::shared_ptr<CancelToken> token) = 0;

  // For the pool: true while a transaction is open.
  virtual bool inTransaction() const = 0;
  // For the pool: the connection cannot be used again.
  virtual bool broken() const = 0;
  // For the pool, on an idle connection, without a round trip: false when the
  // server has closed it meanwhile (a restart, an administrator).
  virtual bool stillOpen() { return !broken(); }
  // For the pool: the connection may reopen itself at its next BEGIN.
  void allowReopen(bool allow) noexcept { mayReopen_ = allow; }

 protected:
  explicit Conn(Dialect d) : dialect_(d) {}
  virtual void doExec(std::string_view sql, std::span<const Param> params) = 0;
  virtual std::unique_ptr<Rows> doQuery(std::string_view sql, std::span<const Param> params) = 0;
  virtual void doExecScript(std::string_view sql) = 0;
  virtual void doExecEach(std::string_view sql, size_t paramsPerRow, std::span<const Param> params) = 0;
  // Connects afresh with the same settings; throws DbError when that fails.
  // False where the engine has nothing to reconnect (SQLite).
  virtual bool reopen() { return false; }

 private:
  Dialect dialect_;
  bool mayReopen_ = false;
};

// Begins in the constructor; rolls back in the destructor unless committed.
// Statements go to the connection itself.
class Transaction {
 public:
  explicit Transaction(Conn& conn);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // A failed commit leaves the transaction to the destructor's rollback.
  void commit();
  void rollback();

 private:
  Conn& live();
  Conn& conn_;
  bool finished_ = false;
};

namespace detail {

// The result of a job carried back to the awaiting coroutine.
template <class R>
struct Outcome {
  std::exception_ptr error;
  std::optional<R> value;
  R take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};
template <>
struct Outcome<void> {
  std::exception_ptr error;
  void take() {
    if (error) std::rethrow_exception(error);
  }
};

template <class R, class F>
Outcome<R> capture(F&& f) noexcept {
  Outcome<R> out;
  try {
    if constexpr (std::is_void_v<R>) {
      f();
    } else {
      out.value.emplace(f());
    }
  } catch (...) {
    out.error = std::current_exception();
  }
  return out;
}

}  // namespace detail

class Database {
 public:
  // Open one connection and ping it; throw DbError with the engine's or the
  // client's text on failure.
  static std::shared_ptr<Database> openSQLite(const std::string& dsn);
  static std::shared_ptr<Database> openPostgres(const std::string& conninfo);
  // A pool for reads only, beside the handle that writes: read-only SQLite
  // connections (WAL databases, whose readers and writer never wait for one
  // another), or a few more PostgreSQL connections, so that long reads never
  // queue ahead of the frames being stored.
  static std::shared_ptr<Database> openSQLiteReaders(const std::string& dsn, size_t n);
  static std::shared_ptr<Database> openPostgresReaders(const std::string& conninfo, size_t n);
  // Waits for queued jobs, then closes every connection.
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  Dialect dialect() const noexcept { return dialect_; }
  std::string rebindQuery(std::string_view sql) const { return storage::rebindQuery(dialect_, sql); }
  size_t maxOpen() const noexcept { return maxOpen_; }
  size_t maxIdle() const noexcept { return maxIdle_; }
  size_t openConnections() const;
  size_t idleConnections() const;
  // Jobs that found every connection busy and queued, and their time queued
  // in all (nanoseconds), since the handle opened.
  uint64_t waits() const noexcept { return waits_.load(std::memory_order_relaxed); }
  uint64_t waitNanos() const noexcept { return waitNanos_.load(std::memory_order_relaxed); }

  // Runs fn(Conn&) on a database thread with a pooled connection; the
  // awaiting coroutine resumes on its own executor. Exceptions of fn reach
  // the awaiting coroutine.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F, Conn&>> run(F fn) {
    using R = std::invoke_result_t<F, Conn&>;
    static_assert(!std::is_reference_v<R>, "a job returns a value, not a reference");
    // GCC 12 destroys a closure written inside a co_await expression twice;
    // with nothing to destroy, that is harmless. Capture pointers, references
    // and plain values; keep anything that owns memory in the coroutine frame.
    static_assert(std::is_trivially_destructible_v<F>,
                  "a job captures only trivially destructible values (pointers, references, numbers)");
    auto out = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                    void(detail::Outcome<R>)>(
        [this](auto handler, F job) {
          // Keeps the caller's event loop alive while the job is away.
          auto work = boost::asio::make_work_guard(handler);
          boost::asio::post(threads_, [this, job = std::move(job), handler = std::move(handler),
                                       work = std::move(work), queuedAt = queued()]() mutable {
            auto out = detail::capture<R>([&]() -> R {
              Started started(*this, queuedAt);
              return withConn(job);
            });
            auto home = work.get_executor();
            boost::asio::post(home, [handler = std::move(handler), out = std::move(out)]() mutable {
              std::move(handler)(std::move(out));
            });
          });
        },
        boost::asio::use_awaitable, std::move(fn));
    co_return out.take();
  }

  // Blocking form for start-up, tests and benchmarks. Never call it from a
  // network thread or from inside another job.
  template <class F>
  std::invoke_result_t<F, Conn&> runSync(F fn) {
    using R = std::invoke_result_t<F, Conn&>;
    refuseNestedSync();
    // Shared with the posted job: the task may still be unwinding on the
    // database thread after the waiting caller has its result.
    auto task = std::make_shared<std::packaged_task<R()>>([this, &fn, queuedAt = queued()]() -> R {
      Started started(*this, queuedAt);
      return withConn(fn);
    });
    auto result = task->get_future();
    boost::asio::post(threads_, [task] { (*task)(); });
    return result.get();
  }

 private:
  Database(Dialect dialect, std::string source, size_t maxOpen, size_t maxIdle,
           std::unique_ptr<Conn> first);

  struct Lease {
    Database& owner;
    std::unique_ptr<Conn> conn;
    ~Lease() { owner.release(std::move(conn)); }
  };

  template <class F>
  auto withConn(F& fn) {
    Lease lease{*this, acquire()};
    JobScope scope;
    return fn(*lease.conn);
  }

  // Pool waits: a job posted while every connection is busy notes when; it
  // is counted as a wait when it starts. Jobs in flight are counted with a
  // relaxed atomic, so a job that finds a connection free pays no clock read.
  using WaitClock = std::chrono::steady_clock;
  std::optional<WaitClock::time_point> queued() noexcept {
    if (inFlight_.fetch_add(1, std::memory_order_relaxed) < maxOpen_) return std::nullopt;
    return WaitClock::now();
  }
  struct Started {
    Database& db;
    Started(Database& d, std::optional<WaitClock::time_point> queuedAt) : db(d) {
      if (!queuedAt) return;
      const auto waited = std::chrono::duration_cast<std::chrono::nanoseconds>(WaitClock::now() - *queuedAt);
      db.waits_.fetch_add(1, std::memory_order_relaxed);
      db.waitNanos_.fetch_add(static_cast<uint64_t>(waited.count()), std::memory_order_relaxed);
    }
    ~Started() { db.inFlight_.fetch_sub(1, std::memory_order_relaxed); }
  };

  // Marks the current thread as running a job, for refuseNestedSync.
  struct JobScope {
    JobScope();
    ~JobScope();
  };

  std::unique_ptr<Conn> acquire();
  void release(std::unique_ptr<Conn> conn) noexcept;
  std::unique_ptr<Conn> openConn() const;
  static void refuseNestedSync();

  Dialect dialect_;
  std::string source_;
  bool readOnly_ = false;
  size_t maxOpen_;
  size_t maxIdle_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;
  size_t open_ = 0;
  std::atomic<size_t> inFlight_{0};
  std::atomic<uint64_t> waits_{0};
  std::atomic<uint64_t> waitNanos_{0};
  // One thread per connection: a job never waits for a connection, only for
  // a thread, and the pool's queue is first in, first out.
  boost::asio::thread_pool threads_;
};

// The process-wide handle, set by initDBWithConfig and never closed while
// serving.
extern std::shared_ptr<Database> db;
// The read pool, when the database has one (PostgreSQL, SQLite in WAL mode on
// a named file); unset otherwise, and reads share `db`.
extern std::shared_ptr<Database> dbRead;
// The handle read endpoints use: dbRead when set, otherwise db.
std::shared_ptr<Database> readDb();

}  // namespace varnodel::storage
