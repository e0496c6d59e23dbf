#include "maintenance/remove_listed.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "core/logger.h"
#include "storage/batch_deletion.h"
#include "storage/database.h"

namespace varnodel::maintenance {

boost::asio::awaitable<RemovalTotals> removeListed(const char* what, std::vector<int64_t> batches) {
  using Clock = std::chrono::steady_clock;
  std::sort(batches.begin(), batches.end());
  const auto start = Clock::now();
  auto lastReport = start;
  int64_t rows = 0, done = 0;
  for (const int64_t batch : batches) {
    for (;;) {
      // One short transaction per step: frames are stored in between.
      const storage::DeletionStep step = co_await storage::db->run(
          [batch](storage::Conn& c) { return storage::deleteStep(c, batch, storage::kStepRows); });
      rows += step.rows;
      if (step.finished) break;
      if (Clock::now() - lastReport > std::chrono::seconds(5)) {
        lastReport = Clock::now();
        logLine(std::string(what) + ": " + std::to_string(done) + " of " + std::to_string(batches.size()) +
                " batches, " + std::to_string(rows) + " value rows removed so far");
      }
    }
    ++done;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  if (done > 0)
    logLine(std::string(what) + ": " + std::to_string(done) + " batches, " + std::to_string(rows) +
            " value rows removed in " + std::to_string(ms) + " ms");
  co_return RemovalTotals{done, rows, ms};
}

}  // namespace varnodel::maintenance
