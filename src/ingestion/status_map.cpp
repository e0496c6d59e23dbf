/*
 * Keeps one status value per peer address behind a single mutex, locking only for the length of
 * each call. The one instance, snLast_tcpmsgs, is defined here and shared by every connection.
 */
#include "ingestion/status_map.h"

namespace varnodel::ingestion {

StatusMap snLast_tcpmsgs;

void StatusMap::connect(const std::string& peer) {
  std::lock_guard lock(mu_);
  // try_emplace leaves an existing entry untouched, so for a known peer only the reset below takes
  // effect.
  auto [it, inserted] = entries_.try_emplace(peer, kStatusAxisWanted);
  if (!inserted) it->second = kStatusNone;
}

int64_t StatusMap::get(const std::string& peer) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(peer);
  return it == entries_.end() ? kStatusNone : it->second;
}

void StatusMap::set(const std::string& peer, int64_t status) {
  std::lock_guard lock(mu_);
  entries_[peer] = status;
}

void StatusMap::setAll(int64_t status) {
  std::lock_guard lock(mu_);
  for (auto& [peer, value] : entries_) value = status;
}

size_t StatusMap::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace varnodel::ingestion
