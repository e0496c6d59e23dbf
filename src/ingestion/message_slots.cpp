#include "ingestion/message_slots.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace varnodel::ingestion {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// A channel that buffers as many values as there are slots: sending takes a
// slot, waiting while all are taken, and receiving gives one back, which
// lets the longest waiting sender in.
using Slots = asio::experimental::concurrent_channel<void(error_code)>;

Slots& slots(const asio::any_io_executor& ex) {
  // Made on first use, with the executor of the first connection to ask (it
  // only serves handlers that have none of their own), and never destroyed:
  // connections may outlive any order of static destruction.
  static Slots* channel = new Slots(ex, kLargeMessageSlots);
  return *channel;
}

}  // namespace

asio::awaitable<bool> LargeMessageSlot::acquire(asio::cancellation_slot stop) {
  if (held_) co_return true;
  Slots& s = slots(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_send(error_code{}, asio::bind_cancellation_slot(stop, asio::as_tuple(asio::use_awaitable)));
  held_ = !ec;
  co_return held_;
}

void LargeMessageSlot::release() noexcept {
  if (!held_) return;
  held_ = false;
  // The channel exists: this slot was taken from it.
  Slots& s = slots(asio::any_io_executor{});
  s.try_receive([](error_code) {});
}

}  // namespace varnodel::ingestion
