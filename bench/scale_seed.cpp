// Fills a capture database the way 50 interleaved instruments do, through
// the server's own start-up (initDBWithConfig) and writer (processRow), so
// the rows, and whatever the writer keeps beside them, are the server's.
//
//   scale_seed (--sqlite FILE | --postgres CONNINFO) --rows N [options]
//       grows the database until its three value tables hold N rows; an
//       existing database is counted and each device goes on after its
//       last stored frame, as after a server restart (a new batch)
//   scale_seed (--sqlite FILE | --postgres CONNINFO) --orphans K
//       adds K batches of only an axis frame (what the orphan clean-up removes)
//   scale_seed --sqlite FILE --compare-bare COPY [--frames F] [--rounds R]
//       writer against the bare SQLite C API on two copies of one database
//
// Frames go round-robin over the devices: SN0001.. with one PC per five
// devices. A batch is an axis frame (4096 rising X values, 200..1100 nm)
// and 20..800 data frames (CHX "1", 4096 values: 2048 data_y1 + 2048
// data_y2 rows), Idx 1, 2, 3.. A few batches stop after the axis frame; in
// some the instrument reconnects and Idx starts again at 1 in the same
// batch. The history is a working session a day: while it lasts each device
// stores 1.7 frames a second; when the day's rows (--rows-per-day, default
// 500000, +-40%) are written, every clock moves on to the next morning and
// batches go on. So 200 M rows are some 400 days, ids rise with time, and a
// day of history is about the same share of rows at any size. A new
// database starts --span-days (default 400) before now; a grown one the day
// after its newest frame. created_at is set to the capture time, as if the
// server had received each frame then.
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/logger.h"
#include "core/process_state.h"
#include "storage/capture_writer.h"
#include "storage/database.h"
#include "storage/db_init.h"

namespace {

using namespace varnodel;
using namespace varnodel::storage;
using Clock = std::chrono::steady_clock;

constexpr size_t kValues = 4096;
constexpr int64_t kDayMs = 86'400'000;
constexpr double kFrameMs = 1000.0 / 1.7;  // one stored frame in six at 10 frames/s

// Console lines whole and flushed: the benchmark script reads them live.
template <class... A>
void say(const char* fmt, A... a) {
  std::printf(fmt, a...);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "scale_seed: %s\n", text.c_str());
  std::fflush(stderr);
  std::exit(1);
}

struct Options {
  std::string sqlite;
  std::string postgres;
  int64_t rows = -1;
  int orphans = 0;
  int devices = 50;
  uint64_t seed = 1;
  double spanDays = 400;
  double rowsPerDay = 500'000;
  double progressSeconds = 5;
  std::string compareBare;
  int frames = 200;
  int rounds = 5;
};

void usage() {
  std::fputs(
      "usage: scale_seed (--sqlite FILE | --postgres CONNINFO) [--rows N] [--orphans K]\n"
      "                  [--devices 50] [--seed 1] [--span-days 400] [--rows-per-day 500000]\n"
      "                  [--progress 5]\n"
      "       scale_seed --sqlite FILE --compare-bare COPY [--frames 200] [--rounds 5]\n",
      stderr);
}

