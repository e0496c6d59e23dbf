#pragma once
// Background checkpoints for an SQLite database in WAL mode (internal to the
// storage layer).
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "storage/sqlite_handle.h"

namespace varnodel::storage {

// Copies the write-ahead log back into the database file on a thread and a
// connection of its own. SQLite's automatic checkpoint runs inside the commit
// that crosses the log's size limit: copying some 4 MB and syncing the file
// there stalls that commit, and every frame queued behind it, for 10-20 ms.
// Here the writer only signals; the copy runs beside it. Should the log
// outgrow kInlinePages all the same (the thread starved of CPU), the writer
// checkpoints inline again, as SQLite would, so the log stays bounded.
class SqliteCheckpointer {
 public:
  // SQLite's own default limit for the automatic checkpoint.
  static constexpr int kCheckpointPages = 1000;
  static constexpr int kInlinePages = 16 * kCheckpointPages;

  // Takes over checkpointing of `db` when its main database is a named file in
  // WAL mode; nullptr otherwise (the engine's automatic checkpoint stays).
  // `db` must outlive the result; destroy the result before closing `db`.
  static std::unique_ptr<SqliteCheckpointer> attach(sqlite3* db);

  ~SqliteCheckpointer();
  SqliteCheckpointer(const SqliteCheckpointer&) = delete;
  SqliteCheckpointer& operator=(const SqliteCheckpointer&) = delete;

 private:
  SqliteCheckpointer(sqlite3* writer, SqliteHandle own);
  static int onCommit(void* self, sqlite3* db, const char* dbName, int pages);
  void loop();

  sqlite3* writer_;
  SqliteHandle own_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool wanted_ = false;
  bool stop_ = false;
  std::atomic<bool> pending_{false};  // a request not yet taken up by the thread
  std::thread thread_;
};

}  // namespace varnodel::storage
