#pragma once
// For benchmarks: the real clock, with every pause the code under measure asks for added up, so
// that a run's wall time can be set against its scripted pauses.

#include <chrono>
#include <mutex>
#include <thread>

#include "agent/platform/clock.h"

namespace vtq::bench {

class SummingClock : public vtq::Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() override {
    return std::chrono::system_clock::now();
  }
  void sleep(Seconds duration) override {
    if (duration.count() <= 0) return;
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(duration);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::lock_guard lock(mutex_);
    paused_ += duration.count();
    slept_ += took;
    ++pauses_;
  }

  // Seconds of pauses asked for so far.
  double paused() const {
    std::lock_guard lock(mutex_);
    return paused_;
  }
  // Seconds those pauses really took.
  double slept() const {
    std::lock_guard lock(mutex_);
    return slept_;
  }
  // Pauses asked for so far.
  int pauses() const {
    std::lock_guard lock(mutex_);
    return pauses_;
  }

 private:
  mutable std::mutex mutex_;  // guards the three below
  double paused_ = 0;
  double slept_ = 0;
  int pauses_ = 0;
};

}  // namespace vtq::bench
