#include "agent/entry/service_status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_clock.h"

namespace vtq {
namespace {

// Records the notices as the lines systemd would receive.
class RecordingNotifier : public ServiceNotifier {
 public:
  void ready() override { lines.push_back("READY=1"); }
  void status(std::string_view text) override { lines.push_back("STATUS=" + std::string(text)); }
  void stopping() override { lines.push_back("STOPPING=1"); }
  void extend_stop(std::chrono::microseconds more) override {
    lines.push_back("EXTEND_TIMEOUT_USEC=" + std::to_string(more.count()));
  }
  std::vector<std::string> lines;
};

struct Step {
  int heartbeats;
  const char* headline;
  bool stopping;
};

TEST(ServiceStatus, NoticesFollowTheRunnersStateOnce) {
  const struct {
    const char* name;
    std::vector<Step> steps;  // one change callback each
    std::vector<std::string> lines;
  } cases[] = {
      {"a normal run",
       {{0, "正在连接…", false},
        {0, "正在连接…", false},  // an event: nothing new to tell
        {1, "正在待命", false},
        {2, "正在采集", false},
        {3, "正在采集", false},
        {3, "正在采集", true},
        {3, "已停止", true}},
       {"STATUS=正在连接…", "READY=1", "STATUS=正在待命", "STATUS=正在采集", "STOPPING=1",
        "STATUS=已停止"}},
      {"cloud unreachable: ready all the same, the status says why",
       {{0, "正在连接…", false}, {1, "连不上服务器", false}, {2, "正在待命", false}},
       {"STATUS=正在连接…", "READY=1", "STATUS=连不上服务器", "STATUS=正在待命"}},
      {"refused at the first heartbeat: ready, then the stop",
       {{0, "正在连接…", false}, {1, "正在连接…", false}, {1, "令牌被拒绝", true}},
       {"STATUS=正在连接…", "READY=1", "STATUS=令牌被拒绝", "STOPPING=1"}},
      {"stopped before any heartbeat ended: never ready",
       {{0, "正在连接…", false}, {0, "正在连接…", true}, {1, "已停止", true}},
       {"STATUS=正在连接…", "STOPPING=1", "STATUS=已停止"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingNotifier notifier;
    RunnerSnapshot current;
    ServiceStatus status(notifier, [&current] { return current; });
    for (const auto& step : c.steps) {
      current.counters.heartbeats_sent = step.heartbeats;
      current.headline = step.headline;
      current.stopping = step.stopping;
      status.changed();
    }
    EXPECT_EQ(notifier.lines, c.lines);
  }
}

// A stop waits for the running attempt: the manager hears every 10 s that 30 s more are needed,
// for as long as a phone is busy, and nothing before the stop or once no phone is busy.
TEST(ServiceStatus, AStopWithATaskRunningAsksForMoreTime) {
  RecordingNotifier notifier;
  testing::FakeClock clock;
  RunnerSnapshot current;
  current.counters.heartbeats_sent = 1;
  current.devices.resize(1);
  current.devices[0].state = "busy";
  ServiceStatus status(
      notifier, [&current] { return current; }, clock);
  const auto ticks = [&](int n) {
    for (int i = 0; i < n; ++i) {
      status.tick();
      clock.advance(Clock::Seconds(0.5));
    }
  };
  ticks(4);  // busy, not stopping
  EXPECT_TRUE(notifier.lines.empty());
  current.stopping = true;
  ticks(41);  // 20.5 s of a stop with the task still running
  EXPECT_EQ(notifier.lines, std::vector<std::string>(3, "EXTEND_TIMEOUT_USEC=30000000"));
  current.devices[0].state = "idle";
  ticks(40);
  EXPECT_EQ(notifier.lines.size(), 3u);
}

}  // namespace
}  // namespace vtq
