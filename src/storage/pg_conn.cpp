#include "storage/pg_conn.h"

#include <libpq-fe.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/platform.h"
#include "storage/statement_cache.h"

namespace varnodel::storage {
namespace {

constexpr size_t kCacheCapacity = 128;

std::string trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

DbError clientError(PGconn* pg) { return DbError(trimmed(PQerrorMessage(pg))); }

// One line: severity, primary message and SQLSTATE; the server's detail and
// position lines would break the one-line error answers of the handlers.
DbError resultError(const PGresult* res, PGconn* pg) {
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  if (!primary) {
    std::string text = trimmed(PQresultErrorMessage(res));
    return DbError(text.empty() ? trimmed(PQerrorMessage(pg)) : text);
  }
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
  const char* code = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  std::string text = std::string(severity ? severity : "ERROR") + ": " + primary;
  if (code) text += std::string(" (SQLSTATE ") + code + ")";
  return DbError(text, code ? code : "");
}

void silentNotice(void*, const char*) {
  // "relation already exists, skipping" and the like are not for the log.
}

struct ClearResult {
  void operator()(PGresult* res) const noexcept { PQclear(res); }
};
using Result = std::unique_ptr<PGresult, ClearResult>;

[[noreturn]] void scanError(const PGresult* res, int col, const std::string& what) {
  const char* name = PQfname(res, col);
  throw DbError("sql: Scan error on column index " + std::to_string(col) + ", name \"" + (name ? name : "") +
                "\": " + what);
}

class PgRows final : public Rows {
 public:
  explicit PgRows(Result res) : owned_(std::move(res)), res_(owned_.get()), count_(PQntuples(res_)) {}

  bool next() override {
    if (row_ < count_) ++row_;
    return row_ < count_;
  }
  int columns() const override { return PQnfields(res_); }
  bool isNull(int col) const override {
    check(col);
    return PQgetisnull(res_, row_, col) != 0;
  }

  int64_t int64(int col) const override {
    std::string_view v = value(col, "int64");
    int64_t out = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    if (ec != std::errc() || end != v.data() + v.size()) {
      scanError(res_, col, "converting \"" + std::string(v) + "\" to int64: invalid syntax");
    }
    return out;
  }

  double float64(int col) const override {
    std::string_view v = value(col, "float64");
    if (v == "NaN") return std::nan("");
    if (v == "Infinity") return HUGE_VAL;
    if (v == "-Infinity") return -HUGE_VAL;
    double out = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    if (ec != std::errc() || end != v.data() + v.size()) {
      scanError(res_, col, "converting \"" + std::string(v) + "\" to float64: invalid syntax");
    }
    return out;
  }

  std::string text(int col) const override { return std::string(value(col, "string")); }

 private:
  void check(int col) const {
    if (row_ < 0 || row_ >= count_) throw DbError("sql: Rows are closed or not positioned on a row");
    if (col < 0 || col >= PQnfields(res_)) throw DbError("sql: column index " + std::to_string(col) + " out of range");
  }
  std::string_view value(int col, const char* target) const {
    check(col);
    if (PQgetisnull(res_, row_, col)) scanError(res_, col, std::string("converting NULL to ") + target + " is unsupported");
    return {PQgetvalue(res_, row_, col), static_cast<size_t>(PQgetlength(res_, row_, col))};
  }

  Result owned_;
  const PGresult* res_;  // owned_, for the many reads
  int count_;
  int row_ = -1;
};

class PgConn final : public Conn {
 public:
  explicit PgConn(PGconn* pg) : Conn(Dialect::Postgres), pg_(pg), cancel_(PQgetCancel(pg)), cache_(kCacheCapacity) {
    PQsetNoticeProcessor(pg_, silentNotice, nullptr);
    wake_ = platform::openWakeChannel();
  }
  ~PgConn() override {
    setCancel(nullptr);
    PQfreeCancel(cancel_);
    PQfinish(pg_);
    platform::closeWakeChannel(wake_);
  }

  void setCancel(std::shared_ptr<CancelToken> token) override {
    if (token_) token_->clearInterrupter();
    drainWake();
    token_ = std::move(token);
    if (!token_) return;
    if (wake_.valid()) {
      // cancel() may come from a network thread, which must not wait for the
      // server: it only wakes this connection's thread, which sends the
      // cancel request itself.
      token_->setInterrupter([fd = wake_.write] { platform::ringWake(fd); });
    } else {
      token_->setInterrupter([this] { sendCancel(); });
    }
  }

  bool inTransaction() const override { return PQtransactionStatus(pg_) != PQTRANS_IDLE; }
  bool broken() const override { return broken_ || PQstatus(pg_) != CONNECTION_OK; }

  // An idle connection has nothing to read unless the server spoke on its
  // own: a notice, or its last error before closing and then the end of the
  // stream. Whatever is there is taken in, until nothing more is waiting or
  // libpq has seen the end.
  bool stillOpen() override {
    for (int round = 0; round < 8 && !broken(); ++round) {
      const int socket = PQsocket(pg_);
      if (socket < 0) return false;
      int r = platform::waitReadable(socket, -1, 0);
      if (r == 0) return true;
      if (r < 0) return false;
      if (!PQconsumeInput(pg_)) broken_ = true;
    }
    return !broken();
  }