// "200000000", "200M", "1.5G", "500k": a row count.
int64_t parseCount(const std::string& text) {
  size_t used = 0;
  double v = std::stod(text, &used);
  std::string rest = text.substr(used);
  if (rest == "k" || rest == "K") v *= 1e3;
  else if (rest == "m" || rest == "M") v *= 1e6;
  else if (rest == "g" || rest == "G") v *= 1e9;
  else if (!rest.empty()) throw std::invalid_argument(text);
  return static_cast<int64_t>(v);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) fail(a + " needs a value");
      return argv[++i];
    };
    try {
      if (a == "--sqlite") o.sqlite = next();
      else if (a == "--postgres") o.postgres = next();
      else if (a == "--rows") o.rows = parseCount(next());
      else if (a == "--orphans") o.orphans = std::stoi(next());
      else if (a == "--devices") o.devices = std::stoi(next());
      else if (a == "--seed") o.seed = std::stoull(next());
      else if (a == "--span-days") o.spanDays = std::stod(next());
      else if (a == "--rows-per-day") o.rowsPerDay = static_cast<double>(parseCount(next()));
      else if (a == "--progress") o.progressSeconds = std::stod(next());
      else if (a == "--compare-bare") o.compareBare = next();
      else if (a == "--frames") o.frames = std::stoi(next());
      else if (a == "--rounds") o.rounds = std::stoi(next());
      else if (a == "-h" || a == "--help") {
        usage();
        std::exit(0);
      } else {
        usage();
        fail("unknown argument " + a);
      }
    } catch (const std::logic_error&) {
      fail("bad value for " + a);
    }
  }
  if (o.sqlite.empty() == o.postgres.empty()) fail("give one of --sqlite FILE and --postgres CONNINFO");
  if (!o.compareBare.empty() && o.sqlite.empty()) fail("--compare-bare needs --sqlite");
  if (o.devices < 1 || o.devices > 9999) fail("--devices: 1..9999");
  if (o.rowsPerDay <= 0 || o.frames < 1 || o.rounds < 1) fail("bad numbers");
  return o;
}

// The configuration the server would load for this database.
Config configFor(const Options& o) {
  Config cfg;
  if (!o.sqlite.empty()) {
    cfg.DBType = "sqlite";
    // The README's DSN for a busy server: WAL, synchronous NORMAL.
    cfg.SQLite.DSN = "file:" + o.sqlite + "?_journal_mode=WAL&_synchronous=NORMAL";
    return cfg;
  }
  cfg.DBType = "postgres";
  cfg.Postgres.SSLMode = "prefer";
  // Plain key=value pairs, no quoting: what .ci/pg-setup.sh prints.
  size_t pos = 0;
  const std::string& s = o.postgres;
  while (pos < s.size()) {
    while (pos < s.size() && s[pos] == ' ') ++pos;
    size_t end = s.find(' ', pos);
    if (end == std::string::npos) end = s.size();
    std::string kv = s.substr(pos, end - pos);
    pos = end;
    if (kv.empty()) continue;
    size_t eq = kv.find('=');
    if (eq == std::string::npos) fail("conninfo: not key=value: " + kv);
    std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
    if (k == "host") cfg.Postgres.Host = v;
    else if (k == "port") cfg.Postgres.Port = std::stoll(v);
    else if (k == "user") cfg.Postgres.User = v;
    else if (k == "password") cfg.Postgres.Password = v;
    else if (k == "dbname") cfg.Postgres.DBName = v;
    else if (k == "sslmode") cfg.Postgres.SSLMode = v;
    else fail("conninfo: unsupported key " + k);
  }
  if (cfg.Postgres.Port == 0) cfg.Postgres.Port = 5432;
  return cfg;
}

// --- the instruments -----------------------------------------------------------

struct Peak {
  double centre, width, height;
};

// One instrument: its identity, its axis, its spectrum and where it is in
// its current batch.
struct Device {
  std::string sn, pc, usb;
  std::vector<double> axis;
  std::vector<Peak> peaks;
  double clockMs = 0;   // Unixtime1 of its next frame
  bool inBatch = false;
  int length = 0;       // data frames of the current batch
  int done = 0;         // data frames sent in it
  int reconnectAt = -1; // data frame before which Idx starts again
  int64_t idx = 0;
  int64_t lastStamp = 0;
};

