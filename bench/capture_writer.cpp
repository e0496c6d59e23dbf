// Frames stored per second through processRow, each beside a yardstick that
// runs the same statements with the engine's own client library:
//   SQLite:     sqlite3_prepare once, bind/step/reset per row, BEGIN/COMMIT,
//               with the defaults, with WAL + synchronous NORMAL, and unsynced.
//   PostgreSQL: PQexecPrepared per row, one round trip each, over loopback
//               (needs VARNODEL_BENCH_PG or VARNODEL_TEST_PG; a scratch
//               database is created and dropped).
// Compare like with like with --benchmark_enable_random_interleaving=true and
// --benchmark_repetitions=5; bench/capture_writer_compare.py prints the ratios.
// The CPU column is the whole process's CPU time per frame (processRow works
// on the database thread), which a busy machine disturbs far less than the
// wall time.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage/capture_writer.h"
#include "storage/db_init.h"
#include "storage/database.h"
#include "storage/schema.h"

namespace {

using namespace varnodel::storage;
namespace fs = std::filesystem;

// Values per frame. Each frame is this many value rows plus one header row, which is why setRates
// counts kValues + 1 = 4097 rows per frame.
constexpr size_t kValues = 4096;

// Eleven placeholders, bound in this column order by SqliteDirect::store at positions 1..11 and by
// PgOneAtATime's "h" statement, which is prepared with n = 11. Reordering the columns means
// reordering both bind lists.
const char* kHeaderSql =
    "INSERT INTO capture_points ( unixtime1, pc_mac, sn, usb_port_id, idx, chx, num_channels, packagesnum, "
    "mtype, ov_mode, batch_counter ) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// Axis values: batch, serial number and value, with no idx, so three parameters.
const char* kXSql = "INSERT INTO data_x1 (batch_counter, sn, data_value) VALUES (?, ?, ?)";
// Even-position Y values go to data_y1 and odd-position ones to data_y2 (next line). Both tables
// carry the frame's Idx, so each takes four parameters.
const char* kY1Sql = "INSERT INTO data_y1 (batch_counter, sn, idx, data_value) VALUES (?, ?, ?, ?)";
const char* kY2Sql = "INSERT INTO data_y2 (batch_counter, sn, idx, data_value) VALUES (?, ?, ?, ?)";

// An axis frame (4096 X values) or a paired data frame (2048 + 2048 Y values):
// 4097 statements either way.
Send makeFrame(bool axis) {
  // The header fields are the same for every frame. Only the batch number bound by the direct
  // yardsticks changes between iterations.
  Send s;
  s.Unixtime1 = 1700000000000;
  s.PcMAC = "00:1A:2B:3C:4D:5E";
  s.SN = "BENCH-SN";
  s.USBPortID = "usb-1";
  s.Idx = 1;
  s.CHX = "1";
  s.NumChannels = "2";
  s.Packagesnum = "16";
  s.MType = "1";
  s.OVMode = "0";
  // The values rise in steps of 0.25, from 1000.0 to 1000 + 0.25 * 4095 = 2023.75. All 4096 go to
  // DataX for an axis frame, or to DataY split 2048 + 2048 for a data frame.
  std::vector<double> v(kValues);
  for (size_t i = 0; i < kValues; ++i) v[i] = 1000.0 + 0.25 * static_cast<double>(i);
  (axis ? s.DataX : s.DataY) = std::move(v);
  return s;
}

// kIsRate divides by the elapsed time, which is wall time under UseRealTime. For example, 1000
// frames in 2 s gives 500 frames/s and 500 * 4097 = 2,048,500 rows/s.
void setRates(benchmark::State& state) {
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * (kValues + 1)), benchmark::Counter::kIsRate);
}

// --- SQLite ---

// Database files go to VARNODEL_BENCH_DIR (the disk under test) or a temp
// directory of this run; either way only this run's files are removed.
fs::path benchDir() {
  // A static local is initialised once, on the first call. The process id in the name keeps two
  // concurrent runs on the same base directory apart. An empty VARNODEL_BENCH_DIR falls back to
  // the temp directory.
  static const fs::path dir = [] {
    const char* d = std::getenv("VARNODEL_BENCH_DIR");
    fs::path base = (d && *d) ? fs::path(d) : fs::temp_directory_path();
    fs::path mine = base / ("varnodel-bench-capture-" + std::to_string(::getpid()));
    fs::create_directories(mine);
    return mine;
  }();
  return dir;
}

