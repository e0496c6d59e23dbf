#pragma once
// /sql_show: the newest stored batches, or one chosen batch, each with its
// header fields, X series and Y series grouped by frame index.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/http_types.h"
#include "json/json.h"

namespace varnodel::query {

// The fields of one capture_points header row.
struct CapturePoint {
  int64_t BatchCounter = 0;
  int64_t Unixtime1 = 0;
  std::string PcMAC;
  std::string SN;
  std::string USBPortID;
  std::string CHX;
  std::string NumChannels;
  std::string Packagesnum;
  std::string MType;
  std::string OVMode;

  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("batch_counter", &CapturePoint::BatchCounter),
                           json::field("Unixtime1", &CapturePoint::Unixtime1),
                           json::field("PcMAC", &CapturePoint::PcMAC), json::field("SN", &CapturePoint::SN),
                           json::field("USBPortID", &CapturePoint::USBPortID),
                           json::field("CHX", &CapturePoint::CHX),
                           json::field("NumChannels", &CapturePoint::NumChannels),
                           json::field("Packagesnum", &CapturePoint::Packagesnum),
                           json::field("MType", &CapturePoint::MType),
                           json::field("OV_Mode", &CapturePoint::OVMode));
  }
};

// The Y series of one frame index; a series without rows is [].
struct DataYGroup {
  int64_t Idx = 0;
  std::vector<double> DataY1;
  std::vector<double> DataY2;

  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("idx", &DataYGroup::Idx), json::field("datay1", &DataYGroup::DataY1),
                           json::field("datay2", &DataYGroup::DataY2));
  }
};

// One element of the answer: the header fields in place, then the series.
struct BatchResponse {
  CapturePoint Point;
  std::optional<std::vector<double>> DataX1;            // null: no X rows
  std::optional<std::vector<DataYGroup>> DataYGroups;  // null: no group reported

  static constexpr auto jsonFields() {
    return std::make_tuple(json::embed(&BatchResponse::Point),
                           json::field("datax1", &BatchResponse::DataX1),
                           json::field("datay_groups", &BatchResponse::DataYGroups));
  }
};

boost::asio::awaitable<void> sql_show(http::Context& ctx);

}  // namespace varnodel::query
