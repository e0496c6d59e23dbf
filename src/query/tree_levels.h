#pragma once
// The device tree one level at a time: /api/tree/pcs, /api/tree/devices,
// /api/tree/batches and /api/tree/frames. Each answer is bounded however much
// is stored: every level is read by key through the capture_points indexes
// (storage/capture_ranges.cpp), never by scanning a table. Devices are named
// by their trimmed SN, as in /api/tree and the composite keys of /api/data.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/http_types.h"
#include "json/json.h"
#include "storage/database.h"

namespace varnodel::query {

struct PcEntry {
  std::string PcMAC;
  std::string Alias;  // "" when none
  int64_t DeviceCount = 0;
  std::optional<int64_t> FirstUnixtime1;
  std::optional<int64_t> LastUnixtime1;

  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("pc_mac", &PcEntry::PcMAC), json::field("alias", &PcEntry::Alias),
                           json::field("device_count", &PcEntry::DeviceCount),
                           json::field("first_unixtime1", &PcEntry::FirstUnixtime1),
                           json::field("last_unixtime1", &PcEntry::LastUnixtime1));
  }
};

struct DeviceEntry {
  std::string PcMAC;
  std::string SN;
  std::string Alias;  // "" when none
  int64_t BatchCount = 0;  // under every PC: what /api/tree/batches lists
  std::optional<int64_t> FirstUnixtime1;  // under this PC
  std::optional<int64_t> LastUnixtime1;

  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("pc_mac", &DeviceEntry::PcMAC), json::field("sn", &DeviceEntry::SN),
                           json::field("alias", &DeviceEntry::Alias),
                           json::field("batch_count", &DeviceEntry::BatchCount),
                           json::field("first_unixtime1", &DeviceEntry::FirstUnixtime1),
                           json::field("last_unixtime1", &DeviceEntry::LastUnixtime1));
  }
};

struct BatchEntry {
  int64_t BatchCounter = 0;
  std::optional<int64_t> FirstUnixtime1;
  std::optional<int64_t> LastUnixtime1;
  int64_t FrameCount = 0;  // the frames /api/tree/frames lists

  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("batch_counter", &BatchEntry::BatchCounter),
                           json::field("first_unixtime1", &BatchEntry::FirstUnixtime1),
                           json::field("last_unixtime1", &BatchEntry::LastUnixtime1),
                           json::field("frame_count", &BatchEntry::FrameCount));
  }
};

struct BatchPage {
  std::string SN;
  std::vector<BatchEntry> Batches;
  std::optional<int64_t> Next;  // pass as `before` for the next page; null on the last

  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("sn", &BatchPage::SN), json::field("batches", &BatchPage::Batches),
                           json::field("next", &BatchPage::Next));
  }
};

struct FrameEntry {
  int64_t Idx = 0;
  int64_t Unixtime1 = 0;
  std::string BatchID;  // the composite key /api/data takes

  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("idx", &FrameEntry::Idx), json::field("unixtime1", &FrameEntry::Unixtime1),
                           json::field("batch_id", &FrameEntry::BatchID));
  }
};

struct FramePage {
  int64_t BatchCounter = 0;
  std::string SN;
  std::vector<FrameEntry> Frames;
  std::optional<std::string> Next;  // "idx|unixtime1", pass as `after`; null on the last page

  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("batch_counter", &FramePage::BatchCounter), json::field("sn", &FramePage::SN),
                           json::field("frames", &FramePage::Frames), json::field("next", &FramePage::Next));
  }
};

// Frames after this one in (idx, unixtime1) order; without a time stamp,
// frames after every frame of that idx.
struct FrameCursor {
  int64_t idx = 0;
  std::optional<int64_t> unixtime1;
};

inline constexpr int64_t kDefaultPageLimit = 50;
inline constexpr int64_t kMaxPageLimit = 1000;

// The PCs in pc_mac order. Throws storage::DbError.
std::vector<PcEntry> treePcs(storage::Conn& conn);
// The devices stored under `pc` in SN order; empty for an unknown PC.
std::vector<DeviceEntry> treeDevices(storage::Conn& conn, std::string_view pc);
// At most `limit` batches of the SN, newest first, below `before` if given.
BatchPage treeBatches(storage::Conn& conn, std::string_view sn, std::optional<int64_t> before, int64_t limit);
// At most `limit` frames of the batch's SN in (idx, unixtime1) order, after
// the cursor if given.
FramePage treeFrames(storage::Conn& conn, int64_t batch, std::string_view sn, std::optional<FrameCursor> after,
                     int64_t limit);

// "I" or "I|T", integers; nullopt for anything else.
std::optional<FrameCursor> parseFrameCursor(std::string_view text);

boost::asio::awaitable<void> apiTreePcs(http::Context& ctx);
boost::asio::awaitable<void> apiTreeDevices(http::Context& ctx);
boost::asio::awaitable<void> apiTreeBatches(http::Context& ctx);
boost::asio::awaitable<void> apiTreeFrames(http::Context& ctx);

}  // namespace varnodel::query
