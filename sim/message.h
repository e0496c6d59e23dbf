#pragma once
// The instrument message as an instrument PC sends it, and the frames a
// simulated device measures.
//
// Wire format (one JSON object per WebSocket message, every value a JSON
// string except "Data", an array of numbers):
//   "commands1" "1001"  measurement frame; the server acknowledges each one
//                       with "1001,<server ms>"
//   "commands1" "2001"  echo request, answered "2001,<server ms> ,<message>"
//   "commands2" "A001"  in a measurement frame: this is an axis frame, the X
//                       axis of a new batch; data frames carry anything else
//   "Unixtime1"         the device's time stamp, decimal text; it names the
//                       stored frame, so it must never repeat for one "SN"
#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "json/json.h"

namespace varnodel::sim {

struct InstrumentMessage {
  std::string Unixtime1, Commands1, PcMAC, SN, USBPortID, Commands2, CHX, NumChannels,
      Packagesnum, MType, OV_Mode;
  std::vector<double> Data;

  static constexpr auto jsonFields() {
    return std::make_tuple(
        json::field("Unixtime1", &InstrumentMessage::Unixtime1),
        json::field("commands1", &InstrumentMessage::Commands1),
        json::field("PcMAC", &InstrumentMessage::PcMAC),
        json::field("SN", &InstrumentMessage::SN),
        json::field("USBPortID", &InstrumentMessage::USBPortID),
        json::field("commands2", &InstrumentMessage::Commands2),
        json::field("CHX", &InstrumentMessage::CHX),
        json::field("NumChannels", &InstrumentMessage::NumChannels),
        json::field("Packagesnum", &InstrumentMessage::Packagesnum),
        json::field("MType", &InstrumentMessage::MType),
        json::field("OV_Mode", &InstrumentMessage::OV_Mode),
        json::field("Data", &InstrumentMessage::Data));
  }
};

inline constexpr std::string_view kMeasurement = "1001";
inline constexpr std::string_view kEchoRequest = "2001";
inline constexpr std::string_view kAxisMark = "A001";
inline constexpr std::string_view kDataMark = "B001";

struct DeviceIdentity {
  std::string sn, pcMac, usbPort, chx, mtype;
};

// One simulated spectrometer: it makes the messages of one device, with time
// stamps that rise strictly even when two frames fall in one millisecond.
// Not thread-safe; each instrument owns one.
class SimulatedDevice {
 public:
  // `values` numbers per frame; data values carry `decimals` decimal places
  // (0: whole detector counts, as the device reads them).
  SimulatedDevice(DeviceIdentity id, int values, int decimals, unsigned seed);

  // Each call writes one whole message into `out` (cleared first) and returns
  // its "Unixtime1".
  int64_t axisFrame(std::string& out);
  int64_t dataFrame(std::string& out);
  int64_t echoRequest(std::string& out);

  const std::string& sn() const { return msg_.SN; }

 private:
  int64_t stamp();
  void write(std::string& out);

  InstrumentMessage msg_;
  std::vector<double> axis_;       // the axis frame's "Data"
  std::vector<double> spectrum_;   // noise-free data frame, same layout as "Data"
  std::minstd_rand rng_;
  double scale_;                   // 10^decimals
  int64_t lastStamp_ = 0;
  int64_t packages_ = 0;
};

}  // namespace varnodel::sim
