#pragma once
// A flag that threads set once to ask for a stop, and wait on with a time-out.

#include <condition_variable>
#include <mutex>

#include "agent/platform/clock.h"

namespace vtq {

// A flag that can be set, cleared and waited on with a time-out; safe from any thread.
class StopEvent {
 public:
  void set();
  void clear();
  bool is_set() const;
  // Waits until the flag is set or `timeout` has passed; returns whether it is set.
  bool wait(Clock::Seconds timeout);

 private:
  mutable std::mutex mutex_;  // guards flag_
  std::condition_variable cv_;
  bool flag_ = false;
};

}  // namespace vtq
