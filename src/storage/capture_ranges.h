#pragma once
// Keyed reads over the value tables.
//
// Value rows carry no index of their own: an index entry per value would cost
// the writer an index insert at as many places of the tree as there are
// devices writing, for every one of the 4096 values of a frame. Instead the
// writer records, in the frame's own transaction, one row per value table in
// `capture_ranges`: the frame's batch, SN and idx and the id range its value
// rows occupy. Readers find a batch's or a frame's ranges through the small
// directory's index and read the value rows by primary key within those
// ranges, still filtering on the columns the statement names, so they return
// exactly the rows a scan would.
//
// On SQLite a frame's ids are contiguous (one writer holds the write lock for
// the whole frame), so a range holds nothing else. On PostgreSQL concurrent
// frames may draw interleaved ids from a sequence; a range then also spans
// rows of other frames, which the column filter drops, and ranges of the same
// key may overlap, which merging removes.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/database.h"

namespace varnodel::storage {

enum class Series : int { X = 0, Y1 = 1, Y2 = 2 };

// "data_x1", "data_y1", "data_y2": fixed names, never outside input.
std::string_view seriesTable(Series s);

// Inclusive id bounds.
struct IdRange {
  int64_t first = 0;
  int64_t last = 0;
};

// Sorted by first id, overlapping or touching ranges joined.
std::vector<IdRange> mergeRanges(std::vector<IdRange> ranges);

// Creates the directory and the indexes the read paths use, and completes the
// directory for value rows stored without it (a database written before it
// existed, or a build cut short). Resumable: each step commits on its own, so
// an interrupted build continues at the next start. Logs what it builds and
// how long it took when there is work to do.
void prepareKeyedReads(Conn& conn);

// Test seam: rows per build step (0 keeps the default) and a hook run after
// each committed step, from which a test throws to cut the build short.
struct BuildSeam {
  int64_t stepRows = 0;
  std::function<void()> afterStep;
};
extern BuildSeam buildSeamForTests;

// Writer side: one per frame, inside the frame's transaction.
class RangeRecorder {
 public:
  // On PostgreSQL reads the sequences' positions before any value insert;
  // call it before the first value insert of the frame.
  RangeRecorder(Conn& conn, int64_t batch, std::string_view sn);
  // After the `count` values of one series have been inserted. `values` are
  // those values (used for the axis' extremes).
  void added(Series s, std::optional<int64_t> idx, const std::vector<double>& values);

 private:
  Conn& conn_;
  int64_t batch_;
  std::string_view sn_;
  int64_t lowerY1_ = 0, lowerY2_ = 0, lowerX_ = 0;  // PostgreSQL only
};

// The directory's ranges of one batch (optionally of one idx), merged.
std::vector<IdRange> batchRanges(Conn& conn, Series s, int64_t batch, std::optional<int64_t> idx = std::nullopt);

}  // namespace varnodel::storage