// A fresh database file; the journal files of an earlier run go with it.
std::string freshFile(const std::string& name) {
  fs::path p = benchDir() / name;
  // Each SQLite argument reuses the same file name. Removing the -wal, -shm and -journal leftovers
  // as well stops a stale log of the previous case from being applied to the new file. Missing
  // files are simply skipped.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(p.string() + suffix);
  return p.string();
}

// Arg 0: SQLite's defaults (rollback journal, synchronous FULL).
// Arg 1: WAL + synchronous NORMAL.
// Arg 2: no syncing at all: the disk drops out and only CPU time is left,
//        which shows the layer's own overhead most plainly.
const char* settingsPragmas(int64_t mode) {
  // Mode 0, and any other value, returns an empty script, which leaves SQLite's defaults
  // untouched.
  switch (mode) {
    case 1:
      return "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;";
    case 2:
      // MEMORY keeps the rollback journal in RAM, so with synchronous OFF a commit waits on no
      // disk write.
      return "PRAGMA journal_mode=MEMORY; PRAGMA synchronous=OFF;";
    default:
      return "";
  }
}

void BM_SQLite_processRow(benchmark::State& state, bool axis) {
  const char* pragmas = settingsPragmas(state.range(0));
  auto db = Database::openSQLite(freshFile("processRow.db"));
  db->runSync([&](Conn& c) {
    c.execScript(pragmas);
    prepareDatabase(c);
  });
  // The frame is built before the timed loop, so building its 4096-value vector is not counted.
  const Send frame = makeFrame(axis);
  for (auto _ : state) {
    db->runSync([&](Conn& c) { processRow(c, frame, axis); });
  }
  setRates(state);
}

// Holds one connection and four statements, prepared once. Each stored row then costs only a bind,
// a step and a reset.
struct SqliteDirect {
  sqlite3* db = nullptr;
  sqlite3_stmt* header = nullptr;
  sqlite3_stmt* x = nullptr;
  sqlite3_stmt* y1 = nullptr;
  sqlite3_stmt* y2 = nullptr;

  SqliteDirect(const std::string& path, const char* pragmas) {
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
    sqlite3_busy_timeout(db, 5000);
    exec(pragmas);
    // Copying into std::string gives sqlite3_exec the NUL-terminated text it reads.
    exec(std::string(kSQLiteSchema).c_str());
    header = prepare(kHeaderSql);
    x = prepare(kXSql);
    y1 = prepare(kY1Sql);
    y2 = prepare(kY2Sql);
  }
  ~SqliteDirect() {
    // Finalizing a null statement is a no-op. Every statement is finalized before sqlite3_close,
    // which otherwise refuses to close a handle that still has statements.
    for (auto* st : {header, x, y1, y2}) sqlite3_finalize(st);
    sqlite3_close(db);
  }
  void exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
  }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* st = nullptr;
    // A length of -1 reads up to the NUL. SQLITE_PREPARE_PERSISTENT tells SQLite the statement
    // will be run many times.
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db));
    }
    return st;
  }
  void step(sqlite3_stmt* st) {
    // An INSERT returns no rows, so anything other than SQLITE_DONE is an error. Reset rearms the
    // statement for the next row.
    if (sqlite3_step(st) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
    sqlite3_reset(st);
  }
  static void text(sqlite3_stmt* st, int i, const std::string& s) {
    // SQLITE_STATIC means SQLite does not copy the text. The Send strings must stay alive until
    // the step, and they do, since the frame outlives the whole loop.
    sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
  }

  void store(const Send& s, bool axis, int64_t batch) {
    // One transaction per frame, as processRow runs it: the header, then every value row, then
    // COMMIT.
    exec("BEGIN");
    sqlite3_bind_int64(header, 1, s.Unixtime1);
    text(header, 2, s.PcMAC);
    text(header, 3, s.SN);
    text(header, 4, s.USBPortID);
    sqlite3_bind_int64(header, 5, s.Idx);
    text(header, 6, s.CHX);
    text(header, 7, s.NumChannels);
    text(header, 8, s.Packagesnum);
    text(header, 9, s.MType);
    text(header, 10, s.OVMode);
    sqlite3_bind_int64(header, 11, batch);
    step(header);
    if (axis) {
      for (double v : s.DataX) {
        sqlite3_bind_int64(x, 1, batch);
        text(x, 2, s.SN);
        sqlite3_bind_double(x, 3, v);
        step(x);
      }
    } else {
      // The condition i + 1 < size keeps y1 to positions that have an odd partner. With 4096
      // values, y1 gets positions 0..4094 and y2 gets 1..4095, 2048 rows each. With 5 values,
      // position 4 would be stored in neither table.
      for (size_t i = 0; i + 1 < s.DataY.size(); i += 2) {
        sqlite3_bind_int64(y1, 1, batch);
        text(y1, 2, s.SN);
        sqlite3_bind_int64(y1, 3, s.Idx);
        sqlite3_bind_double(y1, 4, s.DataY[i]);
        step(y1);
      }
      for (size_t i = 1; i < s.DataY.size(); i += 2) {
        sqlite3_bind_int64(y2, 1, batch);
        text(y2, 2, s.SN);
        sqlite3_bind_int64(y2, 3, s.Idx);
        sqlite3_bind_double(y2, 4, s.DataY[i]);
        step(y2);
      }
    }
    exec("COMMIT");
  }
};

