#pragma once
// A clock for tests: virtual time that sleeps advance instantly, with every pause recorded.

#include <chrono>
#include <vector>

#include "agent/platform/clock.h"

namespace vtq::testing {

class FakeClock : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return steady_; }
  std::chrono::system_clock::time_point wall_now() override { return wall_; }
  void sleep(Seconds duration) override {
    sleeps.push_back(duration.count());
    advance(duration);
  }
  void advance(Seconds duration) {
    auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(duration);
    steady_ += d;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
  void set_wall(std::chrono::system_clock::time_point t) { wall_ = t; }

  std::vector<double> sleeps;  // every pause asked for, in seconds, in order

 private:
  std::chrono::steady_clock::time_point steady_{std::chrono::hours(1000)};
  std::chrono::system_clock::time_point wall_{std::chrono::system_clock::now()};
};

}  // namespace vtq::testing
