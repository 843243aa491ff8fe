/*
 * Backs the Clock seam with the standard library's clocks and thread sleep, and breaks wall-clock
 * times down into local calendar fields.
 */
#include "agent/platform/clock.h"

#include <thread>

namespace vtq {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() override {
    return std::chrono::system_clock::now();
  }
  void sleep(Seconds duration) override {
    if (duration > Seconds::zero()) std::this_thread::sleep_for(duration);
  }
};

}  // namespace

Clock& system_clock() {
  // Built on the first call, which C++ makes thread-safe; every caller shares this one stateless
  // instance.
  static SystemClock clock;
  return clock;
}

}  // namespace vtq

namespace vtq {

std::tm local_time(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm out{};
#if defined(_WIN32)
  localtime_s(&out, &t);
#else
  localtime_r(&t, &out);
#endif
  return out;
}

}  // namespace vtq
