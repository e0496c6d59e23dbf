#pragma once
// The phase state machine for one measurement ("1001") frame, as a pure
// function. The frame is handled in stages; between them the caller reads
// the process-wide phase afresh (another connection may change it at any
// point) and, before the decimation stage, advances the shared decimation
// counter under liveLock with decimate(). The caller only performs the
// actions, in order, and stops at the first that ends the connection.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace varnodel::ingestion {

enum class FrameStage {
  Start,       // the axis mark
  PhaseCheck,  // data phase: pause, then decimation
  Decimated,   // a data-phase frame whose turn in the count has come
  AxisCheck,   // axis phase: the axis test and the axis frame
  Done,
};

// What the decisions read of the frame.
struct FrameFacts {
  bool axisMark = false;  // "commands2" "A001"
  std::string_view mtype;
  std::string_view chx;
  size_t values = 0;       // entries of Data
  bool axisRises = false;  // the axis test passes (read only when values suffice)
};

struct FrameAction {
  enum Kind {
    RecordAxis,       // take the frame into the axis snapshot and enter the axis phase, under liveLock
    Pause,            // wait out the data-phase pace
    StoreData,        // store as data frame `idx`; `text` prefixes a writer error
    LogChx2,          // "BYPCdata.CHX =2"
    EnterPhase,       // set the phase flag to `value`
    SetStatus,        // set this peer's status entry to `value`
    PrintNewPackage,  // the "New package" console line
    CloseShortAxis,   // log the missing position `value` and end the connection
    StoreAxis,        // store as axis frame (Idx 1); `text` prefixes a writer error
  };
  constexpr FrameAction(Kind k, int64_t v = 0, std::string_view t = {}) : kind(k), value(v), text(t) {}

  Kind kind;
  int64_t value;
  std::string_view text;

  bool operator==(const FrameAction&) const = default;
};

struct FrameStep {
  std::vector<FrameAction> actions;
  FrameStage next = FrameStage::Done;
  int64_t indexk = 0;  // the connection's data frame counter afterwards
};

// One stage of a frame. `phase` is the flag as read for this stage (1 data,
// 0 axis); `due` is decimate()'s verdict, read in the Decimated stage only.
FrameStep frameStep(FrameStage stage, int64_t phase, bool due, const FrameFacts& frame, int64_t indexk);

// The shared decimation counter advanced by one data-phase frame: the frame
// is due when the count exceeds the interval, and the count starts again.
struct Decimation {
  int64_t count;
  bool due;
};
Decimation decimate(int64_t count, int64_t interval);

}  // namespace varnodel::ingestion
