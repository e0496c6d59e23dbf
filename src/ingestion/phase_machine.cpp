#include "ingestion/phase_machine.h"

#include "ingestion/axis_frame.h"
#include "ingestion/live_state.h"
#include "ingestion/status_map.h"

namespace varnodel::ingestion {

namespace {

using A = FrameAction;

// A due data-phase frame: what its type asks for.
void dueFrame(const FrameFacts& f, int64_t idx, std::vector<FrameAction>& out) {
  if (f.mtype == "0") {
    if (f.chx == "0" || f.chx == "1") {
      out.push_back({A::StoreData, idx, "SQL ERR 2.1:"});
    } else {
      // Not stored as data; the axis stage takes it as an axis frame.
      out.push_back({A::LogChx2});
      out.push_back({A::EnterPhase, kAxisPhase});
    }
  } else if (f.mtype == "1" || f.mtype == "2" || f.mtype == "3") {
    out.push_back({A::StoreData, idx, "SQL ERR 2.2:"});
  }
  // Any other type stores nothing; the counter has still advanced.
}

// A frame handled in the axis phase: the test, then the frame stored as the
// first of a new batch whatever the test gave.
void axisFrame(const FrameFacts& f, std::vector<FrameAction>& out) {
  if (auto missing = axisTestMissing(f.values)) {
    out.push_back({A::CloseShortAxis, static_cast<int64_t>(*missing)});
    return;
  }
  if (f.axisRises) {
    out.push_back({A::SetStatus, kStatusNone});
    out.push_back({A::EnterPhase, kDataPhase});
  } else {
    out.push_back({A::SetStatus, kStatusAxisWanted});
  }
  out.push_back({A::PrintNewPackage});
  if (auto missing = dataXMissing(f.values)) {
    out.push_back({A::CloseShortAxis, static_cast<int64_t>(*missing)});
    return;
  }
  out.push_back({A::StoreAxis, 1, "SQL ERR 1.1:"});
}

}  // namespace

FrameStep frameStep(FrameStage stage, int64_t phase, bool due, const FrameFacts& frame, int64_t indexk) {
  FrameStep step;
  step.indexk = indexk;
  switch (stage) {
    case FrameStage::Start:
      if (frame.axisMark) step.actions.push_back({A::RecordAxis});
      step.next = FrameStage::PhaseCheck;
      break;
    case FrameStage::PhaseCheck:
      if (phase == kDataPhase) {
        step.actions.push_back({A::Pause});
        step.next = FrameStage::Decimated;
      } else {
        step.next = FrameStage::AxisCheck;
      }
      break;
    case FrameStage::Decimated:
      if (due) {
        step.indexk = indexk + 1;
        dueFrame(frame, step.indexk, step.actions);
      }
      // The phase may have changed meanwhile, here or elsewhere.
      step.next = FrameStage::AxisCheck;
      break;
    case FrameStage::AxisCheck:
      if (phase == kAxisPhase) {
        axisFrame(frame, step.actions);
        if (step.actions.back().kind == A::StoreAxis) step.indexk = 0;
      }
      step.next = FrameStage::Done;
      break;
    case FrameStage::Done:
      break;
  }
  return step;
}

Decimation decimate(int64_t count, int64_t interval) {
  if (++count > interval) return {0, true};
  return {count, false};
}

}  // namespace varnodel::ingestion
