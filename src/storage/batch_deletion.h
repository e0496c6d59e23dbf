#pragma once
// Removing whole batches in small steps.
//
// A batch of a long capture holds millions of value rows; removing it in one
// transaction would hold the database (and so every instrument's frames) for
// as long. Batches to remove are first listed in `capture_deletions`, in one
// short transaction; then each step, in a transaction of its own, removes
// header rows and the value rows of a few frames (by their id ranges); a
// batch's entry in the list goes with its last rows. A crash between steps
// leaves the list behind, and the next start finishes it, so no batch stays
// half removed.
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage/database.h"

namespace varnodel::storage {

// A step failed; what() names the table: "删除 data_y1 失败: <cause>".
class DeletionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Creates the list when missing.
void prepareBatchDeletion(Conn& conn);

// Lists the batches for removal; run it inside the transaction that chose
// them. Batches listed already stay listed once.
void listForDeletion(Conn& conn, std::span<const int64_t> batches);

struct DeletionStep {
  int64_t rows = 0;      // value rows removed by this step
  int64_t finished = 0;  // leading batches of the list now gone and unlisted
};

// In one transaction, works through `batches` in order: removes each one's
// header rows (first, so that readers stop showing it) and its value rows,
// oldest frames first, until about `rowBudget` value rows (never less than
// one series of one frame) or kStepBatches batches are done. Throws
// DeletionError.
DeletionStep deleteStep(Conn& conn, std::span<const int64_t> batches, int64_t rowBudget);

// Rows about one frame's write: a step of this size holds the database no
// longer than storing a frame does.
constexpr int64_t kStepRows = 4096;
constexpr int64_t kStepBatches = 256;

// Batches still listed, ascending.
std::vector<int64_t> listedBatches(Conn& conn);

// Start-up: finishes what an earlier run left listed, logging before and
// after when there is anything. A batch that cannot be removed is logged and
// left listed; start-up goes on.
void finishPendingDeletions(Conn& conn);

}  // namespace varnodel::storage
