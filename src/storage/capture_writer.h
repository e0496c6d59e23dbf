#pragma once
// The capture writer: one capture record becomes one capture_points row and
// its value rows, in one transaction, under the device's current batch.
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "storage/database.h"

namespace varnodel::storage {

// The capture record handed over by the ingestion connection.
struct Send {
  int64_t BatchCounter = 0;  // carried, never consulted: the writer picks the batch
  int64_t Unixtime1 = 0;     // 0 means missing or unparseable
  std::string PcMAC;
  std::string SN;
  std::string USBPortID;
  int64_t Idx = 0;
  std::string CHX;
  std::string NumChannels;
  std::string Packagesnum;
  std::string MType;
  std::string OVMode;
  std::vector<double> DataX;
  std::vector<double> DataY;
};

// The record itself is unusable ("unixtime 无效", "SN 为空"); nothing was
// touched, no batch number was taken.
class CaptureValidationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The database refused the frame: a wrapped statement failure
// ("插入 data_y1 失败: ...") or, for BEGIN and COMMIT, the layer's text
// unchanged. Nothing of the frame stays in the database.
class CaptureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// SN -> batch counter of that device's current batch. Process-wide, lives for
// the whole run; safe for concurrent use.
class SnBatchMap {
 public:
  std::optional<int64_t> find(std::string_view sn) const;
  void set(std::string_view sn, int64_t batch);
  // The device's current batch, or a new one recorded as current when it has
  // none. One step under the lock, so two frames of a new device racing here
  // share one batch instead of leaving a batch of a single frame behind.
  int64_t currentOrNew(std::string_view sn);
  // The current batch of every device: batches that may still receive frames.
  std::vector<int64_t> batches() const;
  // For tests only: the server never forgets a device during a run.
  void clear();

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, int64_t, Hash, std::equal_to<>> map_;
};

extern SnBatchMap snLastBatch;

// Advances batchSeq by one atomically and returns the new value.
int64_t generateNewBatch();

// Raises batchSeq to the largest batch_counter stored in capture_points when
// that is higher: an earlier run may have opened more batches than seconds
// have passed since, and its counters must not be handed out again. Throws
// DbError when the lookup fails.
void seedBatchSeqFromStored(Conn& conn);

// The two Y series of a data frame.
struct YSeries {
  std::vector<double> y1;
  std::vector<double> y2;
};

// CHX exactly "0": the whole list goes to both series. Anything else: even
// positions to y1, odd positions to y2; an unpaired last value is dropped.
YSeries splitY(std::string_view chx, const std::vector<double>& dataY);

// Stores one frame on `conn` (call it on a database thread, e.g. inside
// Database::run). isFirst marks an axis frame, which opens a new batch and
// stores DataX; otherwise the frame joins its device's current batch and
// stores DataY. Throws CaptureValidationError or CaptureError; on any throw
// nothing of the frame is left in the database.
void processRow(Conn& conn, const Send& send, bool isFirst);

}  // namespace varnodel::storage