class Fleet {
 public:
  Fleet(const Options& o, std::mt19937_64& rng) : o_(o), rng_(rng) {
    for (int d = 0; d < o.devices; ++d) {
      Device dev;
      char buf[64];
      std::snprintf(buf, sizeof buf, "SN%04d", d + 1);
      dev.sn = buf;
      std::snprintf(buf, sizeof buf, "00:1A:2B:3C:%02X:%02X", (d / 5) >> 8 & 0xff, (d / 5) & 0xff);
      dev.pc = buf;
      dev.usb = "usb-" + std::to_string(d % 5 + 1);
      // Each spectrometer is calibrated a little differently.
      const double offset = uniform(-0.5, 0.5), bend = uniform(-4, 4);
      dev.axis.resize(kValues);
      for (size_t i = 0; i < kValues; ++i) {
        const double t = static_cast<double>(i) / (kValues - 1);
        dev.axis[i] = std::round((200 + offset + 900 * t + bend * t * (1 - t)) * 1000) / 1000;
      }
      for (int p = 0; p < 5; ++p) dev.peaks.push_back({uniform(250, 1050), uniform(2, 30), uniform(500, 20000)});
      devices_.push_back(std::move(dev));
    }
  }

  std::vector<Device>& devices() { return devices_; }

  // A device's next frame; isFirst says whether it is an axis frame.
  Send next(Device& d, bool& isFirst) {
    Send s;
    s.PcMAC = d.pc;
    s.SN = d.sn;
    s.USBPortID = d.usb;
    s.CHX = "1";
    s.NumChannels = "2";
    s.Packagesnum = "16";
    s.MType = "1";
    s.OVMode = "0";
    if (!d.inBatch) {
      startBatch(d);
      isFirst = true;
      s.Idx = 1;
      s.Unixtime1 = stamp(d);
      s.DataX = d.axis;
      if (d.length == 0) endBatch(d);
    } else {
      isFirst = false;
      if (d.done == d.reconnectAt) {
        d.clockMs += uniform(3'000, 20'000);  // the instrument reconnects
        d.idx = 0;
      }
      s.Idx = ++d.idx;
      s.Unixtime1 = stamp(d);
      s.DataY = spectrum(d);
      if (++d.done == d.length) endBatch(d);
    }
    dayLeft_ -= static_cast<double>(kValues);
    if (dayLeft_ <= 0) nextDay();
    return s;
  }

  // The batch of only an axis frame that an instrument leaves when it drops
  // off right after connecting.
  Send orphan(Device& d) {
    d.inBatch = false;
    bool isFirst;
    Send s = next(d, isFirst);
    if (d.inBatch) endBatch(d);  // the batch drawn has data frames: cut it
    return s;
  }

  // The first session: the morning after `afterMs`.
  void startDays(double afterMs) {
    day_ = std::floor(afterMs / kDayMs) * kDayMs;
    nextDay();
  }

