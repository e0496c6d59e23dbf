/*
 * Turns one capture record into a capture_points row plus its value rows in one transaction, under
 * a batch number taken from the process-wide SN map or the atomic batchSeq. processRow validates
 * the record, picks the batch, opens the Transaction, inserts the header, then either the X values
 * or the split Y1 and Y2 values, each followed by its RangeRecorder entry, and commits. Every
 * DbError on the way becomes a CaptureError. seedBatchSeqFromStored raises batchSeq past the
 * stored counters.
 */
#include "storage/capture_writer.h"

#include <string>

#include "core/logger.h"
#include "core/process_state.h"
#include "storage/capture_ranges.h"

namespace varnodel::storage {
namespace {

constexpr std::string_view kInsertHeader =
    "INSERT INTO capture_points ( unixtime1, pc_mac, sn, usb_port_id, idx, chx, num_channels, packagesnum, "
    "mtype, ov_mode, batch_counter ) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kInsertX = "INSERT INTO data_x1 (batch_counter, sn, data_value) VALUES (?, ?, ?)";
constexpr std::string_view kInsertY1 =
    "INSERT INTO data_y1 (batch_counter, sn, idx, data_value) VALUES (?, ?, ?, ?)";
constexpr std::string_view kInsertY2 =
    "INSERT INTO data_y2 (batch_counter, sn, idx, data_value) VALUES (?, ?, ?, ?)";

// One statement per value: the leading columns repeat, the value changes.
void insertValues(Conn& conn, std::string_view sql, std::initializer_list<Param> lead,
                  const std::vector<double>& values, std::string_view failText) {
  // Example: lead {batch, sn, idx} gives perRow 4, so 4096 values make 16384 params, one group of
  // four per executed row.
  const size_t perRow = lead.size() + 1;
  std::vector<Param> params;
  params.reserve(values.size() * perRow);
  for (double v : values) {
    params.insert(params.end(), lead.begin(), lead.end());
    params.emplace_back(v);
  }
  try {
    conn.execEach(conn.rebindQuery(sql), perRow, params);
  } catch (const DbError& e) {
    // The prefix names the table; the layer's own message follows it.
    throw CaptureError(std::string(failText) + e.what());
  }
}

}  // namespace

SnBatchMap snLastBatch;

std::optional<int64_t> SnBatchMap::find(std::string_view sn) const {
  std::lock_guard lock(mu_);
  auto it = map_.find(sn);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void SnBatchMap::set(std::string_view sn, int64_t batch) {
  std::lock_guard lock(mu_);
  auto it = map_.find(sn);
  if (it == map_.end()) {
    // Only a new SN is copied into a std::string key; lookups use the transparent hash on the
    // string_view.
    map_.emplace(std::string(sn), batch);
  } else {
    it->second = batch;
  }
}

int64_t SnBatchMap::currentOrNew(std::string_view sn) {
  std::lock_guard lock(mu_);
  auto it = map_.find(sn);
  if (it != map_.end()) return it->second;
  // Taken under mu_, so a second frame of the same new SN finds this batch instead of drawing
  // another.
  int64_t batch = generateNewBatch();
  map_.emplace(std::string(sn), batch);
  return batch;
}

std::vector<int64_t> SnBatchMap::batches() const {
  std::lock_guard lock(mu_);
  std::vector<int64_t> out;
  out.reserve(map_.size());
  for (const auto& [sn, batch] : map_) out.push_back(batch);
  return out;
}

void SnBatchMap::clear() {
  std::lock_guard lock(mu_);
  map_.clear();
}

// fetch_add returns the old value: with batchSeq at 41 this returns 42 and leaves 42 stored.
int64_t generateNewBatch() { return batchSeq.fetch_add(1) + 1; }

void seedBatchSeqFromStored(Conn& conn) {
  std::optional<int64_t> stored;
  try {
    stored = conn.queryRow("SELECT MAX(batch_counter) FROM capture_points", {},
                           [](Rows& r) { return r.nullableInt64(0); });
  } catch (const DbError& e) {
    throw DbError(std::string("reading the largest stored batch counter failed: ") + e.what(), e.sqlState());
  }
  // MAX over an empty table is NULL, which leaves batchSeq unchanged.
  if (!stored) return;  // no batches stored yet
  int64_t seen = batchSeq.load();
  // Only raises: a failed exchange reloads seen, and the loop ends once seen reaches stored.
  // Example: seen 100, stored 150 sets 150, so the next batch is 151.
  while (*stored > seen && !batchSeq.compare_exchange_weak(seen, *stored)) {
  }
}

YSeries splitY(std::string_view chx, const std::vector<double>& dataY) {
  YSeries out;
  if (chx == "0") {
    out.y1 = dataY;
    out.y2 = dataY;
    return out;
  }
  // Rounded down to even: with 5 values, y1 gets positions 0 and 2, y2 gets 1 and 3, and the fifth
  // is dropped.
  const size_t total = dataY.size() - dataY.size() % 2;
  out.y1.reserve(total / 2);
  out.y2.reserve(total / 2);
  for (size_t i = 0; i < total; i += 2) {
    out.y1.push_back(dataY[i]);
    out.y2.push_back(dataY[i + 1]);
  }
  return out;
}

void processRow(Conn& conn, const Send& send, bool isFirst) {
  // Checked before any batch is chosen, so a rejected record uses up no batch number.
  if (send.Unixtime1 == 0) throw CaptureValidationError("unixtime 无效");
  if (send.SN.empty()) throw CaptureValidationError("SN 为空");

  // Chosen before the transaction and kept even if the frame fails: a batch
  // number is never handed out twice.
  int64_t batchID;
  if (isFirst) {
    batchID = generateNewBatch();
    snLastBatch.set(send.SN, batchID);
    logLine("NEW SN batchID " + send.SN + " " + std::to_string(batchID));
  } else {
    // Covers data frames of an SN that has not yet sent an axis frame in this run.
    batchID = snLastBatch.currentOrNew(send.SN);
  }

  // BEGIN and COMMIT failures pass on the layer's text unchanged; the
  // Transaction rolls back on every path that does not commit.
  std::optional<Transaction> tx;
  try {
    // Held in an optional so that a BEGIN failure is caught on its own; once built, the
    // Transaction rolls back if it is not committed.
    tx.emplace(conn);
  } catch (const DbError& e) {
    throw CaptureError(e.what());
  }

  try {
    conn.exec(conn.rebindQuery(kInsertHeader),
             {send.Unixtime1, std::string_view(send.PcMAC), std::string_view(send.SN),
              std::string_view(send.USBPortID), send.Idx, std::string_view(send.CHX),
              std::string_view(send.NumChannels), std::string_view(send.Packagesnum),
              std::string_view(send.MType), std::string_view(send.OVMode), batchID});
  } catch (const DbError& e) {
    throw CaptureError(std::string("插入 capture_points 失败: ") + e.what());
  }

  // Each series' id range goes into the directory in this same transaction,
  // so the directory and the value rows commit or vanish together.
  const std::string_view sn = send.SN;
  try {
    // An axis frame with empty DataX falls through to the DataY branch. A data frame's DataX is
    // never stored.
    if (isFirst && !send.DataX.empty()) {
      // Built before the first value insert, because on PostgreSQL it reads the sequences'
      // positions at this point.
      RangeRecorder ranges(conn, batchID, sn);
      insertValues(conn, kInsertX, {batchID, sn}, send.DataX, "插入 data_x1 失败: ");
      ranges.added(Series::X, std::nullopt, send.DataX);
    } else if (!send.DataY.empty()) {
      YSeries y = splitY(send.CHX, send.DataY);
      if (!y.y1.empty()) {
        // One recorder serves both Y series. Y2 is stored only when Y1 is not empty, so a single
        // value under a CHX other than "0" stores no value rows.
        RangeRecorder ranges(conn, batchID, sn);
        insertValues(conn, kInsertY1, {batchID, sn, send.Idx}, y.y1, "插入 data_y1 失败: ");
        ranges.added(Series::Y1, send.Idx, y.y1);
        if (!y.y2.empty()) {
          insertValues(conn, kInsertY2, {batchID, sn, send.Idx}, y.y2, "插入 data_y2 失败: ");
          ranges.added(Series::Y2, send.Idx, y.y2);
        }
      }
    }
  } catch (const DbError& e) {
    // insertValues has already turned its own failures into CaptureError, which is not caught
    // here, so this prefix marks failures of the range directory.
    throw CaptureError(std::string("capture_ranges: ") + e.what());
  }

  try {
    // A failed commit passes on the layer's text unchanged, and the Transaction then rolls back.
    tx->commit();
  } catch (const DbError& e) {
    throw CaptureError(e.what());
  }
}

}  // namespace varnodel::storage
