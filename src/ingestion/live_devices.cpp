/*
 * Keeps the latest data frame and axis of each serial number and serves them as one JSON document.
 * record copies the message before locking, then swaps the copy into the entry under the lock,
 * stamping it with a new version. answer copies out, under the lock, the entries whose cached JSON
 * is stale and encodes them unlocked. It then caches each result only if its version is still
 * current, so unchanged devices reuse their shared string.
 */
#include "ingestion/live_devices.h"

#include <algorithm>
#include <utility>

#include "ingestion/live_view.h"

namespace varnodel::ingestion {

LiveDevices liveDevices;

LiveDevice buildLiveDevice(const std::string& sn, const SendMSG_BYPC& frame, const std::vector<double>& axis,
                           std::optional<int64_t> batch, int64_t receivedMs) {
  LiveDevice d;
  d.SN = sn;
  d.PcMAC = frame.PcMAC;
  d.USBPortID = frame.USBPortID;
  d.Batch_counter = batch;
  d.Unixtime1 = frame.Unixtime1;
  d.ReceivedMs = receivedMs;
  d.CHX = frame.CHX;
  d.NumChannels = frame.NumChannels;
  d.Packagesnum = frame.Packagesnum;
  d.MType = frame.MType;
  d.OV_Mode = frame.OV_Mode;
  // An empty axis means no usable axis has arrived, leaving DataX1 null.
  if (!axis.empty()) d.DataX1 = liveAxis(axis);
  liveSeries(frame.Data, frame.CHX, d.DataY1, d.DataY2);
  return d;
}

LiveDevices::Entry& LiveDevices::entryFor(const std::string& sn) {
  auto it = devices_.find(sn);
  if (it != devices_.end()) return it->second;
  // Eviction scans every entry for the smallest lastHeardMs; on a tie the first in SN order goes.
  if (devices_.size() >= kMaxDevices) {
    auto oldest = devices_.begin();
    for (auto e = devices_.begin(); e != devices_.end(); ++e)
      if (e->second.lastHeardMs < oldest->second.lastHeardMs) oldest = e;
    devices_.erase(oldest);
  }
  return devices_[sn];
}

void LiveDevices::record(const SendMSG_BYPC& msg, int64_t receivedMs, std::optional<int64_t> batch) {
  if (msg.SN.empty()) return;
  const bool axis = msg.Commands2 == kAxisMark;
  // An axis too short for /refresh is no more use here.
  if (axis && msg.Data.size() < kMinAxisValues) return;
  // Copied before the lock is taken: a frame holds thousands of values. Only
  // the values the live answer reads are kept, so a huge message does not
  // stay in memory after it is handled.
  const auto kept = msg.Data.begin() + static_cast<std::ptrdiff_t>(std::min(msg.Data.size(), kLiveValues));
  std::optional<SendMSG_BYPC> frame;
  std::vector<double> axisValues;
  if (axis) {
    axisValues.assign(msg.Data.begin(), kept);
  } else {
    // Fields are copied one by one so that Data is copied only up to kLiveValues instead of whole.
    frame.emplace();
    frame->Unixtime1 = msg.Unixtime1;
    frame->Commands1 = msg.Commands1;
    frame->PcMAC = msg.PcMAC;
    frame->SN = msg.SN;
    frame->USBPortID = msg.USBPortID;
    frame->Commands2 = msg.Commands2;
    frame->CHX = msg.CHX;
    frame->NumChannels = msg.NumChannels;
    frame->Packagesnum = msg.Packagesnum;
    frame->MType = msg.MType;
    frame->OV_Mode = msg.OV_Mode;
    frame->Data.assign(msg.Data.begin(), kept);
  }
  std::lock_guard lock(mu_);
  Entry& e = entryFor(msg.SN);
  e.lastHeardMs = receivedMs;
  if (axis) {
    // Swapping moves the new values in; the old ones leave with the local vector and are freed
    // after the lock is released.
    e.axis.swap(axisValues);
  } else {
    e.frame.swap(frame);
    e.batch = batch;
    e.receivedMs = receivedMs;
  }
  // Versions come from the shared counter and start at 1, so a new entry never matches its initial
  // jsonVersion of 0.
  e.version = ++changes_;
}

std::string LiveDevices::answer(std::optional<std::string_view> sn, int64_t nowMs) {
  // Devices whose object must be built afresh, with copies of what it is built from.
  struct Stale {
    size_t at;
    std::string sn;
    uint64_t version;
    SendMSG_BYPC frame;
    std::vector<double> axis;
    std::optional<int64_t> batch;
    int64_t receivedMs;
  };
  std::vector<std::shared_ptr<const std::string>> parts;
  std::vector<Stale> stale;
  {
    std::lock_guard lock(mu_);
    auto visit = [&](const std::string& key, const Entry& e) {
      // A device heard only through axis frames has no frame and is left out.
      if (!e.frame) return;
      if (e.json && e.jsonVersion == e.version) {
        parts.push_back(e.json);
      } else {
        // The stale device's slot is held by a null that is filled below, keeping SN order; its
        // inputs are copied so building needs no lock.
        stale.push_back({parts.size(), key, e.version, *e.frame, e.axis, e.batch, e.receivedMs});
        parts.push_back(nullptr);
      }
    };
    if (sn) {
      auto it = devices_.find(*sn);
      if (it != devices_.end()) visit(it->first, it->second);
    } else {
      for (const auto& [key, e] : devices_) visit(key, e);
    }
  }

  // Built without the lock; if encoding throws, nothing has been cached yet.
  for (Stale& s : stale) {
    std::string out;
    json::Writer w(out);
    w.value(buildLiveDevice(s.sn, s.frame, s.axis, s.batch, s.receivedMs));
    parts[s.at] = std::make_shared<const std::string>(std::move(out));
  }
  if (!stale.empty()) {
    std::lock_guard lock(mu_);
    for (const Stale& s : stale) {
      auto it = devices_.find(s.sn);
      if (it == devices_.end() || it->second.version != s.version) continue;  // changed meanwhile
      it->second.json = parts[s.at];
      it->second.jsonVersion = s.version;
    }
  }

  // Every slot is non-null here: cached strings were copied in and stale ones were filled above.
  std::string body = "{\"now_ms\":" + std::to_string(nowMs) + ",\"devices\":[";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) body.push_back(',');
    body += *parts[i];
  }
  body += "]}\n";
  return body;
}

void LiveDevices::clear() {
  std::lock_guard lock(mu_);
  devices_.clear();
}

}  // namespace varnodel::ingestion
