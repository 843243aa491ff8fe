#pragma once
// The run_ids this node is running now. Two runs of one run_id would write the same files in
// one folder, so a phone that gets a run_id another phone is running waits for it to end.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "agent/platform/clock.h"
#include "agent/runner/stop_event.h"

namespace vtq {

// How often a claim that waits for another phone's run looks at the stop.
inline constexpr Clock::Seconds RUN_CLAIM_SLICE{0.5};

class RunClaims {
 public:
  // Marks `run_id` as running, first waiting while it is running already (bounded by that run;
  // `on_wait` is called once before the wait). False, claiming nothing, when `stop` is set first.
  bool claim(const std::string& run_id, const StopEvent& stop,
             const std::function<void()>& on_wait);
  // Ends the claim of `run_id` and wakes the claims waiting for it.
  void release(const std::string& run_id);

 private:
  std::mutex mutex_;  // guards running_
  std::condition_variable released_;
  std::set<std::string> running_;  // run_ids a phone is running now
};

}  // namespace vtq
