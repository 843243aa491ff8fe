/*
 * Checks that a 0.01 s sleep moves the same clock's now() on by at least 10 ms.
 */
#include "agent/platform/clock.h"

#include <gtest/gtest.h>

namespace vtq {
namespace {

TEST(SystemClock, SleepAdvancesTheMonotonicClock) {
  Clock& clock = system_clock();
  auto before = clock.now();
  clock.sleep(Clock::Seconds(0.01));
  EXPECT_GE(clock.now() - before, std::chrono::milliseconds(10));
}

}  // namespace
}  // namespace vtq