  double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }

 private:
  void startBatch(Device& d) {
    d.inBatch = true;
    d.done = 0;
    d.idx = 0;
    d.reconnectAt = -1;
    if (uniform(0, 1) < 0.03) {
      d.length = 0;
      return;
    }
    // Log-uniform: many short runs, a few long sessions.
    d.length = static_cast<int>(std::exp(uniform(std::log(20.0), std::log(801.0))));
    if (d.length >= 40 && uniform(0, 1) < 0.1) d.reconnectAt = static_cast<int>(uniform(10, d.length - 10));
  }

  void endBatch(Device& d) {
    d.inBatch = false;
    d.clockMs += uniform(5'000, 60'000);  // the next sample goes in
  }

  // Every device starts the next morning between 08:00 and 08:30 (UTC).
  void nextDay() {
    day_ += kDayMs;
    dayLeft_ = o_.rowsPerDay * uniform(0.6, 1.4);
    for (Device& d : devices_) d.clockMs = day_ + 8 * 3'600'000.0 + uniform(0, 1'800'000);
  }

  int64_t stamp(Device& d) {
    int64_t t = static_cast<int64_t>(d.clockMs);
    if (t <= d.lastStamp) t = d.lastStamp + 1;  // one device never repeats a time stamp
    d.lastStamp = t;
    d.clockMs += kFrameMs * uniform(0.9, 1.1);
    return t;
  }

  // Emission lines over a dark baseline (even positions, data_y1) and a lamp
  // reference (odd positions, data_y2), with noise, two decimals.
  std::vector<double> spectrum(Device& d) {
    std::vector<double> v(kValues);
    std::normal_distribution<double> noise(0, 1);
    const double drift = 1 + 0.05 * std::sin(static_cast<double>(d.lastStamp % 3'600'000) / 3.6e6 * 6.283);
    for (size_t i = 0; i < kValues; ++i) {
      const double x = d.axis[i & ~size_t{1}];
      double base;
      if (i % 2 == 0) {
        base = 480;
        for (const Peak& p : d.peaks) {
          const double z = (x - p.centre) / p.width;
          if (std::fabs(z) < 6) base += p.height * std::exp(-0.5 * z * z);
        }
      } else {
        const double z = (x - 620) / 180;
        base = 300 + 8000 * std::exp(-0.5 * z * z);
      }
      base *= drift;
      v[i] = std::round((base + noise(rng_) * (0.01 * base + 3)) * 100) / 100;
    }
    return v;
  }

  const Options& o_;
  std::mt19937_64& rng_;
  std::vector<Device> devices_;
  double day_ = 0;      // midnight of the current session's day
  double dayLeft_ = 0;  // value rows the session has still to write
};

// --- what the database already holds --------------------------------------------

int64_t scalar(Conn& c, const std::string& sql) {
  return c.queryRow(sql, {}, [](Rows& r) { return r.isNull(0) ? int64_t{0} : r.int64(0); });
}

int64_t countValueRows() {
  return db->runSync([](Conn& c) {
    return scalar(c, "SELECT COUNT(*) FROM data_x1") + scalar(c, "SELECT COUNT(*) FROM data_y1") +
           scalar(c, "SELECT COUNT(*) FROM data_y2");
  });
}

// Devices go on after their last stored frame; batch numbers after the
// highest stored one, never from this run's clock: the history lies in the
// past, and a server started now numbers its batches above it.
void resume(Fleet& fleet, const Options& o) {
  std::map<std::string, int64_t> last;
  int64_t maxBatch = 0;
  db->runSync([&](Conn& c) {
    auto rows = c.query("SELECT sn, MAX(unixtime1) FROM capture_points GROUP BY sn", {});
    while (rows->next()) last[rows->text(0)] = rows->int64(1);
    maxBatch = scalar(c, "SELECT MAX(batch_counter) FROM capture_points");
  });
  batchSeq.store(maxBatch);
  int64_t newest = 0;
  for (Device& d : fleet.devices()) {
    auto it = last.find(d.sn);
    if (it != last.end()) {
      d.lastStamp = it->second;
      newest = std::max(newest, it->second);
    }
  }
  fleet.startDays(newest ? static_cast<double>(newest)
                         : static_cast<double>(timeNow_13_int64()) - (o.spanDays + 1) * kDayMs);
}

// created_at is the database's own insert time. A server that received the
// frame at its capture time would have stored that: the header row just
// written (the seeder is the only writer) gets it, in the form the column's
// default has (SQLite: UTC text; PostgreSQL: the session's local time).
constexpr const char* kStampSQLite =
    "UPDATE capture_points SET created_at = datetime(CAST(? AS INTEGER) / 1000, 'unixepoch') "
    "WHERE id = (SELECT MAX(id) FROM capture_points)";
constexpr const char* kStampPostgres =
    "UPDATE capture_points SET created_at = to_timestamp(CAST($1 AS BIGINT) / 1000) "
    "AT TIME ZONE current_setting('TimeZone') WHERE id = (SELECT MAX(id) FROM capture_points)";

enum class Stamp { Arrival, CaptureTime };

