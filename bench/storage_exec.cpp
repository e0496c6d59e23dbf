// Rows of one capture frame (4096 single-row INSERTs in one transaction)
// through execEach, against the bare client library doing the same work:
//   SQLite: execEach vs a prepared statement bound and stepped per row;
//   PostgreSQL: execEach (one pipeline) vs one PQexecPrepared round trip per row.
// The ratios of the medians are printed at the end. Run pinned and repeated:
//   taskset -c 1 ./bench_storage_exec --benchmark_repetitions=9
// PostgreSQL cases need VARNODEL_TEST_PG (a libpq connection string of a role
// that may create databases); they work in a scratch database dropped at exit.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage/database.h"
#include "storage/schema.h"

namespace {

using namespace varnodel::storage;

constexpr int kRows = 4096;
constexpr const char* kInsert = "INSERT INTO data_x1 (batch_counter, sn, data_value) VALUES (?, ?, ?)";
const std::string kSN = "SN-BENCH-0001";

// Same settings on both sides: a file database in WAL mode, synchronous NORMAL.
std::string sqlitePath(const char* name) {
  return (std::filesystem::temp_directory_path() / (std::string("varnodel-bench-") + std::to_string(::getpid()) +
                                                    "-" + name + ".db"))
      .string();
}

void removeSqlite(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
}

void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

void BM_SQLite_RawCApi(benchmark::State& state) {
  std::string path = sqlitePath("raw");
  removeSqlite(path);
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr),
        db);
  sqlite3_busy_timeout(db, 5000);
  check(sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;", nullptr, nullptr, nullptr), db);
  check(sqlite3_exec(db, std::string(kSQLiteSchema).c_str(), nullptr, nullptr, nullptr), db);
  sqlite3_stmt *ins, *begin, *commit;
  check(sqlite3_prepare_v2(db, kInsert, -1, &ins, nullptr), db);
  check(sqlite3_prepare_v2(db, "BEGIN", -1, &begin, nullptr), db);
  check(sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr), db);
  int64_t batch = 0;
  for (auto _ : state) {
    ++batch;
    check(sqlite3_step(begin), db);
    sqlite3_reset(begin);
    for (int i = 0; i < kRows; ++i) {
      sqlite3_bind_int64(ins, 1, batch);
      sqlite3_bind_text(ins, 2, kSN.data(), static_cast<int>(kSN.size()), SQLITE_STATIC);
      sqlite3_bind_double(ins, 3, i * 0.25);
      check(sqlite3_step(ins), db);
      sqlite3_reset(ins);
    }
    check(sqlite3_step(commit), db);
    sqlite3_reset(commit);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  sqlite3_finalize(ins);
  sqlite3_finalize(begin);
  sqlite3_finalize(commit);
  sqlite3_close(db);
  removeSqlite(path);
}

