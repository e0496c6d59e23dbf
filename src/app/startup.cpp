#include "app/startup.h"

#include <cstdio>
#include <string>
#include <vector>

#include "core/banner.h"
#include "core/cmdline.h"
#include "core/config.h"
#include "core/logger.h"
#include "core/platform.h"
#include "core/process_state.h"
#include "storage/capture_writer.h"
#include "storage/database.h"
#include "storage/db_init.h"

namespace varnodel {

namespace {

// Freed blocks this large go back to the system: a large message or answer
// now and then must not leave the process at its size.
constexpr std::size_t kLargeBlock = 1u << 20;

}  // namespace

int runServer(int argc, char* argv[]) {
  platform::prepareConsole();
  std::vector<std::string> args(argv, argv + argc);
  FlagScan scan = scanFlags(args);
  if (scan.exit) {
    std::fputs(scan.stderrText.c_str(), stderr);
    std::fflush(stderr);
    return scan.exitStatus;
  }
  Time_interval = saveIntervalFrom(scan.positional, Time_interval);

  logLine(ltxt1);
  // Each instrument and each browser holds a descriptor; the usual soft
  // limit of 1024 is soon reached by idle peers alone.
  if (auto err = platform::raiseDescriptorLimit()) logLine("open files limit not raised: " + *err);
  platform::returnLargeBlocks(kLargeBlock);

  bool dbOpened = false;
  try {
    Config cfg;
    try {
      cfg = LoadConfig("config.json");
    } catch (const std::exception& e) {
      logFatal(e.what());
    }
    try {
      storage::initDBWithConfig(cfg);
      storage::db->runSync([](storage::Conn& c) { storage::seedBatchSeqFromStored(c); });
    } catch (const std::exception& e) {
      logFatal(e.what());
    }
    dbOpened = true;
    batchSeq.fetch_add(1);

    consoleLine("start varnodel -");
    consoleLine("Open the browser and return to the interface: http://127.0.0.1:8010");
    consoleLine("Open the browser and return JSON data: http://127.0.0.1:8010/refresh");
    consoleLine(
        "In the command line during startup, enter 't' followed by 'n' to set the frequency at "
        "which data is saved to the database, where n (1\u201310,000) is a numerical value.");
    consoleLine("varnodel running");

    wsServe();
  } catch (...) {
    // An internal fault after the banner ends the process quietly.
    if (dbOpened) {
      storage::dbRead.reset();
      storage::db.reset();
    }
    return 0;
  }
}

}  // namespace varnodel
