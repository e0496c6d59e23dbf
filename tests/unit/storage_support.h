#pragma once
// Helpers for the database layer tests: scratch SQLite files and scratch
// PostgreSQL databases, each dropped again by its owner.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

namespace varnodel::storage::testing {

// A fresh directory under the system temp dir, removed with its content.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> seq{0};
    path_ = std::filesystem::temp_directory_path() /
            ("varnodel-storage-" + std::to_string(::getpid()) + "-" + std::to_string(seq++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::filesystem::path file(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The libpq connection string of the test server, or nullptr when unset.
inline const char* testPg() {
  const char* s = std::getenv("VARNODEL_TEST_PG");
  return s && *s ? s : nullptr;
}

// Runs one administrative statement on the test server's own database.
inline void adminExec(const std::string& conninfo, const std::string& sql) {
  PGconn* pg = PQconnectdb(conninfo.c_str());
  std::string err;
  if (PQstatus(pg) != CONNECTION_OK) {
    err = PQerrorMessage(pg);
  } else {
    PGresult* res = PQexec(pg, sql.c_str());
    if (PQresultStatus(res) != PGRES_COMMAND_OK) err = PQresultErrorMessage(res);
    PQclear(res);
  }
  PQfinish(pg);
  if (!err.empty()) throw std::runtime_error(sql + ": " + err);
}

// A database of its own on the test server for one test suite, created on
// construction and dropped (with any sessions left on it) on destruction.
class PgScratchDb {
 public:
  PgScratchDb() {
    std::random_device rd;
    name_ = "varnodel_storage_" + std::to_string(::getpid()) + "_" + std::to_string(rd() % 1000000);
    adminExec(testPg(), "CREATE DATABASE " + name_);
  }
  ~PgScratchDb() {
    try {
      adminExec(testPg(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
  PgScratchDb(const PgScratchDb&) = delete;
  PgScratchDb& operator=(const PgScratchDb&) = delete;

  const std::string& name() const { return name_; }
  // libpq takes the last of repeated keys, so appending dbname redirects the
  // test server's string to the scratch database.
  std::string conninfo() const { return std::string(testPg()) + " dbname=" + name_; }

 private:
  std::string name_;
};

}  // namespace varnodel::storage::testing
