#pragma once
// A timer used as an event: a task waits (until a deadline at most) and
// another wakes it. Waking reaches only tasks already waiting, so waiters
// check their condition in a loop, and the waker and the waiters run on the
// same strand: a wake between a waiter's check and its wait would be lost.
// The owner outlives every waiter (the wait is a member's operation).
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace varnodel {

class WakeEvent {
 public:
  using Clock = boost::asio::steady_timer::clock_type;

  // An executor or an execution context, as for a timer.
  template <class ExecutorOrContext>
  explicit WakeEvent(ExecutorOrContext&& where) : timer_(std::forward<ExecutorOrContext>(where)) {}

  // Wakes every task waiting now.
  void wake() { timer_.cancel(); }

  // Returns when woken or when `until` has come.
  boost::asio::awaitable<void> wait(Clock::time_point until = Clock::time_point::max()) {
    timer_.expires_at(until);
    auto [ec] = co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)ec;  // woken or due: the caller checks its condition either way
  }

 private:
  boost::asio::steady_timer timer_;
};

}  // namespace varnodel
