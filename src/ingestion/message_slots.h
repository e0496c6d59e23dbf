#pragma once
// Bounds the memory that instrument messages in flight take across all
// connections. A message is read freely up to kFreeMessageBytes; to grow
// beyond, it needs one of kLargeMessageSlots slots of the process, and its
// connection stops reading until it has one (TCP holds the sender back
// meanwhile). The slot is kept until the message has been handled, so
// large messages, read and decoded, never take more than that many times
// their largest size, however many peers send them.
#include <cstddef>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

namespace varnodel::ingestion {

inline constexpr std::size_t kFreeMessageBytes = 1u << 20;
inline constexpr std::size_t kLargeMessageSlots = 1;

// One slot, held or not; given back when released or destroyed. Used on one
// connection's strand.
class LargeMessageSlot {
 public:
  LargeMessageSlot() = default;
  ~LargeMessageSlot() { release(); }
  LargeMessageSlot(const LargeMessageSlot&) = delete;
  LargeMessageSlot& operator=(const LargeMessageSlot&) = delete;

  // Waits, first come first served, until a slot is free. False when `stop`
  // was emitted first; nothing is held then.
  boost::asio::awaitable<bool> acquire(boost::asio::cancellation_slot stop);
  void release() noexcept;
  bool held() const noexcept { return held_; }

 private:
  bool held_ = false;
};

}  // namespace varnodel::ingestion
