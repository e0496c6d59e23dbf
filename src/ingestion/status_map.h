#pragma once
// Connection status per peer address: 0 nothing pending, 3001 an axis frame
// is wanted. Entries are added at connect and never removed.
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace varnodel::ingestion {

inline constexpr int64_t kStatusNone = 0;
inline constexpr int64_t kStatusAxisWanted = 3001;

// Each access is atomic on its own; no lock spans two accesses.
class StatusMap {
 public:
  // A peer seen before starts with nothing pending; a new one wants an axis.
  void connect(const std::string& peer);
  int64_t get(const std::string& peer) const;  // 0 when absent
  void set(const std::string& peer, int64_t status);
  // Sets every existing entry; adds none.
  void setAll(int64_t status);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, int64_t> entries_;
};

// The process-wide map.
extern StatusMap snLast_tcpmsgs;

}  // namespace varnodel::ingestion
