#include "storage/sqlite_checkpointer.h"

#include <strings.h>

#include "core/logger.h"

namespace varnodel::storage {
namespace {

// One text value of a PRAGMA on `db`, or "" when it gives none.
std::string pragmaText(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    if (const auto* text = sqlite3_column_text(st, 0)) out = reinterpret_cast<const char*>(text);
  }
  sqlite3_finalize(st);
  return out;
}

}  // namespace

std::unique_ptr<SqliteCheckpointer> SqliteCheckpointer::attach(sqlite3* db) {
  const char* file = sqlite3_db_filename(db, "main");
  if (!file || !*file) return nullptr;  // private or in-memory database
  if (sqlite3_db_readonly(db, "main") != 0) return nullptr;
  if (strcasecmp(pragmaText(db, "PRAGMA journal_mode").c_str(), "wal") != 0) return nullptr;

  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(file, &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  SqliteHandle own(raw);
  if (rc != SQLITE_OK) return nullptr;  // the writer keeps checkpointing for itself
  // A checkpoint syncs as its connection's setting says: the operator's
  // choice for the writer holds for the copy too.
  const std::string sync = "PRAGMA synchronous = " + pragmaText(db, "PRAGMA synchronous");
  sqlite3_exec(raw, sync.c_str(), nullptr, nullptr, nullptr);

  std::unique_ptr<SqliteCheckpointer> cp(new SqliteCheckpointer(db, std::move(own)));
  // Replaces the automatic checkpoint, which is itself a log hook.
  sqlite3_wal_hook(db, &SqliteCheckpointer::onCommit, cp.get());
  return cp;
}

SqliteCheckpointer::SqliteCheckpointer(sqlite3* writer, SqliteHandle own)
    : writer_(writer), own_(std::move(own)), thread_([this] { loop(); }) {}

SqliteCheckpointer::~SqliteCheckpointer() {
  sqlite3_wal_hook(writer_, nullptr, nullptr);
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

// Runs on the writer's thread after each commit, with the log's size in pages.
int SqliteCheckpointer::onCommit(void* self, sqlite3* db, const char* dbName, int pages) {
  auto* cp = static_cast<SqliteCheckpointer*>(self);
  if (pages >= kInlinePages) {
    sqlite3_wal_checkpoint_v2(db, dbName, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  } else if (pages >= kCheckpointPages && !cp->pending_.exchange(true)) {
    {
      std::lock_guard lock(cp->mu_);
      cp->wanted_ = true;
    }
    cp->wake_.notify_one();
  }
  return SQLITE_OK;
}

void SqliteCheckpointer::loop() {
  bool reported = false;
  std::unique_lock lock(mu_);
  while (true) {
    wake_.wait(lock, [this] { return wanted_ || stop_; });
    if (stop_) return;
    wanted_ = false;
    pending_ = false;
    lock.unlock();
    // Passive: copies what no reader still needs and never waits on the
    // writer. The writer starts the log afresh once a copy is complete.
    int rc = sqlite3_wal_checkpoint_v2(own_.get(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY && !reported) {
      reported = true;  // once: the inline checkpoint keeps the log bounded
      logLine(std::string("SQLite background checkpoint failed: ") + sqlite3_errmsg(own_.get()));
    }
    lock.lock();
  }
}

}  // namespace varnodel::storage
