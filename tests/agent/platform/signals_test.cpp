#include "agent/platform/signals.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace vtq {
namespace {

TEST(StopSignals, EachSignalIsRecordedAndWakesTheWaiter) {
  install_stop_signal_handlers();
  install_stop_signal_handlers();  // a second installation changes nothing
  const std::uint64_t before = stop_request_count();

  // Nothing pending: the wait ends at its time limit with the same count.
  EXPECT_EQ(wait_for_stop_request(before, std::chrono::milliseconds(1)), before);

  std::raise(SIGTERM);
  const std::uint64_t after_term = wait_for_stop_request(before, std::chrono::seconds(30));
  EXPECT_EQ(after_term, before + 1);

  // A repeated signal is a repeated request; SIGINT counts like SIGTERM. The process lives on.
  std::raise(SIGINT);
  std::raise(SIGTERM);
  EXPECT_EQ(stop_request_count(), before + 3);
  EXPECT_EQ(wait_for_stop_request(after_term, std::chrono::seconds(30)), before + 3);
}

TEST(StopSignals, SignalFromAnotherThreadWakesAWaitingThread) {
  install_stop_signal_handlers();
  const std::uint64_t before = stop_request_count();
  std::thread sender([] { std::raise(SIGTERM); });
  const std::uint64_t seen = wait_for_stop_request(before, std::chrono::seconds(30));
  sender.join();
  EXPECT_GT(seen, before);
}

}  // namespace
}  // namespace vtq
