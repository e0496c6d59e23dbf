#pragma once
// The latest data frame of every device, kept per serial number as frames
// arrive, for /api/live: several devices watched at once, where /refresh
// shows whichever message came last.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "ingestion/instrument_message.h"
#include "json/json.h"

namespace varnodel::ingestion {

// One device as /api/live writes it. The series are decoded as /refresh
// decodes them (live_view.h); datax1 is null until an axis frame of at least
// kMinAxisValues values has come from this SN.
struct LiveDevice {
  std::string SN;
  std::string PcMAC;
  std::string USBPortID;
  std::optional<int64_t> Batch_counter;  // the device's current batch when the frame arrived
  std::string Unixtime1;                 // as the instrument sent it
  int64_t ReceivedMs = 0;                // server clock, milliseconds since the epoch
  std::string CHX;
  std::string NumChannels;
  std::string Packagesnum;
  std::string MType;
  std::string OV_Mode;
  std::optional<std::vector<double>> DataX1;
  std::vector<double> DataY1;
  std::vector<double> DataY2;

  static constexpr auto jsonFields() {
    return std::make_tuple(
        json::field("SN", &LiveDevice::SN), json::field("PcMAC", &LiveDevice::PcMAC),
        json::field("USBPortID", &LiveDevice::USBPortID), json::field("Batch_counter", &LiveDevice::Batch_counter),
        json::field("Unixtime1", &LiveDevice::Unixtime1), json::field("received_ms", &LiveDevice::ReceivedMs),
        json::field("CHX", &LiveDevice::CHX), json::field("NumChannels", &LiveDevice::NumChannels),
        json::field("Packagesnum", &LiveDevice::Packagesnum), json::field("MType", &LiveDevice::MType),
        json::field("OV_Mode", &LiveDevice::OV_Mode), json::field("datax1", &LiveDevice::DataX1),
        json::field("datay1", &LiveDevice::DataY1), json::field("datay2", &LiveDevice::DataY2));
  }
};

// Process-wide; safe for concurrent use. The ingestion connections record,
// /api/live reads. Holds at most kMaxDevices serial numbers: a new one then
// replaces the one heard from longest ago, so a sender inventing serial
// numbers cannot grow it without bound.
class LiveDevices {
 public:
  static constexpr size_t kMaxDevices = 1024;

  // A measurement frame ("1001") of msg.SN arrived. An axis frame ("A001")
  // becomes the device's X axis; any other is its latest data frame. Frames
  // without an SN are not kept.
  void record(const SendMSG_BYPC& msg, int64_t receivedMs, std::optional<int64_t> batch);

  // {"now_ms":…,"devices":[…]} followed by a line feed: every device with a
  // data frame in SN order, or only `sn`'s. Throws json::EncodeError.
  std::string answer(std::optional<std::string_view> sn, int64_t nowMs);

  // For tests only: the server never forgets a device during a run.
  void clear();

 private:
  struct Entry {
    std::optional<SendMSG_BYPC> frame;  // the latest data frame
    std::vector<double> axis;           // the latest usable axis frame's values
    std::optional<int64_t> batch;
    int64_t receivedMs = 0;             // of the data frame
    int64_t lastHeardMs = 0;            // of any frame: the oldest is replaced first
    uint64_t version = 0;                      // bumped on every change
    std::shared_ptr<const std::string> json;   // the device's object, for jsonVersion
    uint64_t jsonVersion = 0;
  };
  Entry& entryFor(const std::string& sn);

  // Guards devices_ and changes_; held only to copy in or out, never while
  // a view is built or encoded.
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> devices_;
  uint64_t changes_ = 0;
};

extern LiveDevices liveDevices;

// The device's object as /api/live writes it.
LiveDevice buildLiveDevice(const std::string& sn, const SendMSG_BYPC& frame, const std::vector<double>& axis,
                           std::optional<int64_t> batch, int64_t receivedMs);

}  // namespace varnodel::ingestion