// Batch numbers follow the history as a server's would: one started at the
// time of an axis frame counts on from that second.
void store(const Send& s, bool isFirst, Stamp stamp = Stamp::CaptureTime) {
  if (isFirst) {
    const int64_t second = s.Unixtime1 / 1000;
    int64_t cur = batchSeq.load();
    while (cur < second && !batchSeq.compare_exchange_weak(cur, second)) {
    }
  }
  db->runSync([&](Conn& c) {
    processRow(c, s, isFirst);
    if (stamp == Stamp::CaptureTime)
      c.exec(c.dialect() == Dialect::SQLite ? kStampSQLite : kStampPostgres, {s.Unixtime1});
  });
}

// --- modes --------------------------------------------------------------------------

int grow(const Options& o, Fleet& fleet) {
  const auto t0 = Clock::now();
  const int64_t before = countValueRows();
  say("seed: %lld value rows present (counted in %.1f s), target %lld", static_cast<long long>(before),
      std::chrono::duration<double>(Clock::now() - t0).count(), static_cast<long long>(o.rows));
  if (before >= o.rows) {
    say("RESULT seed rows=%lld added=0 frames=0 seconds=0.0", static_cast<long long>(before));
    return 0;
  }
  resume(fleet, o);
  const auto start = Clock::now();
  auto lastReport = start;
  int64_t rows = before, frames = 0, batches = 0, lastRows = before;
  auto& devs = fleet.devices();
  while (rows < o.rows) {
    for (Device& d : devs) {
      bool isFirst = false;
      Send s = fleet.next(d, isFirst);
      store(s, isFirst);
      rows += static_cast<int64_t>(isFirst ? s.DataX.size() : s.DataY.size());
      ++frames;
      batches += isFirst;
      if (rows >= o.rows) break;
    }
    const auto now = Clock::now();
    const double since = std::chrono::duration<double>(now - lastReport).count();
    if (since >= o.progressSeconds) {
      say("seed: %lld value rows (+%lld), %lld frames, %.0f rows/s", static_cast<long long>(rows),
          static_cast<long long>(rows - before), static_cast<long long>(frames),
          static_cast<double>(rows - lastRows) / since);
      lastReport = now;
      lastRows = rows;
    }
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  say("seed: done, %lld value rows (+%lld) in %lld frames, %lld new batches, %.1f s, %.0f rows/s",
      static_cast<long long>(rows), static_cast<long long>(rows - before), static_cast<long long>(frames),
      static_cast<long long>(batches), secs, static_cast<double>(rows - before) / secs);
  say("RESULT seed rows=%lld added=%lld frames=%lld seconds=%.1f", static_cast<long long>(rows),
      static_cast<long long>(rows - before), static_cast<long long>(frames), secs);
  return 0;
}

int orphans(const Options& o, Fleet& fleet) {
  resume(fleet, o);
  std::string list;
  for (int k = 0; k < o.orphans; ++k) {
    Device& d = fleet.devices()[static_cast<size_t>(k) % fleet.devices().size()];
    Send s = fleet.orphan(d);
    store(s, true);
    list += " " + std::to_string(batchSeq.load());
  }
  say("RESULT orphans batches=%s", list.empty() ? "" : list.c_str() + 1);
  return 0;
}

// --- the writer against the bare C API ------------------------------------------

const char* kHeaderSql =
    "INSERT INTO capture_points ( unixtime1, pc_mac, sn, usb_port_id, idx, chx, num_channels, packagesnum, "
    "mtype, ov_mode, batch_counter ) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
const char* kXSql = "INSERT INTO data_x1 (batch_counter, sn, data_value) VALUES (?, ?, ?)";
const char* kY1Sql = "INSERT INTO data_y1 (batch_counter, sn, idx, data_value) VALUES (?, ?, ?, ?)";
const char* kY2Sql = "INSERT INTO data_y2 (batch_counter, sn, idx, data_value) VALUES (?, ?, ?, ?)";

// The five tables of the original schema; the bare side writes a copy that
// holds only these, as the database was before any keyed-read additions.
const std::set<std::string> kOriginal = {"capture_points", "data_x1", "data_y1", "data_y2", "device_aliases",
                                         "sqlite_sequence"};

// The capture writer's statements on the bare C API: header INSERT and one
// INSERT per value, one transaction per frame.
class Bare {
 public:
  explicit Bare(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) fail(std::string("open bare copy: ") + sqlite3_errmsg(db_));
    sqlite3_busy_timeout(db_, 5000);
    exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
    dropAdditions();
    header_ = prepare(kHeaderSql);
    x_ = prepare(kXSql);
    y1_ = prepare(kY1Sql);
    y2_ = prepare(kY2Sql);
    sqlite3_stmt* st = prepare("SELECT MAX(batch_counter) FROM capture_points");
    if (sqlite3_step(st) == SQLITE_ROW) batch_ = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  ~Bare() {
    for (auto* st : {header_, x_, y1_, y2_}) sqlite3_finalize(st);
    sqlite3_close(db_);
  }

  void store(const Send& s, bool axis) {
    int64_t batch;
    if (axis) {
      batch = std::max(batch_ + 1, s.Unixtime1 / 1000 + 1);  // numbered as store() numbers the writer's
      batch_ = batch;
      current_[s.SN] = batch;
    } else {
      batch = current_[s.SN];
    }
    exec("BEGIN");
    sqlite3_bind_int64(header_, 1, s.Unixtime1);
    text(header_, 2, s.PcMAC);
    text(header_, 3, s.SN);
    text(header_, 4, s.USBPortID);
    sqlite3_bind_int64(header_, 5, s.Idx);
    text(header_, 6, s.CHX);
    text(header_, 7, s.NumChannels);
    text(header_, 8, s.Packagesnum);
    text(header_, 9, s.MType);
    text(header_, 10, s.OVMode);
    sqlite3_bind_int64(header_, 11, batch);
    step(header_);
    if (axis) {
      for (double v : s.DataX) {
        sqlite3_bind_int64(x_, 1, batch);
        text(x_, 2, s.SN);
        sqlite3_bind_double(x_, 3, v);
        step(x_);
      }
    } else {
      for (size_t i = 0; i + 1 < s.DataY.size(); i += 2) {
        sqlite3_bind_int64(y1_, 1, batch);
        text(y1_, 2, s.SN);
        sqlite3_bind_int64(y1_, 3, s.Idx);
        sqlite3_bind_double(y1_, 4, s.DataY[i]);
        step(y1_);
      }
      for (size_t i = 1; i < s.DataY.size(); i += 2) {
        sqlite3_bind_int64(y2_, 1, batch);
        text(y2_, 2, s.SN);
        sqlite3_bind_int64(y2_, 3, s.Idx);
        sqlite3_bind_double(y2_, 4, s.DataY[i]);
        step(y2_);
      }
    }
    exec("COMMIT");
  }

  void checkpoint() { exec("PRAGMA wal_checkpoint(TRUNCATE)"); }

 private:
  void dropAdditions() {
    std::vector<std::pair<std::string, std::string>> extra;
    sqlite3_stmt* st = prepare("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite%'");
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string type = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      std::string name = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
      if (!(type == "table" && kOriginal.count(name))) extra.emplace_back(type, name);
    }
    sqlite3_finalize(st);
    const auto t0 = Clock::now();
    for (const auto& [type, name] : extra) {
      if (type != "table" && type != "index" && type != "trigger" && type != "view") continue;
      // Names come from the schema itself; quoted as identifiers.
      std::string quoted = "\"";
      for (char ch : name) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
      quoted += "\"";
      std::string kind = type;
      for (char& ch : kind) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      exec("DROP " + kind + " IF EXISTS " + quoted);
      say("compare: bare copy: dropped %s %s", type.c_str(), name.c_str());
    }
    if (!extra.empty()) {
      checkpoint();
      say("compare: bare copy: %zu schema objects dropped in %.1f s", extra.size(),
          std::chrono::duration<double>(Clock::now() - t0).count());
    } else {
      say("compare: bare copy: schema has only the original tables");
    }
  }
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string text = err ? err : "?";
      sqlite3_free(err);
      fail("bare: " + sql + ": " + text);
    }
  }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK)
      fail(std::string("bare: prepare: ") + sqlite3_errmsg(db_));
    return st;
  }
  void step(sqlite3_stmt* st) {
    if (sqlite3_step(st) != SQLITE_DONE) fail(std::string("bare: step: ") + sqlite3_errmsg(db_));
    sqlite3_reset(st);
  }
  static void text(sqlite3_stmt* st, int i, const std::string& s) {
    sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* header_ = nullptr;
  sqlite3_stmt* x_ = nullptr;
  sqlite3_stmt* y1_ = nullptr;
  sqlite3_stmt* y2_ = nullptr;
  int64_t batch_ = 0;
  std::map<std::string, int64_t> current_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Rounds of the same frames on each side, the side that goes first
// alternating; each side's time ends with its write-ahead log copied back
// (the writer's checkpoint thread may still be busy when its last commit
// returns). Run it pinned to one core.
int compare(const Options& o, Fleet& fleet) {
  resume(fleet, o);
  Bare bare(o.compareBare);
  auto& devs = fleet.devices();
  std::vector<double> writerRate, bareRate;
  size_t turn = 0;
  for (int r = 0; r < o.rounds; ++r) {
    std::vector<std::pair<Send, bool>> frames;
    frames.reserve(static_cast<size_t>(o.frames));
    while (frames.size() < static_cast<size_t>(o.frames)) {
      Device& d = devs[turn++ % devs.size()];
      bool isFirst = false;
      Send s = fleet.next(d, isFirst);
      frames.emplace_back(std::move(s), isFirst);
    }
    auto timeWriter = [&] {
      const auto t0 = Clock::now();
      for (const auto& [s, first] : frames) store(s, first, Stamp::Arrival);  // the writer's work only
      db->runSync([](Conn& c) { c.execScript("PRAGMA wal_checkpoint(TRUNCATE)"); });
      return static_cast<double>(frames.size()) / std::chrono::duration<double>(Clock::now() - t0).count();
    };
    auto timeBare = [&] {
      const auto t0 = Clock::now();
      for (const auto& [s, first] : frames) bare.store(s, first);
      bare.checkpoint();
      return static_cast<double>(frames.size()) / std::chrono::duration<double>(Clock::now() - t0).count();
    };
    double w, b;
    if (r % 2 == 0) {
      w = timeWriter();
      b = timeBare();
    } else {
      b = timeBare();
      w = timeWriter();
    }
    writerRate.push_back(w);
    bareRate.push_back(b);
    say("compare: round %d: writer %.1f frames/s, bare %.1f frames/s, ratio %.3f", r + 1, w, b, w / b);
  }
  const double mw = median(writerRate), mb = median(bareRate);
  say("RESULT compare writer_fps=%.1f bare_fps=%.1f ratio=%.3f rounds=%d frames=%d", mw, mb, mw / mb, o.rounds,
      o.frames);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  try {
    // The server's start-up: opens the database and prepares it.
    initDBWithConfig(configFor(o));
    std::mt19937_64 rng(o.seed * 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(std::max<int64_t>(o.rows, 0)));
    Fleet fleet(o, rng);
    int rc = 0;
    if (!o.compareBare.empty()) {
      rc = compare(o, fleet);
    } else {
      if (o.rows >= 0) rc = grow(o, fleet);
      if (rc == 0 && o.orphans > 0) rc = orphans(o, fleet);
    }
    db.reset();  // closes the connections; SQLite copies its log back
    return rc;
  } catch (const std::exception& e) {
    fail(e.what());
  }
}