 protected:
  void doExec(std::string_view sql, std::span<const Param> params) override {
    run(sql, params.data(), params.size());
  }

  std::unique_ptr<Rows> doQuery(std::string_view sql, std::span<const Param> params) override {
    return std::make_unique<PgRows>(run(sql, params.data(), params.size()));
  }

  void doExecScript(std::string_view sql) override {
    begin_();
    std::string text(sql);
    if (!PQsendQuery(pg_, text.c_str())) throw lost();
    // The simple protocol gives one result per statement; the first error
    // stops the rest, so it is the one reported.
    Result failed;
    while (Result res = getResult()) {
      if (!failed && !ok(res.get())) failed = std::move(res);
    }
    if (failed) failStatement(failed.get());
    if (broken()) throw lost();
  }

  bool reopen() override {
    PQreset(pg_);
    if (PQstatus(pg_) != CONNECTION_OK) throw clientError(pg_);
    // A new session: its backend, and so its cancel key, is another, and
    // the statements prepared on the old one are gone.
    PQfreeCancel(cancel_);
    cancel_ = PQgetCancel(pg_);
    cache_.clear([](const std::string&) {});
    stale_.clear();
    broken_ = false;
    return true;
  }

  void doExecEach(std::string_view sql, size_t paramsPerRow, std::span<const Param> params) override {
    if (paramsPerRow == 0 || params.size() % paramsPerRow != 0) {
      throw DbError("storage: execEach needs whole rows of a positive number of parameters");
    }
    begin_();
    if (params.empty()) return;
    // Checked before anything is sent, so that a refused value cannot leave
    // a half-sent pipeline behind.
    for (const Param& p : params) checkText(p);
    const std::string& name = prepared(sql);
    if (!PQenterPipelineMode(pg_)) throw clientError(pg_);
    const int n = static_cast<int>(paramsPerRow);
    for (size_t i = 0; i < params.size(); i += paramsPerRow) {
      encode(params.data() + i, paramsPerRow);
      if (!PQsendQueryPrepared(pg_, name.c_str(), n, values_.data(), nullptr, nullptr, 0)) {
        broken_ = true;
        throw clientError(pg_);
      }
    }
    if (!PQpipelineSync(pg_)) {
      broken_ = true;
      throw clientError(pg_);
    }
    // The server stops at the first failing row and reports the rest as
    // aborted; read everything up to the sync so the connection stays usable.
    Result failed;
    int emptyInARow = 0;
    for (;;) {
      Result res = getResult();
      if (!res) {
        if (broken() || ++emptyInARow > 1) {
          broken_ = true;
          throw lost();
        }
        continue;
      }
      emptyInARow = 0;
      ExecStatusType st = PQresultStatus(res.get());
      if (st == PGRES_PIPELINE_SYNC) break;
      if (!failed && st == PGRES_FATAL_ERROR) failed = std::move(res);
    }
    if (!PQexitPipelineMode(pg_)) broken_ = true;
    if (failed) failStatement(failed.get());
  }

 private:
  void sendCancel() {
    char err[256];
    PQcancel(cancel_, err, sizeof err);
  }

  void drainWake() {
    if (wake_.valid()) platform::drainWake(wake_.read);
  }

  // Before each statement: a finished token refuses it, and statements whose
  // cache entries were dropped are released while no transaction is open.
  void begin_() {
    if (token_) {
      if (auto why = token_->reason()) throw CancelledError(*why);
    }
    cancelSent_ = false;
    if (!stale_.empty() && PQtransactionStatus(pg_) == PQTRANS_IDLE) {
      std::string text;
      for (const auto& name : stale_) text += "DEALLOCATE " + name + ";";
      stale_.clear();
      const Result ignored(PQexec(pg_, text.c_str()));
    }
  }

  static bool ok(const PGresult* res) {
    switch (PQresultStatus(res)) {
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK:
      case PGRES_EMPTY_QUERY:
      case PGRES_PIPELINE_SYNC:
        return true;
      default:
        return false;
    }
  }

  DbError lost() {
    broken_ = broken_ || PQstatus(pg_) != CONNECTION_OK;
    return clientError(pg_);
  }

  // The error of a failed statement: the token's reason when the token ended
  // it, otherwise the server's text.
  [[noreturn]] void failStatement(const PGresult* res) {
    if (token_ && token_->done()) {
      if (auto why = token_->reason()) throw CancelledError(*why);
    }
    throw resultError(res, pg_);
  }

  // Next result of the running command. With a token set the wait is on the
  // socket, so that the deadline can send the cancel request.
  Result getResult() {
    if (token_) {
      while (PQisBusy(pg_)) {
        if (!cancelSent_ && token_->done()) {
          cancelSent_ = true;
          sendCancel();
        }
        int timeout = -1;
        if (!cancelSent_ && token_->deadline()) {
          auto left = std::chrono::ceil<std::chrono::milliseconds>(*token_->deadline() - CancelToken::Clock::now());
          timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
        }
        int r = platform::waitReadable(PQsocket(pg_), wake_.read, timeout);
        if (r < 0) {
          broken_ = true;
          break;
        }
        if (r & 2) drainWake();                          // the loop's top sends the cancel
        if ((r & 1) && !PQconsumeInput(pg_)) break;  // PQgetResult reports it
      }
    }
    return Result(PQgetResult(pg_));
  }

