/*
 * Keeps a stop flag under a mutex: set() raises it and wakes all waiters, and it stays up, ending
 * later waits at once, until clear() lowers it.
 */
#include "agent/runner/stop_event.h"

#include <algorithm>
#include <chrono>

namespace vtq {

void StopEvent::set() {
  {
    std::lock_guard lock(mutex_);
    flag_ = true;
  }
  cv_.notify_all();
}

void StopEvent::clear() {
  std::lock_guard lock(mutex_);
  flag_ = false;
}

bool StopEvent::is_set() const {
  std::lock_guard lock(mutex_);
  return flag_;
}

bool StopEvent::wait(Clock::Seconds timeout) {
  // Waits in bounded slices so that a huge time-out cannot overflow the deadline arithmetic.
  constexpr Clock::Seconds slice{3600.0};
  std::unique_lock lock(mutex_);
  double remaining = timeout.count();
  while (!flag_ && remaining > 0) {
    const Clock::Seconds step = std::min(slice, Clock::Seconds(remaining));
    const auto begin = std::chrono::steady_clock::now();
    cv_.wait_for(lock, step, [this] { return flag_; });
    // Subtracts the time really spent, so a 5000 s wait takes one 3600 s slice and then about 1400
    // s.
    remaining -= std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  }
  return flag_;
}

}  // namespace vtq
