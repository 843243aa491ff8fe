#include "agent/entry/service_status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vtq {
namespace {

// Records the notices as the lines systemd would receive.
class RecordingNotifier : public ServiceNotifier {
 public:
  void ready() override { lines.push_back("READY=1"); }
  void status(std::string_view text) override { lines.push_back("STATUS=" + std::string(text)); }
  void stopping() override { lines.push_back("STOPPING=1"); }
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

}  // namespace
}  // namespace vtq
