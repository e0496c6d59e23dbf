/*
 * Keeps a cancellation flag with an optional deadline: cancel() stores one reason and runs any
 * registered interrupter, done() tests the flag or the deadline without taking the lock, and
 * reason() gives the stored reason or, once the deadline has passed, the deadline's own reason.
 */
#include "storage/database.h"

namespace varnodel::storage {

CancelToken::CancelToken(Clock::duration timeout, std::string deadlineReason)
    : deadline_(Clock::now() + timeout), deadlineReason_(std::move(deadlineReason)) {}

void CancelToken::cancel(std::string reason) {
  std::lock_guard lock(mu_);
  // Only the first cancel stores a reason and fires the interrupter; later calls return here.
  if (cancelled_.load(std::memory_order_relaxed)) return;
  // A deadline that has already passed stays the reason.
  reason_ = deadline_ && Clock::now() >= *deadline_ ? deadlineReason_ : std::move(reason);
  cancelled_.store(true, std::memory_order_release);
  // Runs while mu_ is held, so the interrupter must not call setInterrupter, clearInterrupter or
  // reason on this token.
  if (interrupt_) interrupt_();
}

bool CancelToken::done() const noexcept {
  if (cancelled_.load(std::memory_order_acquire)) return true;
  return deadline_ && Clock::now() >= *deadline_;
}

std::optional<std::string> CancelToken::reason() const {
  std::lock_guard lock(mu_);
  if (cancelled_.load(std::memory_order_relaxed)) return reason_;
  if (deadline_ && Clock::now() >= *deadline_) return deadlineReason_;
  return std::nullopt;
}

void CancelToken::setInterrupter(std::function<void()> interrupt) {
  std::lock_guard lock(mu_);
  interrupt_ = std::move(interrupt);
}

void CancelToken::clearInterrupter() {
  std::lock_guard lock(mu_);
  interrupt_ = nullptr;
}

}  // namespace varnodel::storage
