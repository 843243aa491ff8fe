#pragma once
// Time sped up by one factor, for running the whole node on shortened pauses: pauses last
// 1/pace of what is asked, clock readings advance `pace` seconds per real second, and process
// deadlines shrink by the same factor down to a floor, so every pause and wait keeps its
// proportion to the others and to a simulated phone paced alike, while no deadline comes near
// what merely starting a process costs.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/platform/clock.h"
#include "agent/platform/process.h"

namespace vtq::testing {

// The phone time each thread of the paced node has spent paused: in the clock's sleeps and in
// its idle waits. A simulated phone counts only this as its idle time between two commands of
// one thread, never the node's own work, whose length depends on the machine and the build.
class PauseLedger {
 public:
  static void add(Clock::Seconds phone_time) { paused_ms() += phone_time.count() * 1000.0; }
  static double total_ms() { return paused_ms(); }

 private:
  static double& paused_ms() {
    thread_local double ms = 0;
    return ms;
  }
};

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
    if (duration.count() <= 0) return;
    PauseLedger::add(duration);
    std::this_thread::sleep_for(duration / pace_);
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
// command, measured 30 times in the AddressSanitizer build while two `sha256sum /dev/zero` and
// a sanitizer test run kept both cores busy (load 6.5): median 1.19 s, at most 1.49 s (the
// plain build under a build's load: median 55 ms, at most 127 ms). The floor stays well above
// that, and at the phone checks' own 5 s, so those are never shortened at all. Only a command
// that hangs waits out the floor.
inline constexpr std::chrono::seconds PACED_DEADLINE_FLOOR{5};

// The system's processes with every deadline shortened by the pace, never below the floor.
// With `tell_simulator` (the node's adb is the phone simulator), each command to a phone
// (`-s SERIAL`) first tells the simulator the phone time this thread paused since its last
// command to that phone: `--node-paused-ms MS` before the adb words.
class PacedProcessRunner : public ProcessRunner {
 public:
  explicit PacedProcessRunner(double pace, bool tell_simulator = false)
      : pace_(pace), tell_simulator_(tell_simulator) {}
  ProcessResult run(const std::vector<std::string>& argv,
                    std::optional<std::chrono::duration<double>> timeout) override {
    if (timeout) {
      // A deadline already under the floor keeps its own length.
      const std::chrono::duration<double> floor =
          std::min<std::chrono::duration<double>>(PACED_DEADLINE_FLOOR, *timeout);
      timeout = std::max(*timeout / pace_, floor);
    }
    const std::string serial = tell_simulator_ ? serial_of(argv) : "";
    if (serial.empty()) return system_process_runner().run(argv, timeout);
    // This thread's ledger when its last command to each phone ended.
    thread_local std::map<std::string, double> paused_at_last_command;
    std::vector<std::string> told = argv;
    if (const auto last = paused_at_last_command.find(serial);
        last != paused_at_last_command.end() && !told.empty()) {
      const auto ms = std::llround(PauseLedger::total_ms() - last->second);
      told.insert(told.begin() + 1, {"--node-paused-ms", std::to_string(ms)});
    }
    ProcessResult result = system_process_runner().run(told, timeout);
    paused_at_last_command[serial] = PauseLedger::total_ms();
    return result;
  }

 private:
  static std::string serial_of(const std::vector<std::string>& argv) {
    for (size_t i = 1; i + 1 < argv.size(); ++i)
      if (argv[i] == "-s") return argv[i + 1];
    return "";
  }

  const double pace_;
  const bool tell_simulator_;
};

}  // namespace vtq::testing
