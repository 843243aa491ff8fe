#include "agent/runner/run_claims.h"

namespace vtq {

bool RunClaims::claim(const std::string& run_id, const StopEvent& stop,
                      const std::function<void()>& on_wait) {
  std::unique_lock lock(mutex_);
  if (running_.count(run_id) != 0) {
    lock.unlock();
    if (on_wait) on_wait();
    lock.lock();
    // Bounded by the other phone's task; the stop is looked at between slices.
    while (running_.count(run_id) != 0) {
      if (stop.is_set()) return false;
      released_.wait_for(lock, RUN_CLAIM_SLICE);
    }
  }
  running_.insert(run_id);
  return true;
}

void RunClaims::release(const std::string& run_id) {
  {
    std::lock_guard lock(mutex_);
    running_.erase(run_id);
  }
  released_.notify_all();
}

}  // namespace vtq
