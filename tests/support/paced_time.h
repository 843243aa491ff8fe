#pragma once
// Time sped up by one factor, for running the whole node on shortened pauses: pauses last
// 1/pace of what is asked, clock readings advance `pace` seconds per real second, and process
// deadlines shrink by the same factor down to a floor, so every pause and wait keeps its
// proportion to the others and to a simulated phone paced alike, while no deadline comes near
// what merely starting a process costs.

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/platform/clock.h"
#include "agent/platform/process.h"

namespace vtq::testing {

class PacedClock : public Clock {
 public:
  explicit PacedClock(double pace) : pace_(pace) {}

  std::chrono::steady_clock::time_point now() override {
    return start_ + scaled(std::chrono::steady_clock::now() - start_);
  }
  std::chrono::system_clock::time_point wall_now() override {
    return wall_start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                             scaled(std::chrono::steady_clock::now() - start_));
  }
  void sleep(Seconds duration) override {
    if (duration.count() > 0) std::this_thread::sleep_for(duration / pace_);
  }
  double pace() const { return pace_; }

 private:
  std::chrono::steady_clock::duration scaled(std::chrono::steady_clock::duration real) const {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(Seconds(real) * pace_);
  }

  const double pace_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  const std::chrono::system_clock::time_point wall_start_ = std::chrono::system_clock::now();
};

// The shortest deadline a paced process gets, in real time. Starting the simulator for one
// command (an instrumented build on a machine whose two cores are both busy) was measured at
// PACED_START_MEASURED; the floor stays far above it, and at the phone checks' own 5 s, so
// those are never shortened at all. Only a command that hangs waits out the floor.
inline constexpr std::chrono::seconds PACED_DEADLINE_FLOOR{2};

// The system's processes with every deadline shortened by the pace, never below the floor.
class PacedProcessRunner : public ProcessRunner {
 public:
  explicit PacedProcessRunner(double pace) : pace_(pace) {}
  ProcessResult run(const std::vector<std::string>& argv,
                    std::optional<std::chrono::duration<double>> timeout) override {
    if (timeout) {
      timeout = std::max(*timeout / pace_,
                         std::chrono::duration<double>(std::min<std::chrono::duration<double>>(
                             PACED_DEADLINE_FLOOR, *timeout)));
    }
    return system_process_runner().run(argv, timeout);
  }

 private:
  const double pace_;
};

}  // namespace vtq::testing
