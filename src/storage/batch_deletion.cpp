/*
 * Removes whole batches in bounded steps and keeps a list of the batches whose removal has begun,
 * so that the work can resume after a restart. listForDeletion records batches in
 * capture_deletions. deleteStep then runs one transaction: it removes each batch's header rows,
 * then its range-directory pieces together with the value rows they cover, until a row budget or
 * kStepBatches is reached. A batch leaves the list only once no pieces remain.
 * finishPendingDeletions repeats steps for every listed batch until each one is done.
 * prepareBatchDeletion creates the list table the others read and write.
 */
#include "storage/batch_deletion.h"

#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include "core/logger.h"
#include "storage/capture_ranges.h"

namespace varnodel::storage {
namespace {

// The primary key keeps each batch in the list at most once.
constexpr const char* kCreateList =
    "CREATE TABLE IF NOT EXISTS capture_deletions ( batch_counter BIGINT PRIMARY KEY )";

struct Piece {
  int64_t series, first, last, n;
};

// Turns a storage error into a DeletionError that names the table whose delete failed; other
// exceptions pass through unchanged.
template <class F>
void orFail(const char* table, F&& f) {
  try {
    f();
  } catch (const DbError& e) {
    throw DeletionError(std::string("删除 ") + table + " 失败: " + e.what());
  }
}

}  // namespace

void prepareBatchDeletion(Conn& conn) { conn.exec(kCreateList); }

void listForDeletion(Conn& conn, std::span<const int64_t> batches) {
  // Both dialects skip duplicates, so listing a batch that is already listed does nothing.
  const std::string sql = conn.dialect() == Dialect::SQLite
                              ? "INSERT OR IGNORE INTO capture_deletions (batch_counter) VALUES (?)"
                              : "INSERT INTO capture_deletions (batch_counter) VALUES ($1) ON CONFLICT DO NOTHING";
  std::vector<Param> params(batches.begin(), batches.end());
  if (!params.empty()) conn.execEach(sql, 1, params);
}

// step.rows sums the n of each removed piece, and step.finished counts the batches taken off the
// list.
DeletionStep deleteStep(Conn& conn, std::span<const int64_t> batches, int64_t rowBudget) {
  DeletionStep step;
  Transaction tx(conn);
  const std::string dropHeaders = conn.rebindQuery("DELETE FROM capture_points WHERE batch_counter = ?");
  const std::string selectPieces = conn.rebindQuery(
      "SELECT series, first_id, last_id, n FROM capture_ranges WHERE batch_counter = ? ORDER BY first_id LIMIT 64");
  const std::string dropPiece = conn.rebindQuery(
      "DELETE FROM capture_ranges WHERE batch_counter = ? AND series = ? AND first_id = ? AND last_id = ?");
  const std::string anyLeft = conn.rebindQuery("SELECT 1 FROM capture_ranges WHERE batch_counter = ? LIMIT 1");
  const std::string unlist = conn.rebindQuery("DELETE FROM capture_deletions WHERE batch_counter = ?");

  for (const int64_t batch : batches) {
    if (step.rows >= rowBudget || step.finished >= kStepBatches) break;
    // Header rows go first, so that readers stop showing the batch at once.
    orFail("capture_points", [&] { conn.exec(dropHeaders, {batch}); });
    // The batch's frames, oldest first, up to the budget.
    std::vector<Piece> pieces;
    {
      auto rows = conn.query(selectPieces, {batch});
      // Example: with a budget of 1000 and pieces of 600 rows, 0 < 1000 takes the first piece and
      // 600 < 1000 takes the second; 1200 stops, so a step can exceed the budget by up to one
      // piece.
      int64_t taken = step.rows;
      while (taken < rowBudget && rows->next()) {
        pieces.push_back({rows->int64(0), rows->int64(1), rows->int64(2), rows->int64(3)});
        taken += pieces.back().n;
      }
    }
    // Value rows go before their directory entry, because the entry's id range is what locates
    // them.
    for (const Piece& p : pieces) {
      const std::string table(seriesTable(static_cast<Series>(p.series)));
      orFail(table.c_str(), [&] {
        // The batch_counter condition spares rows of other batches that fall inside the id range.
        conn.exec(conn.rebindQuery("DELETE FROM " + table + " WHERE id BETWEEN ? AND ? AND batch_counter = ?"),
                {p.first, p.last, batch});
      });
      orFail("capture_ranges", [&] { conn.exec(dropPiece, {batch, p.series, p.first, p.last}); });
      step.rows += p.n;
    }
    bool left = false;
    {
      auto rows = conn.query(anyLeft, {batch});
      left = rows->next();
    }
    // A batch with pieces left (past LIMIT 64 or the budget) stays listed and ends the step, so
    // the following batches wait for a later step.
    if (left) break;
    conn.exec(unlist, {batch});
    ++step.finished;
  }
  tx.commit();
  return step;
}

std::vector<int64_t> listedBatches(Conn& conn) {
  std::vector<int64_t> out;
  auto rows = conn.query("SELECT batch_counter FROM capture_deletions ORDER BY batch_counter");
  while (rows->next()) out.push_back(rows->int64(0));
  return out;
}

void finishPendingDeletions(Conn& conn) {
  const std::vector<int64_t> pending = listedBatches(conn);
  if (pending.empty()) return;
  logLine("finishing the removal of " + std::to_string(pending.size()) + " batches left by the previous run");
  const auto start = std::chrono::steady_clock::now();
  int64_t rows = 0, done = 0;
  for (int64_t batch : pending) {
    try {
      for (;;) {
        // Each step covers only this batch and is repeated until the batch is taken off the list.
        DeletionStep s = deleteStep(conn, std::span(&batch, 1), 1 << 20);
        rows += s.rows;
        if (s.finished) break;
      }
      ++done;
    } catch (const std::exception& e) {
      // A failing batch is logged and the remaining batches are still processed.
      logLine("could not remove batch " + std::to_string(batch) + ": " + e.what());
    }
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  logLine("removed " + std::to_string(done) + " batches (" + std::to_string(rows) + " value rows) in " +
          std::to_string(ms) + " ms");
}

}  // namespace varnodel::storage