// One frame the way the capture writer does it: a job on the database thread,
// the parameters laid out once per frame, a transaction, execEach.
void runFrames(benchmark::State& state, Database& d) {
  std::vector<Param> params;
  params.reserve(kRows * 3);
  int64_t batch = 0;
  const std::string sql = d.rebindQuery(kInsert);
  for (auto _ : state) {
    ++batch;
    d.runSync([&](Conn& c) {
      params.clear();
      for (int i = 0; i < kRows; ++i) params.insert(params.end(), {batch, std::string_view(kSN), i * 0.25});
      Transaction tx(c);
      c.execEach(sql, 3, params);
      tx.commit();
    });
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_SQLite_ExecEach(benchmark::State& state) {
  std::string path = sqlitePath("each");
  removeSqlite(path);
  {
    auto d = Database::openSQLite("file:" + path + "?_journal_mode=WAL&_synchronous=NORMAL");
    d->runSync([](Conn& c) { createTablesSQLite(c); });
    runFrames(state, *d);
  }
  removeSqlite(path);
}

// The same frames with the whole measuring loop inside one job, so that the
// CPU time is that of the database thread and compares with the raw loop's
// even on a busy machine.
void BM_SQLite_ExecEachInOneJob(benchmark::State& state) {
  std::string path = sqlitePath("job");
  removeSqlite(path);
  {
    auto d = Database::openSQLite("file:" + path + "?_journal_mode=WAL&_synchronous=NORMAL");
    d->runSync([&](Conn& c) {
      createTablesSQLite(c);
      std::vector<Param> params;
      params.reserve(kRows * 3);
      int64_t batch = 0;
      for (auto _ : state) {
        ++batch;
        params.clear();
        for (int i = 0; i < kRows; ++i) params.insert(params.end(), {batch, std::string_view(kSN), i * 0.25});
        Transaction tx(c);
        c.execEach(kInsert, 3, params);
        tx.commit();
      }
    });
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  removeSqlite(path);
}

// A scratch database on the test server for the PostgreSQL cases.
class PgScratch {
 public:
  static PgScratch* get() {
    static PgScratch* instance = std::getenv("VARNODEL_TEST_PG") && *std::getenv("VARNODEL_TEST_PG") ? new PgScratch
                                                                                                      : nullptr;
    return instance;
  }
  std::string conninfo() const { return base_ + " dbname=" + name_; }
  ~PgScratch() { admin("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)"); }

  static void dropAtExit() { delete get(); }

 private:
  PgScratch() : base_(std::getenv("VARNODEL_TEST_PG")), name_("varnodel_bench_" + std::to_string(::getpid())) {
    admin("CREATE DATABASE " + name_);
    auto d = Database::openPostgres(conninfo());
    d->runSync([](Conn& c) { createTablesPostgres(c); });
  }
  void admin(const std::string& sql) const {
    PGconn* pg = PQconnectdb(base_.c_str());
    PGresult* res = PQexec(pg, sql.c_str());
    if (PQresultStatus(res) != PGRES_COMMAND_OK) std::fprintf(stderr, "%s: %s", sql.c_str(), PQerrorMessage(pg));
    PQclear(res);
    PQfinish(pg);
  }
  std::string base_;
  std::string name_;
};

void BM_Postgres_RoundTripPerRow(benchmark::State& state) {
  PgScratch* scratch = PgScratch::get();
  if (!scratch) {
    state.SkipWithError("VARNODEL_TEST_PG is not set");
    return;
  }
  PGconn* pg = PQconnectdb(scratch->conninfo().c_str());
  const std::string sql = rebindQuery(Dialect::Postgres, kInsert);
  PQclear(PQprepare(pg, "ins", sql.c_str(), 0, nullptr));
  int64_t batch = 0;
  char batchText[24], value[32];
  for (auto _ : state) {
    ++batch;
    std::snprintf(batchText, sizeof batchText, "%lld", static_cast<long long>(batch));
    PQclear(PQexec(pg, "BEGIN"));
    for (int i = 0; i < kRows; ++i) {
      std::snprintf(value, sizeof value, "%.17g", i * 0.25);
      const char* values[] = {batchText, kSN.c_str(), value};
      PGresult* res = PQexecPrepared(pg, "ins", 3, values, nullptr, nullptr, 0);
      if (PQresultStatus(res) != PGRES_COMMAND_OK) state.SkipWithError(PQresultErrorMessage(res));
      PQclear(res);
    }
    PQclear(PQexec(pg, "COMMIT"));
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  PQfinish(pg);
}

void BM_Postgres_ExecEach(benchmark::State& state) {
  PgScratch* scratch = PgScratch::get();
  if (!scratch) {
    state.SkipWithError("VARNODEL_TEST_PG is not set");
    return;
  }
  auto d = Database::openPostgres(scratch->conninfo());
  runFrames(state, *d);
}

BENCHMARK(BM_SQLite_RawCApi)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SQLite_ExecEach)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SQLite_ExecEachInOneJob)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Postgres_RoundTripPerRow)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Postgres_ExecEach)->Unit(benchmark::kMillisecond)->UseRealTime();

// Console output as usual, and the medians (or single runs) kept for the
// ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (median || (r.run_type == Run::RT_Iteration && !medians_.count(r.run_name.function_name))) {
        (median ? medians_ : singles_)[r.run_name.function_name] = {r.GetAdjustedRealTime(),
                                                                      r.GetAdjustedCPUTime()};
      }
    }
  }
  // {real, cpu} per iteration: the median when repeated, else the one run.
  std::pair<double, double> time(const std::string& name) const {
    if (auto it = medians_.find(name); it != medians_.end()) return it->second;
    if (auto it = singles_.find(name); it != singles_.end()) return it->second;
    return {0, 0};
  }

 private:
  std::map<std::string, std::pair<double, double>> medians_, singles_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Throughput ratio = time of the yardstick / time of execEach.
  auto ratio = [&](const char* label, const char* yardstick, const char* ours, bool cpu) {
    auto [ys, yc] = reporter.time(yardstick);
    auto [os, oc] = reporter.time(ours);
    double y = cpu ? yc : ys, o = cpu ? oc : os;
    if (y > 0 && o > 0) std::printf("%s: %.3f\n", label, y / o);
  };
  ratio("SQLite, one job per frame, wall clock: execEach / raw C API (target >= 0.9)", "BM_SQLite_RawCApi",
        "BM_SQLite_ExecEach", false);
  ratio("SQLite, loop in one job, CPU time: execEach / raw C API (target >= 0.9)", "BM_SQLite_RawCApi",
        "BM_SQLite_ExecEachInOneJob", true);
  ratio("PostgreSQL, wall clock: execEach pipeline / one round trip per row (target >= 10)",
        "BM_Postgres_RoundTripPerRow", "BM_Postgres_ExecEach", false);
  PgScratch::dropAtExit();
  return 0;
}