void BM_SQLite_direct(benchmark::State& state, bool axis) {
  SqliteDirect direct(freshFile("direct.db"), settingsPragmas(state.range(0)));
  const Send frame = makeFrame(axis);
  // The counter is pre-incremented in the loop, so the first frame gets batch 2 and every frame
  // gets a distinct batch.
  int64_t batch = 1;
  for (auto _ : state) direct.store(frame, axis, ++batch);
  setRates(state);
}

// --- PostgreSQL ---

const char* pgConninfo() {
  // VARNODEL_BENCH_PG takes precedence. An empty value counts as unset, and the null return makes
  // the Postgres benchmarks skip.
  for (const char* name : {"VARNODEL_BENCH_PG", "VARNODEL_TEST_PG"}) {
    const char* s = std::getenv(name);
    if (s && *s) return s;
  }
  return nullptr;
}

// One scratch database for the run, dropped by main.
class PgScratch {
 public:
  // The scratch database is created on the first call, in the constructor. The created flag lets
  // main drop it without calling get() when no Postgres benchmark ran, since calling get() would
  // create one just to drop it.
  static PgScratch& get() {
    static PgScratch instance;
    return instance;
  }
  const std::string& conninfo() const { return conninfo_; }
  void drop() {
    if (name_.empty()) return;
    // The admin connection uses the original conninfo, not the scratch one, because a session
    // cannot drop the database it is connected to. FORCE ends any sessions still open on it.
    auto admin = Database::openPostgres(pgConninfo());
    admin->runSync([&](Conn& c) { c.exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)"); });
    // Clearing the name turns a second drop into a no-op.
    name_.clear();
  }
  static bool created;

 private:
  PgScratch() {
    // The name is only lowercase letters, digits and underscores, so it needs no quoting in CREATE
    // and DROP.
    name_ = "varnodel_bench_capture_" + std::to_string(::getpid());
    auto admin = Database::openPostgres(pgConninfo());
    admin->runSync([&](Conn& c) { c.exec("CREATE DATABASE " + name_); });
    conninfo_ = std::string(pgConninfo()) + " dbname=" + name_;  // the last dbname wins
    created = true;
  }
  std::string name_;
  std::string conninfo_;
};
bool PgScratch::created = false;

// CPU time (user + system) the server process `pid` has used, in seconds:
// how much of a frame's wall time the backend itself spends working.
double backendCpuSeconds(int64_t pid) {
  // This reads the server process's /proc entry, so the numbers mean something only when the
  // backend runs on the same Linux host.
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  // The command name in parentheses may itself contain spaces or ')'. Parsing therefore starts
  // after the last ')', and the +2 skips ") " so the stream begins at field 3.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  // Fields 14 and 15 are in clock ticks. At 100 ticks per second, 250 ticks is 2.5 s.
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void setBackendCpu(benchmark::State& state, int64_t pid, double before) {
  // A plain counter, reported as computed. For example, 3 s of backend CPU over 1000 frames is 3
  // ms per frame.
  state.counters["server_ms/frame"] =
      benchmark::Counter(1000 * (backendCpuSeconds(pid) - before) / static_cast<double>(state.iterations()));
}

// All tables the writer uses are dropped, including capture_ranges, capture_ranges_build and
// capture_deletions, then recreated by prepareDatabase. Each Postgres case therefore starts from
// empty tables on the same schema.
void resetPgTables(Conn& c) {
  c.execScript(
      "DROP TABLE IF EXISTS capture_points, data_x1, data_y1, data_y2, capture_ranges, capture_ranges_build, "
      "capture_deletions;");
  prepareDatabase(c);
}

void BM_Postgres_processRow(benchmark::State& state, bool axis) {
  if (!pgConninfo()) {
    // Skipping before the timed loop means the loop never runs for this case.
    state.SkipWithError("VARNODEL_BENCH_PG / VARNODEL_TEST_PG not set");
    return;
  }
  auto db = Database::openPostgres(PgScratch::get().conninfo());
  db->runSync(resetPgTables);
  // Sequential jobs reuse the one idle connection.
  const int64_t pid =
      db->runSync([](Conn& c) { return c.queryRow("SELECT pg_backend_pid()", {}, [](Rows& r) { return r.int64(0); }); });
  const Send frame = makeFrame(axis);
  // The baseline is taken after the reset and the pid query, so only the timed frames count toward
  // server_ms/frame.
  const double cpu = backendCpuSeconds(pid);
  for (auto _ : state) {
    db->runSync([&](Conn& c) { processRow(c, frame, axis); });
  }
  setRates(state);
  setBackendCpu(state, pid, cpu);
}

// Each row is one PQexecPrepared that waits for the server's reply, so a frame costs 4097 round
// trips plus BEGIN and COMMIT.
struct PgOneAtATime {
  PGconn* pg;

  // PQconnectdb returns a connection object even when it fails, so PQstatus is what decides
  // success.
  explicit PgOneAtATime(const std::string& conninfo) : pg(PQconnectdb(conninfo.c_str())) {
    if (PQstatus(pg) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(pg));
    prepare("h", kHeaderSql, 11);
    prepare("x", kXSql, 3);
    prepare("y1", kY1Sql, 4);
    prepare("y2", kY2Sql, 4);
  }
  ~PgOneAtATime() { PQfinish(pg); }

  void prepare(const char* name, const char* sql, int n) {
    // The shared ?-style statement text is rewritten for the Postgres dialect before PQprepare.
    // Passing null parameter types lets the server take the types from the columns.
    std::string text = rebindQuery(Dialect::Postgres, sql);
    check(PQprepare(pg, name, text.c_str(), n, nullptr));
  }
  void check(PGresult* res) {
    // The status and message are read before PQclear, since the message belongs to the result.
    // BEGIN, COMMIT, PREPARE and INSERT all report PGRES_COMMAND_OK.
    ExecStatusType st = PQresultStatus(res);
    std::string err = PQresultErrorMessage(res);
    PQclear(res);
    if (st != PGRES_COMMAND_OK) throw std::runtime_error(err);
  }
  void run(const char* name, std::initializer_list<const char*> values) {
    // Parameters are sent as text: null lengths and formats, and result format 0. The
    // initializer_list supplies them as a contiguous const char* array.
    check(PQexecPrepared(pg, name, static_cast<int>(values.size()), values.begin(), nullptr, nullptr, 0));
  }

  void store(const Send& s, bool axis, int64_t batch) {
    char num[32];
    // fmt writes into the one num buffer and returns a pointer to it. Each run call uses at most
    // one fmt result and finishes before the next fmt overwrites it. %.17g gives enough digits to
    // round-trip any double, so the server receives the same value SQLite is bound with.
    auto fmt = [&](double v) {
      std::snprintf(num, sizeof num, "%.17g", v);
      return num;
    };
    // These strings are built once per frame and shared by all 4097 rows.
    std::string b = std::to_string(batch), idx = std::to_string(s.Idx), t = std::to_string(s.Unixtime1);
    check(PQexec(pg, "BEGIN"));
    run("h", {t.c_str(), s.PcMAC.c_str(), s.SN.c_str(), s.USBPortID.c_str(), idx.c_str(), s.CHX.c_str(),
              s.NumChannels.c_str(), s.Packagesnum.c_str(), s.MType.c_str(), s.OVMode.c_str(), b.c_str()});
    if (axis) {
      for (double v : s.DataX) run("x", {b.c_str(), s.SN.c_str(), fmt(v)});
    } else {
      for (size_t i = 0; i + 1 < s.DataY.size(); i += 2) run("y1", {b.c_str(), s.SN.c_str(), idx.c_str(), fmt(s.DataY[i])});
      for (size_t i = 1; i < s.DataY.size(); i += 2) run("y2", {b.c_str(), s.SN.c_str(), idx.c_str(), fmt(s.DataY[i])});
    }
    check(PQexec(pg, "COMMIT"));
  }
};

// What libpq's pipeline mode gives on its own, with the round trips that
// processRow makes (BEGIN, header, one pipeline per table, COMMIT): tells the
// layer's overhead apart from the server's per-row cost.
struct PgPipelined : PgOneAtATime {
  using PgOneAtATime::PgOneAtATime;

  // All rows are queued with PQsendQueryPrepared without waiting. One PQpipelineSync follows, and
  // results are read until the sync marker, so a table costs one round trip instead of one per
  // row.
  void pipeline(const char* name, const std::vector<std::vector<std::string>>& rows) {
    if (!PQenterPipelineMode(pg)) throw std::runtime_error(PQerrorMessage(pg));
    std::vector<const char*> values;
    for (const auto& row : rows) {
      values.clear();
      for (const auto& v : row) values.push_back(v.c_str());
      if (!PQsendQueryPrepared(pg, name, static_cast<int>(values.size()), values.data(), nullptr, nullptr, 0)) {
        throw std::runtime_error(PQerrorMessage(pg));
      }
    }
    if (!PQpipelineSync(pg)) throw std::runtime_error(PQerrorMessage(pg));
    for (;;) {
      PGresult* res = PQgetResult(pg);
      // PQgetResult returns null between the results of consecutive queries, so a null result
      // means move on, not finished.
      if (!res) continue;
      ExecStatusType st = PQresultStatus(res);
      PQclear(res);
      if (st == PGRES_PIPELINE_SYNC) break;
      // After a failed query the server aborts the rest of the pipeline. The next non-OK status,
      // the first error itself, throws.
      if (st != PGRES_COMMAND_OK) throw std::runtime_error("pipelined insert failed");
    }
    // Exiting is only possible once every result has been consumed, which the loop above ensures.
    // The following PQexec is not allowed in pipeline mode, so the exit must come first.
    PQexitPipelineMode(pg);
  }

  void store(const Send& s, bool axis, int64_t batch) {
    char num[32];
    // This fmt returns a std::string because rows must hold every value until the pipeline sends
    // them, unlike the shared buffer in PgOneAtATime.
    auto fmt = [&](double v) {
      std::snprintf(num, sizeof num, "%.17g", v);
      return std::string(num);
    };
    std::string b = std::to_string(batch), idx = std::to_string(s.Idx), t = std::to_string(s.Unixtime1);
    check(PQexec(pg, "BEGIN"));
    run("h", {t.c_str(), s.PcMAC.c_str(), s.SN.c_str(), s.USBPortID.c_str(), idx.c_str(), s.CHX.c_str(),
              s.NumChannels.c_str(), s.Packagesnum.c_str(), s.MType.c_str(), s.OVMode.c_str(), b.c_str()});
    // All rows of a table are built before sending, so formatting is inside the timed work, as it
    // is for processRow.
    std::vector<std::vector<std::string>> rows;
    if (axis) {
      for (double v : s.DataX) rows.push_back({b, s.SN, fmt(v)});
      pipeline("x", rows);
    } else {
      for (size_t i = 0; i + 1 < s.DataY.size(); i += 2) rows.push_back({b, s.SN, idx, fmt(s.DataY[i])});
      pipeline("y1", rows);
      rows.clear();
      for (size_t i = 1; i < s.DataY.size(); i += 2) rows.push_back({b, s.SN, idx, fmt(s.DataY[i])});
      pipeline("y2", rows);
    }
    check(PQexec(pg, "COMMIT"));
  }
};

template <class Direct>
void BM_Postgres_libpq(benchmark::State& state, bool axis) {
  if (!pgConninfo()) {
    state.SkipWithError("VARNODEL_BENCH_PG / VARNODEL_TEST_PG not set");
    return;
  }
  {
    // The Database lives only in this block, so it is destroyed before the timed libpq connection
    // is opened.
    auto db = Database::openPostgres(PgScratch::get().conninfo());
    db->runSync(resetPgTables);
  }
  Direct direct(PgScratch::get().conninfo());
  const Send frame = makeFrame(axis);
  int64_t batch = 1;
  // PQbackendPID names the server process of this connection. It is the only one the timed
  // statements use.
  const double cpu = backendCpuSeconds(PQbackendPID(direct.pg));
  for (auto _ : state) direct.store(frame, axis, ++batch);
  setRates(state);
  setBackendCpu(state, PQbackendPID(direct.pg), cpu);
}

// Same body for both yardsticks; only the client type differs.
void BM_Postgres_oneAtATime(benchmark::State& state, bool axis) { BM_Postgres_libpq<PgOneAtATime>(state, axis); }
void BM_Postgres_pipelined(benchmark::State& state, bool axis) { BM_Postgres_libpq<PgPipelined>(state, axis); }

// BENCHMARK_CAPTURE appends the axis flag to the call. ArgName labels range(0), which
// settingsPragmas reads. UseRealTime drives the iteration count and rates from wall time.
// MeasureProcessCPUTime includes the database thread's CPU. MinTime(2) runs each case at least 2
// s.
BENCHMARK_CAPTURE(BM_SQLite_direct, axis, true)->ArgName("sync")->Arg(0)->Arg(1)->Arg(2)->UseRealTime()->MeasureProcessCPUTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_SQLite_processRow, axis, true)->ArgName("sync")->Arg(0)->Arg(1)->Arg(2)->UseRealTime()->MeasureProcessCPUTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_SQLite_direct, data, false)->ArgName("sync")->Arg(0)->Arg(1)->Arg(2)->UseRealTime()->MeasureProcessCPUTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_SQLite_processRow, data, false)->ArgName("sync")->Arg(0)->Arg(1)->Arg(2)->UseRealTime()->MeasureProcessCPUTime()->MinTime(2);
// The Postgres cases take no Arg, so range(0) is never read for them.
BENCHMARK_CAPTURE(BM_Postgres_oneAtATime, axis, true)->UseRealTime()->MeasureProcessCPUTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_Postgres_processRow, axis, true)->UseRealTime()->MeasureProcessCPUTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_Postgres_pipelined, axis, true)->UseRealTime()->MeasureProcessCPUTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_Postgres_oneAtATime, data, false)->UseRealTime()->MeasureProcessCPUTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_Postgres_processRow, data, false)->UseRealTime()->MeasureProcessCPUTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_Postgres_pipelined, data, false)->UseRealTime()->MeasureProcessCPUTime()->MinTime(2);

}  // namespace

// A custom main instead of BENCHMARK_MAIN, so clean-up runs after every benchmark has finished.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (PgScratch::created) PgScratch::get().drop();
  // If no SQLite case ran, benchDir() creates the directory here only to remove it.
  fs::remove_all(benchDir());
  return 0;
}