  // Runs one statement to completion and returns its result.
  Result run(std::string_view sql, const Param* params, size_t n) {
    begin_();
    for (size_t i = 0; i < n; ++i) checkText(params[i]);
    int sent;
    if (n == 0) {
      // Not worth a cached name: BEGIN, COMMIT, DDL and the like.
      text_.assign(sql);
      sent = PQsendQueryParams(pg_, text_.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
    } else {
      const std::string& name = prepared(sql);
      encode(params, n);
      sent = PQsendQueryPrepared(pg_, name.c_str(), static_cast<int>(n), values_.data(), nullptr, nullptr, 0);
    }
    if (!sent) throw lost();
    return finish();
  }

  // Collects the one result of a sent statement; throws if it failed.
  Result finish() {
    Result first;
    while (Result res = getResult()) {
      if (!first) first = std::move(res);
    }
    if (!first) throw lost();
    if (!ok(first.get())) failStatement(first.get());
    return first;
  }

  const std::string& prepared(std::string_view sql) {
    if (auto* e = cache_.find(sql)) return e->handle;
    std::string name = "vn" + std::to_string(++names_);
    text_.assign(sql);
    if (!PQsendPrepare(pg_, name.c_str(), text_.c_str(), 0, nullptr)) throw lost();
    finish();
    return cache_.insert(sql, name, [this](const std::string& old) { stale_.push_back(old); }).handle;
  }

  static void checkText(const Param& p) {
    if (auto* s = std::get_if<std::string_view>(&p); s && s->find('\0') != std::string_view::npos) {
      // Text parameters travel NUL-terminated, so the rest would be cut off
      // without a word.
      throw DbError("storage: a text parameter holds a NUL byte, which PostgreSQL text cannot store");
    }
  }

  // Writes the parameters as NUL-terminated texts into one reused buffer;
  // the server parses each as the type it inferred for its placeholder.
  void encode(const Param* p, size_t n) {
    constexpr size_t kNull = static_cast<size_t>(-1);
    arena_.clear();
    offsets_.clear();
    for (size_t i = 0; i < n; ++i) {
      const Param& v = p[i];
      switch (v.index()) {
        case 1: {
          char buf[24];
          auto r = std::to_chars(buf, buf + sizeof buf, *std::get_if<int64_t>(&v));
          offsets_.push_back(arena_.size());
          arena_.append(buf, r.ptr);
          break;
        }
        case 2: {
          double d = *std::get_if<double>(&v);
          offsets_.push_back(arena_.size());
          if (std::isnan(d)) {
            arena_ += "NaN";
          } else if (std::isinf(d)) {
            arena_ += d > 0 ? "Infinity" : "-Infinity";
          } else {
            // Shortest form that reads back to the same double.
            char buf[32];
            auto r = std::to_chars(buf, buf + sizeof buf, d);
            arena_.append(buf, r.ptr);
          }
          break;
        }
        case 3: {
          std::string_view s = *std::get_if<std::string_view>(&v);
          offsets_.push_back(arena_.size());
          arena_.append(s.data() ? s.data() : "", s.size());
          break;
        }
        default:
          offsets_.push_back(kNull);
          continue;
      }
      arena_.push_back('\0');
    }
    values_.resize(n);
    for (size_t i = 0; i < n; ++i) values_[i] = offsets_[i] == kNull ? nullptr : arena_.data() + offsets_[i];
  }

  PGconn* pg_;
  PGcancel* cancel_;
  platform::WakeChannel wake_;  // cancel() rings it, the waiting statement waits on it
  StatementCache<std::string> cache_;
  std::vector<std::string> stale_;
  uint64_t names_ = 0;
  std::shared_ptr<CancelToken> token_;
  bool cancelSent_ = false;
  bool broken_ = false;
  std::string text_;
  std::string arena_;
  std::vector<size_t> offsets_;
  std::vector<const char*> values_;
};

}  // namespace

std::unique_ptr<Conn> openPgConn(const std::string& conninfo) {
  // The connection string is expanded in place of dbname; the text of this
  // system is UTF-8 whatever the server's default.
  const char* keys[] = {"dbname", "client_encoding", nullptr};
  const char* values[] = {conninfo.c_str(), "UTF8", nullptr};
  PGconn* pg = PQconnectdbParams(keys, values, 1);
  if (!pg) throw DbError("out of memory");
  if (PQstatus(pg) != CONNECTION_OK) {
    DbError err = clientError(pg);
    PQfinish(pg);
    throw err;
  }
  auto conn = std::make_unique<PgConn>(pg);
  conn->queryRow("SELECT 1", {}, [](Rows& r) { return r.int64(0); });
  return conn;
}

}  // namespace varnodel::storage
