// The live view of /refresh: X fill-down, Y series per CHX, field copying and
// the JSON layout.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ingestion/live_view.h"
#include "json/json.h"

using namespace varnodel::ingestion;

namespace {

// `head` followed by zeros up to getDATA_LEN.
std::vector<double> padded(std::vector<double> head) {
  head.resize(getDATA_LEN, 0.0);
  return head;
}

std::vector<double> rising(size_t n, double from = 1) {
  std::vector<double> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = from + static_cast<double>(i);
  return v;
}

TEST(LiveSeries, ChxRulesOnTheExampleLists) {
  struct Case {
    const char* chx;
    std::vector<double> data;
    std::vector<double> y1, y2;
  };
  const std::vector<double> six = {5, 7, 0, 9, 3, 1};
  const Case cases[] = {
      // The pair 0, 9 is skipped because its even value is 0.
      {"1", six, {5, 0, 3}, {7, 0, 1}},
      {"2", six, {7, 0, 1}, {5, 0, 3}},
      {"0", six, {5, 7, 0, 9, 3, 1}, {}},
      {"0", {-1, 2, 0, 4}, {0, 2, 0, 4}, {}},
      {"3", six, {}, {}},
      {"", six, {}, {}},
      {"01", six, {}, {}},
      {" 1", six, {}, {}},
      // The even value decides; the odd one is taken whatever its sign.
      {"1", {2, -8, -1, 5}, {2}, {-8}},
      {"2", {2, -8, -1, 5}, {-8}, {2}},
      // A point needs both positions; an unpaired last value is not shown.
      {"1", {4, 5, 6}, {4}, {5}},
      {"2", {4, 5, 6}, {5}, {4}},
      {"1", {4}, {}, {}},
      {"0", {}, {}, {}},
      {"1", {}, {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<double> y1, y2;
    liveSeries(c.data, c.chx, y1, y2);
    EXPECT_EQ(y1, padded(c.y1)) << "CHX \"" << c.chx << "\"";
    EXPECT_EQ(y2, padded(c.y2)) << "CHX \"" << c.chx << "\"";
  }
}

TEST(LiveSeries, LongListsAreCutAtTheShownLength) {
  const auto data = rising(4096);
  std::vector<double> y1, y2;
  liveSeries(data, "0", y1, y2);
  EXPECT_EQ(y1, rising(getDATA_LEN));
  EXPECT_EQ(y2, padded({}));

  liveSeries(data, "1", y1, y2);
  ASSERT_EQ(y1.size(), getDATA_LEN);
  for (size_t i = 0; i < getDATA_LEN; ++i) {
    ASSERT_EQ(y1[i], data[2 * i]);
    ASSERT_EQ(y2[i], data[2 * i + 1]);
  }
}

TEST(LiveSeries, HundredValuesWithChx0FillTheFirstHundredPoints) {
  const auto data = rising(100);
  std::vector<double> y1, y2;
  liveSeries(data, "0", y1, y2);
  EXPECT_EQ(y1, padded(data));
}

TEST(LiveAxis, FullAxisTakesEvenPositionsUpTo4030) {
  const auto axis = rising(4096);
  const auto x = liveAxis(axis);
  ASSERT_EQ(x.size(), getDATA_LEN);
  for (size_t i = 0; i < getDATA_LEN; ++i) ASSERT_EQ(x[i], axis[2 * i]) << i;
  EXPECT_EQ(x.back(), axis[4030]);
}

TEST(LiveAxis, FillDownFromTheNearestPositiveBelow) {
  struct Case {
    std::vector<double> axis;
    std::vector<double> want;
  };
  const Case cases[] = {
      // Position 2 is 0: the odd position 1 is taken.
      {{5, 6, 0, 8, 9}, {5, 6, 9}},
      // Positions 2 and 1 are not positive: further down to position 0.
      {{5, -6, 0, 8, 9}, {5, 5, 9}},
      // A negative first value has nothing below it and stays.
      {{-2, 3, 4}, {-2, 4}},
      {{0, 3, 4}, {0, 4}},
      // Nothing positive at all: the values stay as they are.
      {{-1, -2, -3, -4, 0}, {-1, -3, 0}},
      // Several empty points in a row all take the same value.
      {{1, 0, 0, 0, 0, 0, 7}, {1, 1, 1, 7}},
      {{1, 0, 0, 2, 0, 0, -7}, {1, 1, 2, 2}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(liveAxis(c.axis), padded(c.want));
}

TEST(LiveAxis, ShortestAcceptedAxisSetsHalfThePoints) {
  const auto axis = rising(kMinAxisValues);
  const auto x = liveAxis(axis);
  for (size_t i = 0; i < 1024; ++i) ASSERT_EQ(x[i], axis[2 * i]);
  for (size_t i = 1024; i < getDATA_LEN; ++i) ASSERT_EQ(x[i], 0.0);
  // 4031 values reach every point.
  EXPECT_EQ(liveAxis(rising(4031)).back(), rising(4031)[4030]);
  EXPECT_EQ(liveAxis(rising(4030)).back(), 0.0);
}

TEST(LiveView, FieldsComeFromTheirRecordsInDeclaredOrder) {
  SendMSG_BYPC snap;
  snap.Unixtime1 = "17";
  snap.Commands1 = "2001";
  snap.PcMAC = "<pc&>";
  snap.SN = "sn";
  snap.USBPortID = "u";
  snap.Commands2 = "B001";
  snap.CHX = "1";
  snap.NumChannels = "2";
  snap.Packagesnum = "9";
  snap.MType = "3";
  snap.OV_Mode = "ov";
  snap.Data = {5, 7, 0, 9, 3, 1};
  SendMSG_BYPC axis;
  axis.SN = "other";
  axis.Data = rising(4096, 0.5);

  const Response r = buildLiveView(snap, axis, 1700000002);
  std::string text = varnodel::json::encode(r);
  const std::string head =
      R"({"Batch_counter":1700000002,"Unixtime1":"17","commands1":"2001","PcMAC":"\u003cpc\u0026\u003e",)"
      R"("SN":"sn","USBPortID":"u","commands2":"B001","CHX":"1","NumChannels":"2","Packagesnum":"9",)"
      R"("MType":"3","OV_Mode":"ov","datax1":[0.5,2.5,4.5,)";
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_NE(text.find(R"(],"datay1":[5,0,3,0,0,)"), std::string::npos);
  EXPECT_NE(text.find(R"(],"datay2":[7,0,1,0,0,)"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 4), "0]}\n");
  EXPECT_EQ(r.DataX1.size(), getDATA_LEN);
  EXPECT_EQ(r.DataY1.size(), getDATA_LEN);
  EXPECT_EQ(r.DataY2.size(), getDATA_LEN);
}

}  // namespace
