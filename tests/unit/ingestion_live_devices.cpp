// The per-device live state of /api/live: each answer shows the latest
// frames even though device objects are kept encoded between answers, and the
// number of devices kept is bounded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ingestion/live_devices.h"
#include "json/json.h"

using namespace varnodel::ingestion;

namespace {

SendMSG_BYPC dataFrame(const std::string& sn, std::vector<double> data, const std::string& t = "1") {
  SendMSG_BYPC m;
  m.Commands1 = "1001";
  m.Commands2 = "B001";
  m.SN = sn;
  m.CHX = "0";
  m.Unixtime1 = t;
  m.Data = std::move(data);
  return m;
}

SendMSG_BYPC axisFrame(const std::string& sn, double start) {
  SendMSG_BYPC m = dataFrame(sn, {});
  m.Commands2 = "A001";
  for (int i = 0; i < 4096; ++i) m.Data.push_back(start + i);
  return m;
}

struct Answer {
  int64_t now_ms = 0;
  std::vector<LiveDevice> devices;
  static constexpr auto jsonFields() {
    return std::make_tuple(varnodel::json::field("now_ms", &Answer::now_ms),
                           varnodel::json::field("devices", &Answer::devices));
  }
};

Answer read(LiveDevices& live, std::optional<std::string_view> sn = std::nullopt) {
  Answer a;
  varnodel::json::decode(live.answer(sn, 42), a);
  return a;
}

TEST(LiveDevices, EveryAnswerShowsTheLatestFrames) {
  LiveDevices live;
  live.record(dataFrame("B", {3}), 10, 7);
  live.record(dataFrame("A", {1}), 11, std::nullopt);
  Answer first = read(live);
  ASSERT_EQ(first.devices.size(), 2u);
  EXPECT_EQ(first.now_ms, 42);
  EXPECT_EQ(first.devices[0].SN, "A");
  EXPECT_FALSE(first.devices[0].DataX1);

  // A new data frame, then an axis, each change what the next answer holds.
  live.record(dataFrame("A", {2}, "2"), 12, 8);
  Answer second = read(live);
  EXPECT_EQ(second.devices[0].DataY1[0], 2);
  EXPECT_EQ(second.devices[0].Unixtime1, "2");
  EXPECT_EQ(second.devices[0].Batch_counter, 8);
  EXPECT_EQ(second.devices[0].ReceivedMs, 12);
  EXPECT_EQ(second.devices[1].DataY1[0], 3);  // B untouched
  live.record(axisFrame("A", 300), 13, std::nullopt);
  Answer third = read(live, "A");
  ASSERT_EQ(third.devices.size(), 1u);
  ASSERT_TRUE(third.devices[0].DataX1);
  EXPECT_EQ((*third.devices[0].DataX1)[1], 302);
  EXPECT_EQ(third.devices[0].ReceivedMs, 12);  // still the data frame's arrival
  // Unchanged devices answer the same bytes again.
  EXPECT_EQ(live.answer(std::nullopt, 1), live.answer(std::nullopt, 1));
}

TEST(LiveDevices, KeepsAtMostTheCapReplacingTheOneHeardFromLongestAgo) {
  LiveDevices live;
  for (size_t i = 0; i < LiveDevices::kMaxDevices; ++i)
    live.record(dataFrame("D" + std::to_string(i), {1}), 1000 + static_cast<int64_t>(i), std::nullopt);
  live.record(axisFrame("D0", 1), 5000, std::nullopt);  // D0 heard from again; D1 is now the oldest
  live.record(dataFrame("NEW", {1}), 6000, std::nullopt);
  Answer a = read(live);
  EXPECT_EQ(a.devices.size(), LiveDevices::kMaxDevices);
  EXPECT_TRUE(read(live, "D1").devices.empty());
  EXPECT_EQ(read(live, "D0").devices.size(), 1u);
  EXPECT_EQ(read(live, "NEW").devices.size(), 1u);
}

}  // namespace
