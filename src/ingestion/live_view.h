#pragma once
// The live view that /refresh shows: the latest message's header fields, the
// latest batch counter, the latest X axis and the latest Y series.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "ingestion/instrument_message.h"
#include "json/json.h"

namespace varnodel::ingestion {

// Points per series shown, fewer than the 2048 of a full axis.
inline constexpr size_t getDATA_LEN = 2016;
// An axis message with fewer values than this makes the view unavailable.
inline constexpr size_t kMinAxisValues = 2048;
// The view reads no position of a record's Data beyond this many (point
// 2015's pair ends at position 4031), so the live records keep no more.
inline constexpr size_t kLiveValues = 2 * getDATA_LEN;
static_assert(kLiveValues >= kMinAxisValues, "a kept axis still tells whether it was long enough");

struct Response {
  int64_t Batch_counter = 0;
  std::string Unixtime1;
  std::string Commands1;
  std::string PcMAC;
  std::string SN;
  std::string USBPortID;
  std::string Commands2;
  std::string CHX;
  std::string NumChannels;
  std::string Packagesnum;
  std::string MType;
  std::string OV_Mode;
  std::vector<double> DataX1;
  std::vector<double> DataY1;
  std::vector<double> DataY2;

  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("Batch_counter", &Response::Batch_counter),
                           json::field("Unixtime1", &Response::Unixtime1),
                           json::field("commands1", &Response::Commands1),
                           json::field("PcMAC", &Response::PcMAC),
                           json::field("SN", &Response::SN),
                           json::field("USBPortID", &Response::USBPortID),
                           json::field("commands2", &Response::Commands2),
                           json::field("CHX", &Response::CHX),
                           json::field("NumChannels", &Response::NumChannels),
                           json::field("Packagesnum", &Response::Packagesnum),
                           json::field("MType", &Response::MType),
                           json::field("OV_Mode", &Response::OV_Mode),
                           json::field("datax1", &Response::DataX1),
                           json::field("datay1", &Response::DataY1),
                           json::field("datay2", &Response::DataY2));
  }
};

// getDATA_LEN points from the axis list: point i is position 2i; a value of 0
// or below is replaced by the first positive value at a lower position (odd
// ones included), if any. Points whose position lies beyond the list stay 0.
std::vector<double> liveAxis(const std::vector<double>& axis);

// getDATA_LEN points of each Y series from the data list, by CHX:
// "0" one series; "1" even/odd pairs; "2" the pairs swapped; else none. A
// point is taken only when its deciding value is above 0.
void liveSeries(const std::vector<double>& data, std::string_view chx, std::vector<double>& y1,
                std::vector<double>& y2);

// The whole view from the two records and the batch counter. Call with
// liveLock held; `axis` must hold at least kMinAxisValues values.
Response buildLiveView(const SendMSG_BYPC& snapshot, const SendMSG_BYPC& axis, int64_t batchCounter);

}  // namespace varnodel::ingestion
