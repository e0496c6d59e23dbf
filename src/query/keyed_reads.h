#pragma once
// The value-table reads of the query endpoints, by key: each finds its rows
// through the range directory (storage/capture_ranges.h) and returns exactly
// the rows, in the order, of the statement named beside it, which would scan
// the whole table.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "storage/capture_ranges.h"
#include "storage/database.h"

namespace varnodel::query {

// A row that could not be read into its fields (a NULL value, say); the
// statement itself ran.
class ScanError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Per batch, the X values in id order:
// SELECT batch_counter, data_value FROM data_x1 WHERE batch_counter IN (...) ORDER BY batch_counter, id
std::unordered_map<int64_t, std::vector<double>> readBatchesX(storage::Conn& conn, std::span<const int64_t> batches);

// Per batch and idx, the Y values in id order:
// SELECT batch_counter, idx, data_value FROM data_y1 WHERE batch_counter IN (...) ORDER BY batch_counter, idx, id
using YTable = std::unordered_map<int64_t, std::map<int64_t, std::vector<double>>>;
YTable readBatchesY(storage::Conn& conn, storage::Series s, std::span<const int64_t> batches);

// SELECT data_value FROM data_x1 WHERE batch_counter = ? AND TRIM(sn) = ? ORDER BY id
std::vector<double> readFrameX(storage::Conn& conn, int64_t batch, std::string_view trimmedSn);
// SELECT data_value FROM data_y1 WHERE batch_counter = ? AND TRIM(sn) = ? AND idx = ? ORDER BY id
std::vector<double> readFrameY(storage::Conn& conn, storage::Series s, int64_t batch, std::string_view trimmedSn,
                               int64_t idx);

// SELECT batch_counter FROM data_x1 WHERE sn = ? ORDER BY batch_counter DESC LIMIT 1
std::optional<int64_t> latestAxisBatch(storage::Conn& conn, std::string_view sn);
// SELECT data_value FROM data_x1 WHERE batch_counter = ? AND sn = ? ORDER BY id
std::vector<double> readAxis(storage::Conn& conn, int64_t batch, std::string_view sn);

// Inclusive bounds on unixtime1.
struct TimeWindow {
  int64_t from = 0;
  int64_t to = 0;
};

// The value at position `pos` (from 0, in id order) of the Y1 series of each
// (batch_counter, idx) of the SN, joined with every capture_points row of the
// same batch_counter and idx, ordered by unixtime1 (ties in no fixed order):
// the curve of one X position through time. NULL values are nullopt. With a
// window, only the pairs whose unixtime1 lies in it, and only the batches
// with a header row in it are read.
std::vector<std::pair<int64_t, std::optional<double>>> valuesAtPosition(
    storage::Conn& conn, std::string_view sn, int64_t pos, std::optional<TimeWindow> window = std::nullopt);

}  // namespace varnodel::query
