#pragma once
// Prepared statements of one connection, keyed by SQL text. Bounded, because
// the IN-list statements differ in length from request to request; the least
// recently used entry that is not in use goes first.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace varnodel::storage {

template <class Handle>
class StatementCache {
 public:
  struct Entry {
    Handle handle{};
    uint64_t lastUse = 0;
    bool inUse = false;
  };

  explicit StatementCache(size_t capacity) : capacity_(capacity) {}

  // The entry for `sql`, or nullptr.
  Entry* find(std::string_view sql) {
    auto it = map_.find(sql);
    if (it == map_.end()) return nullptr;
    it->second.lastUse = ++clock_;
    return &it->second;
  }

  // Adds `handle` under `sql`, first dropping unused entries over capacity
  // through `drop`. Entry pointers stay valid until their entry is dropped.
  template <class Drop>
  Entry& insert(std::string_view sql, Handle handle, Drop&& drop) {
    while (map_.size() >= capacity_) {
      auto victim = map_.end();
      for (auto it = map_.begin(); it != map_.end(); ++it) {
        if (!it->second.inUse && (victim == map_.end() || it->second.lastUse < victim->second.lastUse)) {
          victim = it;
        }
      }
      if (victim == map_.end()) break;  // all in use: grow rather than fail
      drop(victim->second.handle);
      map_.erase(victim);
    }
    auto [it, added] = map_.try_emplace(std::string(sql));
    it->second.handle = handle;
    it->second.lastUse = ++clock_;
    return it->second;
  }

  template <class Drop>
  void clear(Drop&& drop) {
    for (auto& [sql, e] : map_) drop(e.handle);
    map_.clear();
  }

  size_t size() const { return map_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  size_t capacity_;
  uint64_t clock_ = 0;
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> map_;
};

}  // namespace varnodel::storage
