/*
 * Removes listed batches by handing the unfinished tail of the sorted id list to
 * storage::deleteStep, one database job per step. It adds up the batches finished and the value
 * rows removed. reclaimSpace likewise repeats a space-reclaiming step until it reports nothing
 * left.
 */
#include "maintenance/remove_listed.h"

#include <algorithm>
#include <chrono>
#include <span>
#include <string>

#include "core/logger.h"
#include "storage/batch_deletion.h"
#include "storage/database.h"
#include "storage/space.h"

namespace varnodel::maintenance {

boost::asio::awaitable<RemovalTotals> removeListed(const char* what, std::vector<int64_t> batches) {
  using Clock = std::chrono::steady_clock;
  // The loop treats step.finished as a count of leading entries of `rest`, so the ids are put in
  // ascending order once before the first step.
  std::sort(batches.begin(), batches.end());
  const auto start = Clock::now();
  auto lastReport = start;
  int64_t rows = 0, done = 0;
  size_t next = 0;
  while (next < batches.size()) {
    // One short transaction per step: frames are stored in between.
    const std::span<const int64_t> rest(batches.data() + next, batches.size() - next);
    const storage::DeletionStep step = co_await storage::db->run(
        [rest](storage::Conn& c) { return storage::deleteStep(c, rest, storage::kStepRows); });
    rows += step.rows;
    done += step.finished;
    // A step that finishes no batch leaves `next` unchanged, so the next job is handed the same
    // tail again.
    next += static_cast<size_t>(step.finished);
    if (Clock::now() - lastReport > std::chrono::seconds(5)) {
      lastReport = Clock::now();
      logLine(std::string(what ? what : "removing batches") + ": " + std::to_string(done) + " of " + std::to_string(batches.size()) +
              " batches, " + std::to_string(rows) + " value rows removed so far");
    }
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  if (what && done > 0)
    logLine(std::string(what) + ": " + std::to_string(done) + " batches, " + std::to_string(rows) +
            " value rows removed in " + std::to_string(ms) + " ms");
  co_return RemovalTotals{done, rows, ms};
}

boost::asio::awaitable<void> reclaimSpace() {
  for (;;) {
    // Each pass is its own database job; the loop ends only when a step reports zero left.
    const int64_t left = co_await storage::db->run([](storage::Conn& c) { return storage::reclaimSpaceStep(c); });
    if (left == 0) break;
  }
}

}  // namespace varnodel::maintenance
