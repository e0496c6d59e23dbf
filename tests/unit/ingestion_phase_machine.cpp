#include "ingestion/phase_machine.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ingestion/live_state.h"
#include "ingestion/status_map.h"

namespace varnodel::ingestion {
namespace {

using A = FrameAction;

// The shared state one frame sees and leaves, as the connection keeps it.
struct World {
  int64_t phase = kDataPhase;
  int64_t count = 0;
  int64_t indexk = 0;
};

// Drives one frame through every stage as the connection does, applying the
// phase changes and stopping where the connection would end.
std::vector<FrameAction> handle(World& w, const FrameFacts& frame, int64_t interval) {
  std::vector<FrameAction> done;
  FrameStage stage = FrameStage::Start;
  while (stage != FrameStage::Done) {
    bool due = false;
    if (stage == FrameStage::Decimated) {
      const Decimation d = decimate(w.count, interval);
      w.count = d.count;
      due = d.due;
    }
    const FrameStep step = frameStep(stage, w.phase, due, frame, w.indexk);
    w.indexk = step.indexk;
    for (const FrameAction& a : step.actions) {
      done.push_back(a);
      if (a.kind == A::RecordAxis) w.phase = kAxisPhase;
      if (a.kind == A::EnterPhase) w.phase = a.value;
      if (a.kind == A::CloseShortAxis) return done;
    }
    stage = step.next;
  }
  return done;
}

FrameFacts frame(const char* mtype, const char* chx, size_t values = 4096, bool rises = true, bool mark = false) {
  return FrameFacts{mark, mtype, chx, values, rises};
}

const A kPause{A::Pause};
const A kRecordAxis{A::RecordAxis};
const A kChx2{A::LogChx2};
const A kNewPackage{A::PrintNewPackage};
const A kAxisStored{A::StoreAxis, 1, "SQL ERR 1.1:"};
const A kStatusClear{A::SetStatus, kStatusNone};
const A kStatusWanted{A::SetStatus, kStatusAxisWanted};
const A kToData{A::EnterPhase, kDataPhase};
const A kToAxis{A::EnterPhase, kAxisPhase};
A data21(int64_t idx) { return {A::StoreData, idx, "SQL ERR 2.1:"}; }
A data22(int64_t idx) { return {A::StoreData, idx, "SQL ERR 2.2:"}; }
A shortAxis(int64_t position) { return {A::CloseShortAxis, position}; }

std::string describe(const std::vector<FrameAction>& actions) {
  static const char* names[] = {"RecordAxis",      "Pause",          "StoreData", "LogChx2",  "EnterPhase",
                                "SetStatus",       "PrintNewPackage", "CloseShortAxis", "StoreAxis"};
  std::string out;
  for (const auto& a : actions) out += std::string(names[a.kind]) + "(" + std::to_string(a.value) + ") ";
  return out;
}

TEST(PhaseMachine, EveryTransitionOfOneFrame) {
  struct Case {
    const char* name;
    World before;
    FrameFacts frame;
    std::vector<FrameAction> actions;
    World after;
  };
  const Case cases[] = {
      // Data phase, decimation with the interval 5: frames 1-5 wait and are
      // not stored, the sixth is due.
      {"data, not due", {kDataPhase, 0, 0}, frame("1", "0"), {kPause}, {kDataPhase, 1, 0}},
      {"data, fifth of the run", {kDataPhase, 4, 0}, frame("1", "0"), {kPause}, {kDataPhase, 5, 0}},
      {"data, due, MType 1", {kDataPhase, 5, 0}, frame("1", "0"), {kPause, data22(1)}, {kDataPhase, 0, 1}},
      {"data, due, MType 2", {kDataPhase, 5, 1}, frame("2", "5"), {kPause, data22(2)}, {kDataPhase, 0, 2}},
      {"data, due, MType 3", {kDataPhase, 5, 6}, frame("3", "1"), {kPause, data22(7)}, {kDataPhase, 0, 7}},
      {"data, due, MType 0 CHX 0", {kDataPhase, 5, 0}, frame("0", "0"), {kPause, data21(1)}, {kDataPhase, 0, 1}},
      {"data, due, MType 0 CHX 1", {kDataPhase, 5, 2}, frame("0", "1"), {kPause, data21(3)}, {kDataPhase, 0, 3}},
      // Another type stores nothing, and the counter still advances.
      {"data, due, MType 7", {kDataPhase, 5, 0}, frame("7", "0"), {kPause}, {kDataPhase, 0, 1}},
      {"data, due, empty MType", {kDataPhase, 5, 0}, frame("", "0"), {kPause}, {kDataPhase, 0, 1}},
      {"data, due, short frame", {kDataPhase, 5, 0}, frame("1", "0", 3), {kPause, data22(1)}, {kDataPhase, 0, 1}},
      // Data to axis through CHX: the same frame is then an axis frame.
      {"data, due, MType 0 CHX 2, rising",
       {kDataPhase, 5, 4},
       frame("0", "2"),
       {kPause, kChx2, kToAxis, kStatusClear, kToData, kNewPackage, kAxisStored},
       {kDataPhase, 0, 0}},
      {"data, due, MType 0 CHX 2, flat",
       {kDataPhase, 5, 4},
       frame("0", "2", 4096, false),
       {kPause, kChx2, kToAxis, kStatusWanted, kNewPackage, kAxisStored},
       {kAxisPhase, 0, 0}},
      {"data, due, MType 0 CHX 2, too short",
       {kDataPhase, 5, 4},
       frame("0", "2", 150),
       {kPause, kChx2, kToAxis, shortAxis(200)},
       {kAxisPhase, 0, 5}},
      {"data, not due, MType 0 CHX 2", {kDataPhase, 0, 0}, frame("0", "2"), {kPause}, {kDataPhase, 1, 0}},
      // Data to axis through the axis mark: no pause, no decimation.
      {"data, A001, rising",
       {kDataPhase, 3, 9},
       frame("1", "0", 4096, true, true),
       {kRecordAxis, kStatusClear, kToData, kNewPackage, kAxisStored},
       {kDataPhase, 3, 0}},
      {"data, A001, flat",
       {kDataPhase, 3, 9},
       frame("1", "0", 4096, false, true),
       {kRecordAxis, kStatusWanted, kNewPackage, kAxisStored},
       {kAxisPhase, 3, 0}},
      // Axis phase: every frame is an axis frame; passing the test returns
      // to the data phase, failing it keeps the axis phase.
      {"axis, rising",
       {kAxisPhase, 2, 5},
       frame("1", "0"),
       {kStatusClear, kToData, kNewPackage, kAxisStored},
       {kDataPhase, 2, 0}},
      {"axis, flat",
       {kAxisPhase, 2, 5},
       frame("1", "0", 4096, false),
       {kStatusWanted, kNewPackage, kAxisStored},
       {kAxisPhase, 2, 0}},
      {"axis, A001, flat",
       {kAxisPhase, 2, 5},
       frame("0", "2", 4096, false, true),
       {kRecordAxis, kStatusWanted, kNewPackage, kAxisStored},
       {kAxisPhase, 2, 0}},
      // Too short for the test (at most 200 values) or for the axis (fewer
      // than 4095): the connection ends at the first missing position.
      {"axis, 150 values", {kAxisPhase, 0, 5}, frame("1", "0", 150), {shortAxis(200)}, {kAxisPhase, 0, 5}},
      {"axis, 200 values", {kAxisPhase, 0, 5}, frame("1", "0", 200), {shortAxis(200)}, {kAxisPhase, 0, 5}},
      {"axis, 201 values, rising",
       {kAxisPhase, 0, 5},
       frame("1", "0", 201),
       {kStatusClear, kToData, kNewPackage, shortAxis(202)},
       {kDataPhase, 0, 5}},
      {"axis, 4094 values",
       {kAxisPhase, 0, 5},
       frame("1", "0", 4094, false),
       {kStatusWanted, kNewPackage, shortAxis(4094)},
       {kAxisPhase, 0, 5}},
      {"axis, 4095 values",
       {kAxisPhase, 0, 5},
       frame("1", "0", 4095),
       {kStatusClear, kToData, kNewPackage, kAxisStored},
       {kDataPhase, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w = c.before;
    const std::vector<FrameAction> actions = handle(w, c.frame, 5);
    EXPECT_EQ(actions, c.actions) << describe(actions);
    EXPECT_EQ(w.phase, c.after.phase);
    EXPECT_EQ(w.count, c.after.count);
    EXPECT_EQ(w.indexk, c.after.indexk);
  }
}

// The frames of a run in the data phase: one in interval + 1 is due, counted
// over all connections together; the stored frames are numbered 1, 2, ...
TEST(PhaseMachine, DecimationOverARun) {
  World w;
  std::vector<int> due;
  std::vector<int64_t> idx;
  for (int i = 1; i <= 12; ++i) {
    for (const FrameAction& a : handle(w, frame("1", "0"), 5)) {
      if (a.kind == A::StoreData) {
        due.push_back(i);
        idx.push_back(a.value);
      }
    }
  }
  EXPECT_EQ(due, (std::vector<int>{6, 12}));
  EXPECT_EQ(idx, (std::vector<int64_t>{1, 2}));

  // Interval 0 keeps every frame; the counter then never leaves 0.
  World every;
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(handle(every, frame("1", "0"), 0).back(), data22(i));
  EXPECT_EQ(every.count, 0);
}

// Each stage reads the phase afresh: another connection's change during the
// pause makes the paused frame an axis frame.
TEST(PhaseMachine, PhaseChangedElsewhereDuringThePause) {
  const FrameFacts f = frame("1", "0");
  const FrameStep afterPause = frameStep(FrameStage::Decimated, kAxisPhase, false, f, 3);
  EXPECT_TRUE(afterPause.actions.empty());
  EXPECT_EQ(afterPause.next, FrameStage::AxisCheck);
  const FrameStep axis = frameStep(FrameStage::AxisCheck, kAxisPhase, false, f, afterPause.indexk);
  EXPECT_EQ(axis.actions, (std::vector<FrameAction>{kStatusClear, kToData, kNewPackage, kAxisStored}));
  EXPECT_EQ(axis.indexk, 0);

  // And the other way: a frame that began in the axis phase but finds the
  // data phase at its axis stage is left alone.
  const FrameStep none = frameStep(FrameStage::AxisCheck, kDataPhase, false, f, 3);
  EXPECT_TRUE(none.actions.empty());
  EXPECT_EQ(none.indexk, 3);
  EXPECT_EQ(none.next, FrameStage::Done);
}

}  // namespace
}  // namespace varnodel::ingestion
