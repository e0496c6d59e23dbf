/*
 * Turns the two live records into the /refresh view. liveAxis samples every second axis value,
 * liveSeries splits the data list by CHX, and buildLiveView copies the header fields beside both.
 */
#include "ingestion/live_view.h"

namespace varnodel::ingestion {

std::vector<double> liveAxis(const std::vector<double>& axis) {
  std::vector<double> x(getDATA_LEN, 0.0);
  // The first positive value scanning down from 2i - 1 is the positive value
  // at the highest position below 2i; carry it along instead of rescanning.
  bool havePositive = false;
  double lastPositive = 0;
  size_t scanned = 0;  // positions below this one are folded into lastPositive
  for (size_t i = 0; i < getDATA_LEN && 2 * i < axis.size(); ++i) {
    // scanned only moves forward, so each axis position is checked once over the whole loop. With
    // axis [5, -1, 0], point 1 finds 0 at position 2 and takes 5.
    for (; scanned < 2 * i; ++scanned) {
      if (axis[scanned] > 0) {
        havePositive = true;
        lastPositive = axis[scanned];
      }
    }
    const double v = axis[2 * i];
    // Until a positive value has been seen, a value of 0 or below is kept as it is.
    x[i] = (v > 0 || !havePositive) ? v : lastPositive;
  }
  return x;
}

void liveSeries(const std::vector<double>& data, std::string_view chx, std::vector<double>& y1,
                std::vector<double>& y2) {
  y1.assign(getDATA_LEN, 0.0);
  y2.assign(getDATA_LEN, 0.0);
  if (chx == "0") {
    // For CHX "0", each point reads one data position, not a pair. A value of 0 or below leaves
    // the point 0.
    for (size_t i = 0; i < getDATA_LEN && i < data.size(); ++i)
      if (data[i] > 0) y1[i] = data[i];
    return;
  }
  const bool swapped = chx == "2";
  if (chx != "1" && !swapped) return;
  for (size_t i = 0; i < getDATA_LEN && 2 * i + 1 < data.size(); ++i) {
    // With CHX "1" and data [3, 7, 0, 9], point 0 gives y1 3 and y2 7. Point 1 is skipped because
    // 0 is not above 0.
    if (!(data[2 * i] > 0)) continue;
    const double even = data[2 * i], odd = data[2 * i + 1];
    y1[i] = swapped ? odd : even;
    y2[i] = swapped ? even : odd;
  }
}

Response buildLiveView(const SendMSG_BYPC& snapshot, const SendMSG_BYPC& axis, int64_t batchCounter) {
  Response r;
  r.Batch_counter = batchCounter;
  r.Unixtime1 = snapshot.Unixtime1;
  r.Commands1 = snapshot.Commands1;
  r.PcMAC = snapshot.PcMAC;
  r.SN = snapshot.SN;
  r.USBPortID = snapshot.USBPortID;
  r.Commands2 = snapshot.Commands2;
  r.CHX = snapshot.CHX;
  r.NumChannels = snapshot.NumChannels;
  r.Packagesnum = snapshot.Packagesnum;
  r.MType = snapshot.MType;
  r.OV_Mode = snapshot.OV_Mode;
  r.DataX1 = liveAxis(axis.Data);
  liveSeries(snapshot.Data, snapshot.CHX, r.DataY1, r.DataY2);
  return r;
}

}  // namespace varnodel::ingestion
