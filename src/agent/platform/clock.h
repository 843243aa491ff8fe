#pragma once
// Time seam: the monotonic clock, plain sleeps and local wall-clock time.
// Production code takes a Clock& so that tests can substitute a fake that
// records every pause and advances virtual time instantly.

#include <chrono>
#include <ctime>

namespace vtq {

class Clock {
 public:
  using Seconds = std::chrono::duration<double>;

  virtual ~Clock() = default;
  // Monotonic time, for durations, spacing and progress.
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Local wall-clock time, for event stamps and the daily counter.
  virtual std::chrono::system_clock::time_point wall_now() = 0;
  // A plain pause that nothing interrupts.
  virtual void sleep(Seconds duration) = 0;
};

// The real clock of the machine.
Clock& system_clock();

// `at` broken down in the local time zone (thread-safe).
std::tm local_time(std::chrono::system_clock::time_point at);

}  // namespace vtq
