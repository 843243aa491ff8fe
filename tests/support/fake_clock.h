#pragma once
// A clock for tests: virtual time that sleeps advance instantly, with every pause recorded.
// Safe to read and advance from several threads.

#include <chrono>
#include <mutex>
#include <vector>

#include "agent/platform/clock.h"

namespace vtq::testing {

class FakeClock : public Clock {
 public:
  // Without `record_sleeps` the pauses are not kept in `sleeps` (for runs of many tasks).
  explicit FakeClock(bool record_sleeps = true) : record_sleeps_(record_sleeps) {}

  std::chrono::steady_clock::time_point now() override {
    std::lock_guard lock(mutex_);
    return steady_;
  }
  std::chrono::system_clock::time_point wall_now() override {
    std::lock_guard lock(mutex_);
    return wall_;
  }
  void sleep(Seconds duration) override {
    std::lock_guard lock(mutex_);
    if (record_sleeps_) sleeps.push_back(duration.count());
    advance_locked(duration);
  }
  void advance(Seconds duration) {
    std::lock_guard lock(mutex_);
    advance_locked(duration);
  }
  void set_wall(std::chrono::system_clock::time_point t) {
    std::lock_guard lock(mutex_);
    wall_ = t;
  }

  // Every pause asked for, in seconds, in order; read it once the threads that sleep are done.
  std::vector<double> sleeps;

 private:
  void advance_locked(Seconds duration) {
    auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(duration);
    steady_ += d;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }

  const bool record_sleeps_;
  std::mutex mutex_;  // guards steady_, wall_ and sleeps
  std::chrono::steady_clock::time_point steady_{std::chrono::hours(1000)};
  std::chrono::system_clock::time_point wall_{std::chrono::system_clock::now()};
};

}  // namespace vtq::testing
