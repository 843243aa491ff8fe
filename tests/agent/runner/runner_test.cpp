#include "agent/runner/runner.h"
#include "agent/entry/real_seams.h"
#include "agent/runner/run_lease.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/adb/adb_controller.h"
#include "agent/dewu/dewu_source.h"
#include "agent/doctor/phone_checks.h"
#include "in_process_adb.h"
#include "scenario.h"
#include "support/dewu_scenario.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace vtq {
namespace {

using std::chrono::duration;
using std::chrono::steady_clock;

DeviceRecord phone(std::string serial, std::optional<std::string> model = "Pixel 7",
                   std::string status = "online", bool emulator = false) {
  return {std::move(serial), std::move(status), std::move(model), emulator};
}

// A phone adb lists in a state the node cannot use, shown on this machine only.
DeviceRecord local_phone(std::string serial, std::string status) {
  DeviceRecord d = phone(std::move(serial), std::nullopt, std::move(status));
  d.local_only = true;
  return d;
}

// The cloud and the phones as the runner sees them, scripted per test.
struct FakeCloud {
  testing::FakeClock* clock = nullptr;
  steady_clock::time_point t0;
  std::vector<DeviceRecord> devices;
  // Answers the n-th heartbeat (0-based); may throw ServerError or AgentRejected.
  std::function<std::optional<Json>(int n)> answer = [](int) { return Json{{"ok", true}}; };

  // Task answers, one per request; no content once they run out. May hold a thrower.
  std::deque<std::function<std::optional<Json>()>> tasks;
  // Called for every posting before it is recorded as taken; may throw.
  std::function<void(const std::string& kind, int n)> on_post = [](const std::string&, int) {};

  struct Post {
    std::string kind;  // "result" or "failure"
    std::string run_id;
    Json payload;
    std::string key;  // the Idempotency-Key
  };
  std::vector<Post> posts;
  std::vector<std::string> calls;  // "task", "result:<run_id>", "failure:<run_id>" in order
  std::vector<std::string> keys;   // "<run_id> <Idempotency-Key>" of every posting attempt
  int post_attempts = 0;

  std::vector<Json> heartbeats;
  std::vector<double> heartbeat_at;  // seconds since the start of the test
  int clients_made = 0;
  int clients_closed = 0;

  double since_start() const { return duration<double>(clock->now() - t0).count(); }
};

class FakeClient : public CloudLink {
 public:
  explicit FakeClient(FakeCloud& cloud) : cloud_(cloud) {}
  std::optional<Json> heartbeat(const Json& payload) override {
    cloud_.heartbeats.push_back(payload);
    cloud_.heartbeat_at.push_back(cloud_.since_start());
    return cloud_.answer(static_cast<int>(cloud_.heartbeats.size()) - 1);
  }
  std::optional<Json> next_task() override {
    cloud_.calls.push_back("task");
    if (cloud_.tasks.empty()) return std::nullopt;
    auto next = std::move(cloud_.tasks.front());
    cloud_.tasks.pop_front();
    return next();
  }
  void push_result(const std::string& run_id, const Json& payload,
                   const std::string& key) override {
    post("result", run_id, payload, key);
  }
  void push_failure(const std::string& run_id, const Json& payload,
                    const std::string& key) override {
    post("failure", run_id, payload, key);
  }
  void push_logs(const std::string&, const Json&) override {}
  void close() override { ++cloud_.clients_closed; }

 private:
  void post(const std::string& kind, const std::string& run_id, const Json& payload,
            const std::string& key) {
    cloud_.calls.push_back(kind + ":" + run_id);
    cloud_.keys.push_back(run_id + " " + key);
    cloud_.on_post(kind, cloud_.post_attempts++);
    cloud_.posts.push_back({kind, run_id, payload, key});
  }
  FakeCloud& cloud_;
};

// A runner wired to a fake clock, a fake cloud and idle waits that pass virtual time.
class RunnerFixture : public ::testing::Test {
 protected:
  RunnerFixture() {
    cloud.clock = &clock;
    cloud.t0 = clock.now();
  }

  // The state a runner of make_runner() shows its host.
  std::unique_ptr<ObservableState> make_state() {
    return std::make_unique<ObservableState>(
        clock,
        [this] {
          ++notifications;
          if (callback) callback();
        },
        detail::host_of("https://cloud.example.com:8443/api"));
  }

  // The rows of `raw` with `busy_serial` busy with `busy_detail`, as a task cycle shows them.
  static void show_busy(ObservableState& state, const std::vector<DeviceRecord>& raw,
                        const std::optional<std::string>& busy_serial,
                        const std::string& busy_detail = "") {
    std::map<std::string, std::string> busy;
    if (busy_serial) busy[*busy_serial] = busy_detail;
    state.replace_busy(std::move(busy));
    state.sync_devices(raw);
  }

  std::unique_ptr<Runner> make_runner(std::string server = "https://cloud.example.com:8443/api") {
    RunnerOptions options;
    options.server = std::move(server);
    options.token = "secret-token-value";
    options.adb_path = "adb";
    options.agent_version = "0.1.1";
    options.output_root = data.path();
    options.ime = "ime/.X";
    options.on_change = [this] {
      ++notifications;
      if (callback) callback();
    };
    RunnerSeams seams;
    seams.clock = &clock;
    // The listed phones are fakes with nothing to ask; their screens fit.
    seams.read_display = [](const std::string&, const std::string&) {
      return PhoneDisplay{DISPLAY_BUNDLED_SIZE, DISPLAY_BUNDLED_DENSITY, 1.0};
    };
    seams.list_devices = [this](const std::string&) {
      if (on_listing) on_listing();
      if (list_error) throw std::runtime_error(*list_error);
      return cloud.devices;
    };
    seams.phone_checks = [this](const std::string& serial) {
      ++checks_read[serial];
      return phone_checks ? phone_checks(serial) : std::vector<CheckResult>{};
    };
    seams.make_client = [this](const std::string&, const std::string&, bool) {
      ++cloud.clients_made;
      return std::make_unique<FakeClient>(cloud);
    };
    seams.scrape = [this](const ScrapeRequest& request, Clock& c) {
      requests.push_back(request);
      if (!scrape) throw std::runtime_error("no scrape scripted");
      return scrape(request, c);
    };
    if (processes) {
      seams.processes = processes;  // the app is looked at on the simulated phones
    } else {
      seams.app_probe = [](const std::string& serial, const auto&) {
        ADD_FAILURE() << "the app looked at on " << serial;
        return AppProbeResult{};
      };
    }
    seams.jitter = [] { return 1.0; };
    seams.disk_space = [this](const std::filesystem::path&) { return disk(); };
    seams.idle_wait = [this](StopEvent& stop, Clock::Seconds timeout) {
      waits.push_back(timeout.count());
      clock.advance(timeout);
      // The posting thread takes its turn inside the loop's idle wait, so that every call the
      // cloud sees comes in one order.
      {
        std::unique_lock lock(turn_mutex);
        ++ticks;
        turn_cv.notify_all();
        turn_cv.wait_for(lock, std::chrono::seconds(5), [this] { return served == ticks; });
      }
      if (waits.size() >= stop_after_waits) stop.set();
      return stop.is_set();
    };
    seams.posting_wait = [this](StopEvent& stop, Clock::Seconds) {
      std::unique_lock lock(turn_mutex);
      served = ticks;
      turn_cv.notify_all();
      while (ticks == served && !stop.is_set())
        turn_cv.wait_for(lock, std::chrono::milliseconds(1));
      return stop.is_set();
    };
    return std::make_unique<Runner>(options, with_real_seams(options, {}, std::move(seams)));
  }

  // Runs the loop until it ends by itself or after `max_waits` idle waits.
  int run_loop(Runner& runner, std::size_t max_waits) {
    stop_after_waits = max_waits;
    runner.start();
    return runner.wait();
  }

  testing::TempDir data;
  std::unique_ptr<Runner> runner_;  // for scripts that need to reach the runner
  testing::FakeClock clock;
  FakeCloud cloud;
  ScrapeFunction scrape;
  std::vector<ScrapeRequest> requests;
  std::vector<double> waits;
  std::size_t stop_after_waits = 1;
  std::mutex turn_mutex;  // guards ticks and served
  std::condition_variable turn_cv;
  std::uint64_t ticks = 0;   // idle waits of the loop so far
  std::uint64_t served = 0;  // the ticks the posting thread has had its turn for
  std::optional<std::string> list_error;
  std::function<void()> on_listing;  // called as each listing begins
  // The data directory's file system: roomy unless a test says otherwise.
  std::function<DiskSpace()> disk = [] { return DiskSpace{1ull << 40, 1ull << 39}; };
  // The checks a phone answers (after adb_state); all well when empty.
  std::function<std::vector<CheckResult>(const std::string& serial)> phone_checks;
  std::map<std::string, int> checks_read;  // by serial
  // Where the phones' adb commands run; when set, a look at the app is the node's own, on these.
  // Otherwise no phone is expected to have its app looked at.
  ProcessRunner* processes = nullptr;
  int notifications = 0;
  std::function<void()> callback;
};

std::vector<std::string> messages(const RunnerSnapshot& snap) {
  std::vector<std::string> out;
  for (const auto& e : snap.events) out.push_back(e.level + " " + e.message);
  return out;
}

TEST_F(RunnerFixture, HeartbeatOnFirstPassThenAtLeast30sApart) {
  cloud.devices = {phone("A")};
  auto runner = make_runner();
  EXPECT_EQ(run_loop(*runner, 7), 0);
  // Passes at 0, 10, ..., 60 s with the default 10 s interval.
  EXPECT_EQ(waits, std::vector<double>(7, 10.0));
  EXPECT_EQ(cloud.heartbeat_at, (std::vector<double>{0, 30, 60}));
  EXPECT_EQ(cloud.clients_made, 1);
  EXPECT_EQ(cloud.clients_closed, 1);
}

// A listing that took a while (adb answering slowly) delays its heartbeat; the next one is
// still a whole interval after it, not after the pass that began with the listing.
TEST_F(RunnerFixture, ASlowListingDoesNotBringTheNextHeartbeatCloser) {
  cloud.devices = {phone("A")};
  int listings = 0;
  on_listing = [&] {
    if (listings++ == 0) clock.advance(Clock::Seconds(12));
  };
  auto runner = make_runner();
  EXPECT_EQ(run_loop(*runner, 7), 0);
  EXPECT_EQ(cloud.heartbeat_at, (std::vector<double>{12, 42, 72}));
}

TEST_F(RunnerFixture, PollIntervalComesFromTheHeartbeatAnswer) {
  const struct {
    std::optional<Json> answer;
    double interval;
    std::vector<double> beats;  // over four passes
    bool warned = false;        // one warning names the value the node cannot use
  } cases[] = {
      {Json{{"poll_interval_seconds", 2}}, 5, {0}},
      {Json{{"poll_interval_seconds", 7.9}}, 7, {0}},
      {Json{{"poll_interval_seconds", 60}}, 60, {0, 60, 120, 180}},
      {Json{{"poll_interval_seconds", 45}}, 45, {0, 45, 90, 135}},
      {Json{{"poll_interval_seconds", 3600}}, 3600, {0, 3600, 7200, 10800}},
      // Milliseconds by mistake: a day in seconds would leave the node idle for years.
      {Json{{"poll_interval_seconds", 86400000}}, 10, {0, 30}, true},
      {Json{{"poll_interval_seconds", 3600.5}}, 10, {0, 30}, true},
      {Json{{"other", 1}}, 10, {0, 30}},
      {Json{{"poll_interval_seconds", "20"}}, 10, {0, 30}},
      {Json{{"poll_interval_seconds", true}}, 10, {0, 30}},
      {Json::array({1}), 10, {0, 30}},
      {std::nullopt, 10, {0, 30}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer ? c.answer->dump() : "no content");
    waits.clear();
    cloud.heartbeats.clear();
    cloud.heartbeat_at.clear();
    cloud.t0 = clock.now();
    cloud.answer = [&](int) { return c.answer; };
    auto runner = make_runner();
    run_loop(*runner, 4);
    EXPECT_EQ(waits, std::vector<double>(4, c.interval));
    EXPECT_EQ(cloud.heartbeat_at, c.beats);
    EXPECT_EQ(runner->snapshot().connection, "idle");
    int warnings = 0;
    for (const auto& m : messages(runner->snapshot()))
      warnings += m.starts_with("warn 云端给的轮询间隔 ");
    EXPECT_EQ(warnings, c.warned ? 1 : 0);
  }
}

// Local-only phones leave the payload and the ready count as they would be without them, and
// still get their rows.
TEST_F(RunnerFixture, HeartbeatPayloadAndLastErrorOfThePreviousFailure) {
  cloud.devices = {phone("A", "Pixel 7"), phone("emulator-5554", std::nullopt, "online", true),
                   local_phone("L1", "no permissions"), phone("B", std::nullopt, "unauthorized"),
                   local_phone("L2", "recovery")};
  cloud.answer = [](int n) -> std::optional<Json> {
    if (n == 0 || n == 1) throw ServerError("503 维护中");
    return Json{{"poll_interval_seconds", 30}};
  };
  auto runner = make_runner();
  run_loop(*runner, 8);  // beats at 0, 30 (both failed), 60, 90

  ASSERT_EQ(cloud.heartbeats.size(), 4u);
  EXPECT_EQ(cloud.heartbeats[0].dump(),
            R"({"version":"0.1.1","platform":")" + platform_name() + R"(","platform_release":")" +
                platform_release() +
                R"(","devices":[{"serial":"A","connection_status":"online","model":"Pixel 7",)"
                R"("is_emulator":false},{"serial":"emulator-5554","connection_status":"online",)"
                R"("model":null,"is_emulator":true},{"serial":"B","connection_status":)"
                R"("unauthorized","model":null,"is_emulator":false}],"last_error":null})");
  EXPECT_EQ(cloud.heartbeats[1]["last_error"], "503 维护中");
  EXPECT_EQ(cloud.heartbeats[2]["last_error"], "503 维护中");
  EXPECT_TRUE(cloud.heartbeats[3]["last_error"].is_null());

  const auto snap = runner->snapshot();
  EXPECT_EQ(snap.last_error, "");
  EXPECT_EQ(messages(snap), (std::vector<std::string>{"ok 已连接 · 1 台手机就绪",
                                                      "warn 心跳失败，稍后重试：503 维护中",
                                                      "warn 心跳失败，稍后重试：503 维护中"}));
  ASSERT_EQ(snap.devices.size(), 5u);
  EXPECT_EQ(snap.devices[0].state, "idle");
  EXPECT_EQ(snap.devices[1].state, "skipped");
  EXPECT_EQ(snap.devices[2].state, "offline");
  EXPECT_EQ(snap.devices[2].adb_state, "no permissions");
  EXPECT_EQ(snap.devices[3].state, "offline");
  EXPECT_EQ(snap.devices[4].state, "offline");
  EXPECT_EQ(snap.devices[4].adb_state, "recovery");
  EXPECT_EQ(snap.headline, "已停止");
}

TEST_F(RunnerFixture, FailedHeartbeatShowsErrorStateAndTheLoopGoesOn) {
  cloud.devices = {phone("A"), phone("B")};
  cloud.answer = [](int) -> std::optional<Json> { throw ServerError("无法连接云端（connect）"); };
  RunnerSnapshot during;
  auto runner = make_runner();
  callback = [&] { during = runner->snapshot(); };
  run_loop(*runner, 4);
  // The phone listed with the failed beat is still chosen; its pass waits one interval.
  EXPECT_EQ(waits.size(), 4u);
  EXPECT_EQ(cloud.heartbeat_at, (std::vector<double>{0, 30}));
  const auto snap = runner->snapshot();
  EXPECT_EQ(snap.connection, "idle");
  EXPECT_EQ(snap.headline, "已停止");
  EXPECT_EQ(snap.last_error, "无法连接云端（connect）");
  // The rows follow the listing while the cloud is away.
  ASSERT_EQ(snap.devices.size(), 2u);
  EXPECT_EQ(snap.devices[0].serial, "A");
  EXPECT_EQ(snap.devices[1].serial, "B");
  EXPECT_EQ(snap.counters.heartbeats_sent, 2u);
  EXPECT_EQ(snap.counters.heartbeats_failed, 2u);
}

// adb stops answering its listing after the first beat (a restarting server): for two minutes
// the last list stays in use, marked stale once, while the cloud hears only what adb listed;
// after that the node has no phones.
TEST_F(RunnerFixture, AFailedListingKeepsTheLastListForTwoMinutes) {
  cloud.devices = {phone("A"), phone("B")};
  std::vector<std::size_t> rows;  // at each beat, after its listing
  cloud.answer = [&](int n) -> std::optional<Json> {
    rows.push_back(runner_->snapshot().devices.size());
    if (n == 0) list_error = "adb server restarting";
    return Json{{"ok", true}};
  };
  runner_ = make_runner();
  run_loop(*runner_, 15);
  EXPECT_EQ(cloud.heartbeat_at, (std::vector<double>{0, 30, 60, 90, 120}));
  EXPECT_EQ(rows, (std::vector<std::size_t>{2, 2, 2, 2, 0}));
  EXPECT_EQ(cloud.heartbeats[0]["devices"].size(), 2u);
  for (std::size_t n = 1; n < cloud.heartbeats.size(); ++n)
    EXPECT_TRUE(cloud.heartbeats[n]["devices"].empty()) << n;
  // The phone list went stale once, said so once, and the phone kept its tasks' polls.
  const auto said = messages(runner_->snapshot());
  EXPECT_EQ(std::count_if(said.begin(), said.end(),
                          [](const std::string& m) {
                            return m.find("phone list stale") != std::string::npos;
                          }),
            1);
  EXPECT_EQ(cloud.calls, std::vector<std::string>(12, "task"));
}

TEST_F(RunnerFixture, RejectionEndsTheLoopWithExitCode2) {
  cloud.answer = [](int n) -> std::optional<Json> {
    if (n == 0) throw ServerError("502 ");
    throw AgentRejected("令牌已吊销", 401);
  };
  auto runner = make_runner();
  EXPECT_EQ(run_loop(*runner, 100), 2);
  EXPECT_FALSE(runner->is_running());
  EXPECT_EQ(runner->stop(), 2);
  EXPECT_EQ(cloud.heartbeats.size(), 2u);
  EXPECT_EQ(cloud.clients_closed, 1);
  const auto snap = runner->snapshot();
  EXPECT_EQ(snap.connection, "error");
  EXPECT_EQ(snap.headline, "令牌无效或已吊销");
  EXPECT_EQ(snap.last_error, "令牌已吊销");
  ASSERT_FALSE(snap.events.empty());
  EXPECT_EQ(snap.events[0].level, "err");
  EXPECT_EQ(snap.events[0].message, "节点被拒绝：令牌已吊销");
  for (const auto& e : snap.events)
    EXPECT_EQ(e.message.find("secret-token-value"), std::string::npos);
}

TEST_F(RunnerFixture, UnexpectedErrorsBecomeWarningsAndNeverEndTheLoop) {
  cloud.devices = {phone("A")};
  cloud.answer = [](int n) -> std::optional<Json> {
    if (n == 0) throw ResponseFormatError("云端回复不是 JSON（200）");
    return Json{{"poll_interval_seconds", 12}};
  };
  auto runner = make_runner();
  EXPECT_EQ(run_loop(*runner, 4), 0);
  // The broken answer still counts as the attempt: the next beat waits its 30 s.
  EXPECT_EQ(cloud.heartbeat_at, (std::vector<double>{0, 30}));
  EXPECT_EQ(waits, (std::vector<double>{10, 10, 10, 12}));
  const auto snap = runner->snapshot();
  EXPECT_EQ(messages(snap), (std::vector<std::string>{"ok 已连接 · 1 台手机就绪",
                                                      "warn 云端回复不是 JSON（200）"}));
}

// The first heartbeat attempt is over, however it ended, exactly when the state counts it, and
// a refusal shows the count before the stop it starts.
TEST_F(RunnerFixture, HeartbeatAttemptsAreCountedAsTheyEndAndTheStopIsShown) {
  const struct {
    const char* name;
    std::function<std::optional<Json>(int)> answer;
    int exit_code;
  } cases[] = {
      {"accepted",
       [](int) {
         return Json{{"ok", true}};
       },
       0},
      {"no answer",
       [](int) -> std::optional<Json> { throw ServerError("无法连接云端（connect）"); }, 0},
      {"unusable answer",
       [](int) -> std::optional<Json> { throw ResponseFormatError("云端回复不是 JSON（200）"); },
       0},
      {"refused", [](int) -> std::optional<Json> { throw AgentRejected("令牌已吊销"); }, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.heartbeats.clear();
    cloud.answer = c.answer;
    struct Seen {
      std::uint64_t heartbeats;  // attempts ended
      bool stopping;
      std::size_t calls;  // heartbeat requests the cloud had received
    };
    std::vector<Seen> seen;
    auto runner = make_runner();
    callback = [&] {
      const auto snap = runner->snapshot();
      seen.push_back({snap.counters.heartbeats_sent, snap.stopping, cloud.heartbeats.size()});
    };
    EXPECT_EQ(run_loop(*runner, 1), c.exit_code);
    callback = nullptr;

    const auto first =
        std::find_if(seen.begin(), seen.end(), [](const Seen& s) { return s.heartbeats > 0; });
    ASSERT_NE(first, seen.end());
    EXPECT_EQ(first->heartbeats, 1u);
    EXPECT_EQ(first->calls, 1u);
    EXPECT_FALSE(first->stopping);
    for (auto it = seen.begin(); it != first; ++it) EXPECT_FALSE(it->stopping);
    EXPECT_TRUE(seen.back().stopping);
    EXPECT_EQ(runner->snapshot().counters.heartbeats_sent, 1u);
  }
}

TEST_F(RunnerFixture, CallbackErrorsAreSwallowedAndItMayTakeSnapshots) {
  cloud.devices = {phone("A")};
  auto runner = make_runner();
  int snapshots = 0;
  callback = [&] {
    runner->snapshot();  // would deadlock if called under the mutex
    ++snapshots;
    throw std::runtime_error("host crashed");
  };
  EXPECT_EQ(run_loop(*runner, 2), 0);
  EXPECT_GT(snapshots, 0);
  EXPECT_EQ(notifications, snapshots);
  EXPECT_EQ(runner->snapshot().headline, "已停止");
  EXPECT_EQ(messages(runner->snapshot()), (std::vector<std::string>{"ok 已连接 · 1 台手机就绪"}));
}

TEST_F(RunnerFixture, LifecycleWithoutAndWithAThread) {
  auto runner = make_runner();
  EXPECT_EQ(runner->wait(), 0);  // never started
  EXPECT_FALSE(runner->is_running());
  EXPECT_EQ(runner->snapshot().connection, "idle");
  EXPECT_EQ(runner->snapshot().headline, "未连接");

  // A loop that waits until told to stop: a second start() must not start another thread.
  StopEvent release;
  RunnerSeams seams;
  seams.clock = &clock;
  // The listed phones are fakes with nothing to ask; their screens fit.
  seams.read_display = [](const std::string&, const std::string&) {
    return PhoneDisplay{DISPLAY_BUNDLED_SIZE, DISPLAY_BUNDLED_DENSITY, 1.0};
  };
  seams.list_devices = [](const std::string&) { return std::vector<DeviceRecord>{}; };
  seams.make_client = [this](const std::string&, const std::string&, bool) {
    ++cloud.clients_made;
    return std::make_unique<FakeClient>(cloud);
  };
  seams.idle_wait = [](StopEvent& stop, Clock::Seconds) { return stop.wait(Clock::Seconds(5)); };
  RunnerOptions options;
  options.server = "127.0.0.1:9";
  options.agent_version = "0.1.1";
  // The loop's changes notify on its own thread, stop() on the caller's.
  std::mutex names_mutex;
  std::set<std::string> notifying_threads;  // guarded by names_mutex
  options.on_change = [&] {
    std::ifstream comm("/proc/thread-self/comm");
    std::string name;
    std::getline(comm, name);
    std::lock_guard lock(names_mutex);
    notifying_threads.insert(name);
  };
  Runner live(options, with_real_seams(options, {}, std::move(seams)));
  live.start();
  live.start();
  EXPECT_TRUE(live.is_running());
  for (int i = 0; i < 50; ++i) live.snapshot();  // a host redrawing while the loop runs
  EXPECT_EQ(live.stop(), 0);
  EXPECT_FALSE(live.is_running());
  EXPECT_EQ(cloud.clients_made, 1);
  EXPECT_EQ(live.snapshot().headline, "已停止");
  EXPECT_EQ(live.snapshot().server, "127.0.0.1:9");
  if (std::filesystem::exists("/proc/thread-self/comm")) {
    EXPECT_EQ(notifying_threads.count("vtq-runner"), 1u);
  }
}

TEST_F(RunnerFixture, ProgressOfBusyRows) {
  auto state = make_state();
  const std::vector<DeviceRecord> raw = {phone("A"), phone("B")};
  show_busy(*state, raw, "A", "正在采集");
  EXPECT_EQ(state->snapshot().devices[0].progress, 0.0);
  clock.advance(Clock::Seconds(40));
  show_busy(*state, raw, "A", "正在采集");  // stays busy: keeps its start time
  auto snap = state->snapshot();
  EXPECT_EQ(snap.devices[0].state, "busy");
  EXPECT_EQ(snap.devices[0].detail, "正在采集");
  EXPECT_DOUBLE_EQ(*snap.devices[0].progress, 0.5);
  EXPECT_FALSE(snap.devices[1].progress.has_value());
  clock.advance(Clock::Seconds(36));
  EXPECT_DOUBLE_EQ(*state->snapshot().devices[0].progress, 0.95);
  clock.advance(Clock::Seconds(1000));
  EXPECT_DOUBLE_EQ(*state->snapshot().devices[0].progress, 0.95);

  // B was idle and becomes busy: a fresh start; A is idle again and shows no progress.
  show_busy(*state, raw, "B", "x");
  snap = state->snapshot();
  EXPECT_FALSE(snap.devices[0].progress.has_value());
  EXPECT_EQ(snap.devices[1].progress, 0.0);
}

TEST_F(RunnerFixture, DeviceRowsFromRecords) {
  auto state = make_state();
  show_busy(*state,
            {phone("S1", std::nullopt), phone("S2", ""),
             phone("emulator-5554", "sdk_gphone64", "online", true),
             phone("S3", "Mate", "unauthorized"), phone("S4", "Mi", "offline", true),
             local_phone("S5", "no permissions"), local_phone("S6", "recovery")},
            "emulator-5554");
  const auto snap = state->snapshot();
  const std::vector<std::vector<std::string>> expected = {
      {"S1", "S1", "idle", "", "online"},
      {"S2", "S2", "idle", "", "online"},
      {"emulator-5554", "sdk_gphone64", "skipped", "模拟器采不到价格", "online"},
      {"S3", "Mate", "offline", "未授权或已断开", "unauthorized"},
      {"S4", "Mi", "skipped", "模拟器采不到价格", "offline"},
      {"S5", "S5", "offline", "adb 状态：no permissions", "no permissions"},
      {"S6", "S6", "offline", "adb 状态：recovery", "recovery"}};
  ASSERT_EQ(snap.devices.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& d = snap.devices[i];
    EXPECT_EQ((std::vector<std::string>{d.serial, d.label, d.state, d.detail, d.adb_state}),
              expected[i]);
    EXPECT_FALSE(d.progress.has_value());
  }
}

TEST_F(RunnerFixture, EventStreamKeepsTheNewest300) {
  auto state = make_state();
  for (int i = 1; i <= 301; ++i) state->emit("info", "e" + std::to_string(i));
  const auto snap = state->snapshot();
  ASSERT_EQ(snap.events.size(), MAX_EVENTS);
  EXPECT_EQ(snap.events.front().message, "e301");
  EXPECT_EQ(snap.events.back().message, "e2");
  EXPECT_EQ(snap.events.front().at, detail::local_time_text(clock.wall_now(), "%H:%M"));
  EXPECT_EQ(snap.events.front().at.size(), 5u);
}

TEST_F(RunnerFixture, SnapshotIsADeepCopyWithKeysInOrder) {
  auto state = make_state();
  show_busy(*state, {phone("A")}, "A", "busy");
  state->emit("ok", "first");
  const auto before = state->snapshot();
  state->update([](RunnerState& s) {
    s.headline = "changed";
    s.devices[0].label = "changed";
    s.events.front().message = "changed";
  });
  show_busy(*state, {}, std::nullopt, "");
  EXPECT_EQ(before.headline, "未连接");
  ASSERT_EQ(before.devices.size(), 1u);
  EXPECT_EQ(before.devices[0].label, "Pixel 7");
  EXPECT_EQ(before.events[0].message, "first");

  const Json json = before.to_json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"connection", "headline", "server", "completed_today",
                                            "last_error", "devices", "events"}));
  EXPECT_EQ(json["server"], "cloud.example.com:8443");
  EXPECT_EQ(json["devices"][0].dump(),
            R"({"serial":"A","label":"Pixel 7","state":"busy","detail":"busy","progress":0.0})");
  EXPECT_EQ(json["events"][0]["level"], "ok");
}

std::chrono::system_clock::time_point local_time(int year, int month, int day, int hour, int min,
                                                 int sec) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST_F(RunnerFixture, DailyCounterResetsAfterLocalMidnightWithoutNotification) {
  clock.set_wall(local_time(2026, 12, 15, 23, 59, 30));
  auto state = make_state();
  state->update([](RunnerState& s) { s.completed_today = 3; });
  state->roll_day();  // same day
  EXPECT_EQ(state->snapshot().completed_today, 3);

  clock.advance(Clock::Seconds(40));  // 00:00:10 the next day
  const int before = notifications;
  state->roll_day();
  EXPECT_EQ(state->snapshot().completed_today, 0);
  EXPECT_EQ(notifications, before);
  state->update([](RunnerState& s) { s.completed_today = 1; });
  state->roll_day();  // the new day is remembered
  EXPECT_EQ(state->snapshot().completed_today, 1);
}

TEST(RunnerHelpersTest, HeadlineFor) {
  EXPECT_EQ(detail::headline_for({}), "没有可用手机");
  EXPECT_EQ(detail::headline_for({phone("emulator-1", std::nullopt, "online", true)}),
            "没有可用手机");
  EXPECT_EQ(detail::headline_for({phone("A", "M", "offline"), phone("B", "M", "unauthorized")}),
            "没有可用手机");
  EXPECT_EQ(detail::headline_for({phone("A", "M", "offline"), phone("B")}), "正在待命");
}

TEST(RunnerHelpersTest, HostOf) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://cloud.example.com/api", "cloud.example.com"},
      {"https://cloud.example.com:8443/api/", "cloud.example.com:8443"},
      {"http://127.0.0.1:8000", "127.0.0.1:8000"},
      {"cloud.example.com:9000/api", "cloud.example.com:9000"},
      {"Cloud.Example.COM", "cloud.example.com"},
      {"https://user:pw@host.example/api", "host.example"},
      {"http://[::1]:8080/api", "[::1]:8080"},
      {"https:///api", "https:///api"},
      {"/api", "/api"},
      {"", ""},
  };
  for (const auto& [server, label] : cases) {
    SCOPED_TRACE(server);
    EXPECT_EQ(detail::host_of(server), label);
  }
}

// Task-cycle helpers.

std::function<std::optional<Json>()> gives(Json task) {
  return [task] { return std::optional<Json>(task); };
}

Json task(std::string run_id, std::string title = "Dior 999") {
  return Json{{"run_id", std::move(run_id)},
              {"entry_type", "deeplink"},
              {"entry_value", "1234567"},
              {"title", std::move(title)}};
}

ScrapeFunction scraped(std::int64_t price, double seconds = 10) {
  return [price, seconds](const ScrapeRequest&, Clock& c) {
    c.sleep(Clock::Seconds(seconds));
    return ProductSnapshot{.title = "Dior 999", .price = price};
  };
}

TEST_F(RunnerFixture, TaskIsRunOnTheChosenPhoneAndItsResultPosted) {
  cloud.devices = {phone("emulator-5554", "sdk", "online", true), phone("A"), phone("B")};
  cloud.tasks.push_back(gives(task("r1")));
  RunnerSnapshot during;
  scrape = [&](const ScrapeRequest& request, Clock& c) {
    during = runner_->snapshot();
    c.sleep(Clock::Seconds(59.9));
    EXPECT_TRUE(std::filesystem::is_directory(request.output_dir));
    return ProductSnapshot{.title = "Dior 999", .price = 30900};
  };
  runner_ = make_runner();
  run_loop(*runner_, 1);

  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].entry_type, "deeplink");
  EXPECT_EQ(requests[0].entry_value, "1234567");
  EXPECT_EQ(requests[0].output_dir, data.path() / "runs" / "r1");
  EXPECT_EQ(requests[0].device_id, "A");
  EXPECT_EQ(requests[0].adb_keyboard_ime, "ime/.X");
  EXPECT_EQ(requests[0].attempts, 3);

  EXPECT_EQ(during.headline, "正在采集");
  EXPECT_EQ(during.devices[1].state, "busy");
  EXPECT_EQ(during.devices[1].detail, "Dior 999");
  EXPECT_EQ(during.devices[2].state, "idle");

  ASSERT_EQ(cloud.posts.size(), 1u);
  EXPECT_EQ(cloud.posts[0].kind, "result");
  EXPECT_EQ(cloud.posts[0].run_id, "r1");
  const Json& payload = cloud.posts[0].payload;
  std::vector<std::string> keys;
  for (const auto& [key, value] : payload.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"snapshot", "device_serial", "duration_seconds"}));
  EXPECT_EQ(payload["device_serial"], "A");
  EXPECT_EQ(payload["duration_seconds"], 59);
  EXPECT_EQ(payload["snapshot"]["lowest_price"], 30900);

  // The next pass began at once: its empty task answer is the only idle wait.
  EXPECT_EQ(cloud.calls, (std::vector<std::string>{"task", "result:r1", "task"}));
  EXPECT_EQ(waits, (std::vector<double>{10}));
  const auto snap = runner_->snapshot();
  EXPECT_EQ(snap.completed_today, 1);
  EXPECT_EQ(snap.headline, "已停止");
  EXPECT_EQ(snap.devices[1].state, "idle");
  EXPECT_EQ(messages(snap),
            (std::vector<std::string>{"ok 采集完成 · Dior 999 ¥309", "info 领到任务 · Dior 999",
                                      "ok 已连接 · 2 台手机就绪"}));
  // Counted for monitoring: one result of 59 s (the bucket up to 60 s), and two heartbeats (the
  // task outlasted the heartbeat interval).
  EXPECT_EQ(snap.counters.tasks_result, 1u);
  EXPECT_EQ(snap.counters.tasks_failure, 0u);
  EXPECT_EQ(snap.counters.task_duration_buckets,
            (std::array<std::uint64_t, TASK_DURATION_BUCKETS.size() + 1>{0, 0, 0, 1}));
  EXPECT_EQ(snap.counters.task_duration_sum, 59);
  EXPECT_EQ(snap.counters.heartbeats_sent, 2u);
  EXPECT_EQ(snap.counters.heartbeats_failed, 0u);
}

TEST_F(RunnerFixture, FailedTasksArePostedWithTheirErrorText) {
  Json no_type = task("r2");
  no_type.erase("entry_type");
  Json no_value = task("r3");
  no_value.erase("entry_value");
  const struct {
    Json task;
    ScrapeFunction scrape;
    std::string error;
  } cases[] = {
      {no_type, scraped(1), "'entry_type'"},
      {no_value, scraped(1), "'entry_value'"},
      {task("r4"),
       [](const ScrapeRequest&, Clock&) -> ProductSnapshot {
         throw ScrapeFailed("采集失败（重试 3 次）：页面没出来");
       },
       "采集失败（重试 3 次）：页面没出来"},
      {task("r5"),
       [](const ScrapeRequest&, Clock&) -> ProductSnapshot { throw std::runtime_error(""); },
       "未知错误"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    cloud.devices = {phone("A")};
    cloud.tasks = {gives(c.task)};
    cloud.posts.clear();
    scrape = c.scrape;
    auto runner = make_runner();
    run_loop(*runner, 1);
    ASSERT_EQ(cloud.posts.size(), 1u);
    EXPECT_EQ(cloud.posts[0].kind, "failure");
    EXPECT_EQ(cloud.posts[0].payload.dump(),
              Json({{"error", c.error}, {"device_serial", "A"}, {"duration_seconds", 0}}).dump());
    const auto snap = runner->snapshot();
    EXPECT_EQ(snap.completed_today, 0);
    EXPECT_EQ(snap.counters.tasks_failure, 1u);
    EXPECT_EQ(snap.counters.tasks_result, 0u);
    EXPECT_EQ(snap.events[0].level, "err");
    EXPECT_EQ(snap.events[0].message, "采集失败 · " + c.error);
  }
}

TEST_F(RunnerFixture, NoTaskMeansOneQuietPollWait) {
  const Json empties[] = {nullptr, false, 0, 0.0, "", Json::array(), Json::object()};
  cloud.devices = {phone("A")};
  cloud.tasks.push_back([] { return std::optional<Json>(); });
  for (const auto& e : empties) cloud.tasks.push_back(gives(e));
  auto runner = make_runner();
  run_loop(*runner, 8);
  EXPECT_EQ(waits, std::vector<double>(8, 10.0));
  EXPECT_TRUE(requests.empty());
  EXPECT_EQ(messages(runner->snapshot()), (std::vector<std::string>{"ok 已连接 · 1 台手机就绪"}));
}

TEST_F(RunnerFixture, TaskRequestErrors) {
  cloud.devices = {phone("A")};
  cloud.tasks.push_back([]() -> std::optional<Json> { throw ServerError("502 网关"); });
  cloud.tasks.push_back([]() -> std::optional<Json> { throw AgentRejected("版本过低", 426); });
  auto runner = make_runner();
  EXPECT_EQ(run_loop(*runner, 100), 2);
  EXPECT_EQ(waits, (std::vector<double>{10}));
  const auto snap = runner->snapshot();
  EXPECT_EQ(snap.connection, "error");
  EXPECT_EQ(snap.headline, "节点版本过低");
  EXPECT_EQ(snap.last_error, "版本过低");
  EXPECT_EQ(messages(snap),
            (std::vector<std::string>{"err 节点被拒绝：版本过低", "warn 拉取任务失败：502 网关",
                                      "ok 已连接 · 1 台手机就绪"}));
}

TEST_F(RunnerFixture, UnpostedResultsWaitOnTheirOwnScheduleWithoutHoldingUpTasks) {
  cloud.devices = {phone("A")};
  cloud.tasks = {gives(task("r1")), gives(task("r2", "Chanel"))};
  cloud.on_post = [](const std::string&, int n) {
    if (n < 2) throw ServerError("503 忙", 503);
  };
  scrape = scraped(12345);
  auto runner = make_runner();
  run_loop(*runner, 2);

  // Neither failed posting held up the next task; both went again from the posting thread
  // during the first idle wait, once due.
  EXPECT_EQ(cloud.calls, (std::vector<std::string>{"task", "result:r1", "task", "result:r2", "task",
                                                   "result:r1", "result:r2", "task"}));
  EXPECT_EQ(waits, (std::vector<double>{10, 10}));
  ASSERT_EQ(cloud.posts.size(), 2u);
  EXPECT_EQ(cloud.posts[0].run_id, "r1");
  EXPECT_EQ(cloud.posts[0].payload["snapshot"]["lowest_price"], 12345);
  // Every attempt of one outcome carries the same key; the two outcomes have different ones.
  ASSERT_EQ(cloud.keys.size(), 4u);
  EXPECT_EQ(cloud.keys[0], cloud.keys[2]);
  EXPECT_EQ(cloud.keys[1], cloud.keys[3]);
  EXPECT_NE(cloud.keys[0].substr(3), cloud.keys[1].substr(3));
  EXPECT_EQ(cloud.keys[0].size(), 3u + 32u);
  const auto snap = runner->snapshot();
  EXPECT_EQ(snap.completed_today, 2);
  EXPECT_EQ(snap.outcomes_pending, 0u);
  EXPECT_EQ(messages(snap), (std::vector<std::string>{
                                "ok 采集完成 · Chanel ¥123.45", "ok 采集完成 · Dior 999 ¥123.45",
                                "warn 上报失败，稍后重发：503 忙", "info 领到任务 · Chanel",
                                "warn 上报失败，稍后重发：503 忙", "info 领到任务 · Dior 999",
                                "ok 已连接 · 1 台手机就绪"}));
  // Each outcome was stored before its first posting and stays on disk, marked as posted (beside
  // the run's summary).
  for (const char* run : {"r1", "r2"}) {
    std::vector<std::string> records;
    for (const auto& f : std::filesystem::directory_iterator(data.path() / "runs" / run))
      if (f.path().filename() != RUN_SUMMARY_FILE) records.push_back(f.path().filename().string());
    ASSERT_EQ(records.size(), 1u) << run;
    EXPECT_TRUE(records[0].ends_with(".posted.json")) << records[0];
  }
}

// The runs index follows the tasks as they run and as their outcomes are delivered, after a
// first posting that failed; a run an earlier start left is read from the disk once the first
// heartbeat is out, and the run the data budget removes leaves the index.
TEST_F(RunnerFixture, RunsIndexFollowsTasksTheirDeliveryThePruningAndTheDisk) {
  const auto kept_run = [&](const std::string& run_id, std::size_t bytes) {
    const auto dir = data.path() / "runs" / run_id;
    std::filesystem::create_directories(dir / "attempt_01");
    std::ofstream(dir / "attempt_01" / "detail_snapshot.xml") << std::string(bytes, 'x');
    // Stored one second after the epoch: older than anything this test runs.
    std::ofstream(dir / ("outcome-00000000001000000000-000000-" + run_id + ".posted.json")) << Json{
        {"id", "x"},
        {"run_id", run_id},
        {"kind", "result"},
        {"payload", {{"device_serial", "B"}}},
        {"message", ""}}.dump();
  };
  kept_run("earlier", 4096);
  kept_run("small", 100);
  std::filesystem::last_write_time(
      data.path() / "runs" / "earlier",
      std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  // The budget takes 10 % of a file system this small: every kept run is over it.
  disk = [] { return DiskSpace{40000, 1ull << 39}; };
  cloud.devices = {phone("A")};
  cloud.tasks = {gives(task("r1")), gives(task("r2"))};
  cloud.on_post = [](const std::string&, int n) {
    if (n == 0) throw ServerError("503 忙", 503);
  };
  scrape = [](const ScrapeRequest& r, Clock& c) -> ProductSnapshot {
    if (r.output_dir.filename() == "r2") throw ScrapeFailed("未解析到任何价格");
    return scraped(12345)(r, c);
  };
  auto runner = make_runner();
  run_loop(*runner, 2);

  const RunIndex& index = runner->run_index();
  EXPECT_TRUE(index.complete());
  const RunPage page = index.page(std::nullopt, 10);
  std::vector<std::string> listed;
  for (const auto& run : page.runs) listed.push_back(run.run_id);
  EXPECT_EQ(listed, (std::vector<std::string>{"r2", "r1", "small"}));
  EXPECT_EQ(runner->snapshot().counters.runs_pruned, 1u);
  const RunSummary r1 = *index.find("r1");
  EXPECT_EQ(r1.serial, "A");
  EXPECT_EQ(r1.result, true);
  EXPECT_EQ(r1.price, 12345);
  EXPECT_EQ(r1.delivery, RunDelivery::kDelivered);  // on its second posting
  EXPECT_EQ(r1.ended_ms.value_or(0) - r1.started_ms, 10000);
  const RunSummary r2 = *index.find("r2");
  EXPECT_EQ(r2.result, false);
  EXPECT_EQ(r2.error, "未解析到任何价格");
  EXPECT_EQ(r2.delivery, RunDelivery::kDelivered);
}

TEST_F(RunnerFixture, BackOffDoublesUpToTenMinutesAndWarnsOnce) {
  cloud.devices = {phone("A")};
  cloud.tasks = {gives(task("r1"))};
  cloud.on_post = [](const std::string&, int) { throw ServerError("无法连接云端（connect）"); };
  scrape = scraped(1);
  std::vector<double> attempts;
  auto runner = make_runner();
  cloud.on_post = [&](const std::string&, int) {
    attempts.push_back(cloud.since_start());
    throw ServerError("无法连接云端（connect）");
  };
  run_loop(*runner, 200);  // 2000 s of 10 s passes
  // 0, then 10, 20, 40, ... apart, never more than 600.
  std::vector<double> gaps;
  for (std::size_t i = 1; i < attempts.size(); ++i) gaps.push_back(attempts[i] - attempts[i - 1]);
  ASSERT_GE(gaps.size(), 7u);
  EXPECT_EQ(std::vector<double>(gaps.begin(), gaps.begin() + 7),
            (std::vector<double>{10, 20, 40, 80, 160, 320, 600}));
  int warned = 0;
  for (const auto& m : messages(runner->snapshot())) warned += m.starts_with("warn 上报失败");
  EXPECT_EQ(warned, 1);
  EXPECT_EQ(runner->snapshot().outcomes_pending, 1u);
}

TEST_F(RunnerFixture, KeptOutcomesSurviveARestartUnderTheirKeys) {
  cloud.devices = {phone("A")};
  cloud.tasks = {gives(task("r1")), gives(task("r2"))};
  cloud.on_post = [](const std::string&, int) { throw ServerError("无法连接云端（connect）"); };
  scrape = [](const ScrapeRequest& r, Clock& c) -> ProductSnapshot {
    if (r.output_dir.filename() == "r2") throw ScrapeFailed("坏了");
    return scraped(5)(r, c);
  };
  {
    auto first = make_runner();
    run_loop(*first, 1);  // r1 and r2 kept; the run stops in the first idle wait
    EXPECT_EQ(first->outcomes_pending(), 2u);
  }
  EXPECT_TRUE(cloud.posts.empty());
  // r1 and r2 once each; r1 again once due (the pass ends at the first posting without an
  // answer), and once more as the last try before the node ended.
  const std::vector<std::string> first_keys(cloud.keys.begin(), cloud.keys.begin() + 2);
  EXPECT_EQ(cloud.keys.size(), 4u);

  cloud.on_post = [](const std::string&, int) {};
  cloud.calls.clear();
  cloud.keys.clear();
  auto second = make_runner();
  run_loop(*second, 1);
  // The first task is asked for at once; the stored outcomes go during the idle wait.
  EXPECT_EQ(cloud.calls, (std::vector<std::string>{"task", "result:r1", "failure:r2"}));
  EXPECT_EQ(cloud.keys, first_keys);  // the same keys after the restart
  EXPECT_EQ(second->snapshot().completed_today, 1);
  EXPECT_EQ(second->snapshot().events[1].message, "采集完成 · Dior 999 ¥0.05");
}

// A node killed mid-task leaves its runs' leases: the next start reports each such run once as
// failed, with the attempts it finds, unless the outcome was stored before the kill.
TEST_F(RunnerFixture, RunsANodeWasKilledInAreReportedOnceAfterTheRestart) {
  namespace fs = std::filesystem;
  const fs::path runs = data.path() / "runs";
  const auto leave_run = [&](const fs::path& dir, const std::string& run_id, int attempts) {
    for (int a = 1; a <= attempts; ++a)
      fs::create_directories(dir / ("attempt_0" + std::to_string(a)));
    fs::create_directories(dir);
    write_run_lease(dir, run_id, "A", clock.wall_now());
  };
  leave_run(runs / "r9", "r9", 2);
  leave_run(runs / "r7" / "again-2", "r7", 1);
  // Killed after its outcome was stored and before the lease was ended: nothing to report.
  leave_run(runs / "r8", "r8", 1);
  const fs::path record =
      runs / "r8" / (std::string(OUTCOME_FILE_PREFIX) + "1-0-x" + OUTCOME_POSTED_SUFFIX);
  std::ofstream(record) << "{}";
  fs::last_write_time(record,
                      fs::last_write_time(runs / "r8" / RUN_LEASE_FILE) + std::chrono::seconds(1));

  cloud.devices = {phone("A")};
  auto first = make_runner();
  run_loop(*first, 1);
  EXPECT_EQ(cloud.calls, (std::vector<std::string>{"task", "failure:r7", "failure:r9"}));
  ASSERT_EQ(cloud.posts.size(), 2u);
  EXPECT_EQ(cloud.posts[0].payload["error"],
            "采集失败（重试 1 次）：节点在采集中途退出，重启后补报");
  EXPECT_EQ(cloud.posts[1].payload["error"],
            "采集失败（重试 2 次）：节点在采集中途退出，重启后补报");
  EXPECT_EQ(cloud.posts[1].payload["device_serial"], "A");
  for (const auto& dir : {runs / "r9", runs / "r7" / "again-2", runs / "r8"})
    EXPECT_FALSE(fs::exists(dir / RUN_LEASE_FILE)) << dir;
  first.reset();

  cloud.calls.clear();
  auto second = make_runner();
  run_loop(*second, 1);
  EXPECT_EQ(cloud.calls, (std::vector<std::string>{"task"}));
}

TEST_F(RunnerFixture, UnreadableStoredOutcomeIsMovedAsideWithOneWarning) {
  const auto dir = data.path() / "runs" / "r9";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "outcome-00000000000000000001-000000.pending.json") << "{not json";
  cloud.devices = {phone("A")};
  auto runner = make_runner();
  EXPECT_EQ(run_loop(*runner, 1), 0);
  EXPECT_TRUE(std::filesystem::exists(dir / "outcome-00000000000000000001-000000.corrupt"));
  const auto events = messages(runner->snapshot());
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back().starts_with("warn 无法读取待上报结果，已移到 ")) << events.back();
  EXPECT_NE(events.back().find("outcome-00000000000000000001-000000.corrupt"), std::string::npos);
  // Moved aside once: a second start says nothing.
  auto again = make_runner();
  run_loop(*again, 1);
  for (const auto& m : messages(again->snapshot())) EXPECT_FALSE(m.starts_with("warn 无法读取"));
}

TEST_F(RunnerFixture, WaitingOutcomesAreReadFromTheirListNotFromEveryRunFolder) {
  namespace fs = std::filesystem;
  const auto record = [](const std::string& run_id) {
    return Json{{"id", "id-" + run_id},
                {"run_id", run_id},
                {"kind", "failure"},
                {"payload", {{"error", "x"}}},
                {"message", "m"}}
        .dump();
  };
  // A data directory of an earlier version: records only in their run folders.
  const fs::path runs = data.path() / "runs";
  fs::create_directories(runs / "r1");
  fs::create_directories(runs / "r2");
  fs::create_directories(data.path() / "outcomes");
  std::ofstream(runs / "r1" / "outcome-00000000000000000001-000000-a.pending.json") << record("r1");
  std::ofstream(runs / "r2" / "outcome-00000000000000000002-000000-b.posted.json") << record("r2");
  std::ofstream(data.path() / "outcomes" / "outcome-00000000000000000003-000000-c.pending.json")
      << record("a/b");
  {
    OutcomeStore store(data.path(), clock);
    EXPECT_TRUE(store.load().empty());
    EXPECT_EQ(store.size(), 2u);
    // A new outcome is listed as it is stored, and unlisted once delivered.
    PendingOutcome fresh;
    fresh.run_id = "r4";
    fresh.payload = Json{{"error", "y"}};
    fresh.message = "m";
    EXPECT_EQ(store.store(fresh), std::nullopt);
    const auto listed = [&] {
      for (const auto& entry : fs::directory_iterator(data.path() / "outcomes" / "pending"))
        if (entry.path().stem().string() + ".pending.json" == fresh.file->filename().string())
          return true;
      return false;
    };
    EXPECT_TRUE(listed());
    store.settle(fresh, PostResult::kPosted, Clock::Seconds(10));
    EXPECT_FALSE(listed());
  }
  // From now on only the list is read: a record slipped into a run folder behind the store's
  // back is not looked for, and an entry whose record is gone is dropped.
  std::ofstream(runs / "r2" / "outcome-00000000000000000004-000000-d.pending.json") << record("r2");
  fs::remove(runs / "r1" / "outcome-00000000000000000001-000000-a.pending.json");
  OutcomeStore store(data.path(), clock);
  EXPECT_TRUE(store.load().empty());
  EXPECT_EQ(store.size(), 1u);  // the spare folder's record
  std::vector<std::string> listed;
  for (const auto& entry : fs::directory_iterator(data.path() / "outcomes" / "pending"))
    listed.push_back(entry.path().filename().string());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{".complete",
                                              "outcome-00000000000000000003-000000-c.listed"}));
  // An entry a crash left without its text sends the start back to the folders, once.
  std::ofstream(data.path() / "outcomes" / "pending" /
                "outcome-00000000000000000005-000000-e.listed");
  OutcomeStore third(data.path(), clock);
  EXPECT_TRUE(third.load().empty());
  EXPECT_EQ(third.size(), 2u);  // the spare folder's record and the one in r2
  EXPECT_FALSE(fs::exists(data.path() / "outcomes" / "pending" /
                          "outcome-00000000000000000005-000000-e.listed"));
}

TEST_F(RunnerFixture, AnUnwritableDataDirectoryTakesNoTaskButPostsTheOutcomeInHand) {
  cloud.devices = {phone("A")};
  cloud.tasks = {gives(task("r1")), gives(task("r2"))};
  scrape = [](const ScrapeRequest& request, Clock& c) {
    // The run folder area becomes unusable while the task runs: runs/ turns into a file.
    const auto runs = request.output_dir.parent_path();
    std::filesystem::remove_all(runs);
    std::ofstream(runs) << "x";
    return scraped(7)(request, c);
  };
  RunnerSnapshot paused;
  cloud.answer = [&](int n) {
    if (n == 3) paused = runner_->snapshot();
    return Json{{"ok", true}};
  };
  runner_ = make_runner();
  EXPECT_EQ(run_loop(*runner_, 12), 0);

  // The outcome in hand could not be stored, and still reached the cloud from memory.
  ASSERT_EQ(cloud.posts.size(), 1u);
  EXPECT_EQ(cloud.posts[0].kind, "result");
  EXPECT_EQ(cloud.posts[0].run_id, "r1");
  // Then no task was asked for in two minutes, while heartbeats went on.
  EXPECT_EQ(cloud.calls, (std::vector<std::string>{"task", "result:r1"}));
  EXPECT_GE(cloud.heartbeats.size(), 4u);
  EXPECT_EQ(paused.connection, "online");
  EXPECT_TRUE(paused.headline.starts_with("暂停领任务：数据目录不可写：")) << paused.headline;
  int unstored = 0, said = 0;
  for (const auto& m : messages(runner_->snapshot())) {
    unstored += m.starts_with("warn 结果无法保存到磁盘，只保留在内存中：");
    said += m.starts_with("warn 暂停领任务，稍后重试：数据目录不可写：");
  }
  EXPECT_EQ(unstored, 1);
  EXPECT_EQ(said, 1);  // said once, not at every retry
}

TEST_F(RunnerFixture, AFullDiskHoldsTasksBackUntilSpaceReturns) {
  constexpr std::uint64_t GiB = 1ull << 30;
  cloud.devices = {phone("A")};
  std::vector<double> asked_at;
  for (int i = 1; i <= 5; ++i)
    cloud.tasks.push_back([&, t = task("r" + std::to_string(i))] {
      asked_at.push_back(cloud.since_start());
      return std::optional<Json>(t);
    });
  // 1 GiB free of 100 GiB, under the default floor of 4 GiB, for the first two minutes.
  disk = [this] { return DiskSpace{100 * GiB, cloud.since_start() < 120 ? 1 * GiB : 50 * GiB}; };
  std::vector<double> scraped_at;
  scrape = [&](const ScrapeRequest& r, Clock& c) {
    scraped_at.push_back(cloud.since_start());
    return scraped(5)(r, c);
  };
  std::string headline_while_full;
  std::optional<std::uint64_t> free_while_full;
  cloud.answer = [&](int n) {
    if (n == 2) {
      headline_while_full = runner_->snapshot().headline;
      free_while_full = runner_->snapshot().data_free_bytes;
    }
    return Json{{"ok", true}};
  };
  runner_ = make_runner();
  EXPECT_EQ(run_loop(*runner_, 20), 0);

  EXPECT_EQ(headline_while_full, "暂停领任务：磁盘空间不足：剩余 1 GiB，至少要留 4 GiB");
  // Monitoring sees the free space the floor was judged by, then the space that returned.
  EXPECT_EQ(free_while_full, 1 * GiB);
  // Checked again after 10, 20, 40 and 80 s: the fifth check, at 150 s, found room.
  ASSERT_EQ(asked_at.size(), 5u);
  EXPECT_EQ(asked_at[0], 150);
  EXPECT_EQ(scraped_at, (std::vector<double>{150, 160, 170, 180, 190}));
  std::vector<double> early_beats;
  for (double at : cloud.heartbeat_at)
    if (at < 150) early_beats.push_back(at);
  EXPECT_EQ(early_beats, (std::vector<double>{0, 30, 60, 90, 120}));
  // Nothing lost: every task ran and was delivered once.
  ASSERT_EQ(cloud.posts.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(cloud.posts[i].run_id, "r" + std::to_string(i + 1));
  const auto snap = runner_->snapshot();
  EXPECT_EQ(snap.outcomes_pending, 0u);
  EXPECT_EQ(snap.data_free_bytes, 50 * GiB);
  const auto events = messages(snap);
  EXPECT_NE(std::find(events.begin(), events.end(), "info 数据目录恢复可写，继续领任务"),
            events.end());
}

TEST_F(RunnerFixture, RefusedOrRejectedPostings) {
  cloud.devices = {phone("A")};
  cloud.tasks = {gives(task("r1")), gives(task("r2"))};
  cloud.on_post = [](const std::string&, int n) {
    if (n == 0) throw ServerError("404 没有这个任务", 404);
    throw AgentRejected("令牌已吊销", 403);
  };
  scrape = scraped(100000);
  auto runner = make_runner();
  EXPECT_EQ(run_loop(*runner, 100), 2);
  EXPECT_EQ(cloud.calls, (std::vector<std::string>{"task", "result:r1", "task", "result:r2"}));
  const auto snap = runner->snapshot();
  EXPECT_EQ(snap.completed_today, 0);
  EXPECT_EQ(snap.connection, "error");
  EXPECT_EQ(snap.headline, "节点被禁止");
  EXPECT_EQ(snap.last_error, "令牌已吊销");
  EXPECT_EQ(snap.events[0].message, "节点被拒绝：令牌已吊销");
  EXPECT_EQ(snap.events[2].message, "云端拒收上报，已放弃：404 没有这个任务");
  EXPECT_TRUE(waits.empty());
}

TEST_F(RunnerFixture, RunIdMustBeAPlainDirectoryName) {
  cloud.devices = {phone("A")};
  Json no_id = task("x");
  no_id.erase("run_id");
  Json number_id = task("x");
  number_id["run_id"] = 7;
  for (const std::string& bad :
       {std::string(""), std::string("."), std::string(".."), std::string("../../etc"),
        std::string("a/b"), std::string("a\nb"), std::string(256, 'x')})
    cloud.tasks.push_back(gives(task(bad)));
  cloud.tasks.push_back(gives(no_id));
  cloud.tasks.push_back(gives(number_id));
  // A time-stamp id is a fine folder name here.
  cloud.tasks.push_back(gives(task("2026-12-15T10:00:00")));
  scrape = scraped(1);
  auto runner = make_runner();
  run_loop(*runner, 3);

  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].output_dir, data.path() / "runs" / "2026-12-15T10:00:00");
  ASSERT_EQ(cloud.posts.size(), 8u);
  for (std::size_t i = 0; i < 7; ++i) {
    const auto& p = cloud.posts[i];
    SCOPED_TRACE(p.run_id);
    EXPECT_EQ(p.kind, "failure");
    EXPECT_EQ(p.payload["error"], "任务的 run_id 不能用作目录名，未执行");
  }
  EXPECT_EQ(cloud.posts[7].kind, "result");
  EXPECT_EQ(waits, (std::vector<double>{10, 10, 10}));  // two unreportable tasks, then none
  const auto snap = runner->snapshot();
  EXPECT_EQ(snap.events[2].message, "任务的 run_id 不是文本，已跳过");
  EXPECT_EQ(snap.events[3].message, "任务缺少 run_id，已跳过");
  // The outcomes of the unusable ids were stored under the data directory's own folder.
  int stored = 0;
  for (const auto& f : std::filesystem::directory_iterator(data.path() / "outcomes"))
    stored += f.path().filename().string().ends_with(".posted.json");
  EXPECT_EQ(stored, 7);
}

TEST_F(RunnerFixture, StopDuringATaskLetsItFinishAndBeReported) {
  cloud.devices = {phone("A")};
  cloud.tasks = {gives(task("r1")), gives(task("r2"))};
  scrape = [&](const ScrapeRequest& r, Clock& c) {
    runner_->stop(0);  // as a signal would, while the scrape runs
    EXPECT_TRUE(runner_->snapshot().stopping);
    return scraped(30900)(r, c);
  };
  runner_ = make_runner();
  EXPECT_EQ(run_loop(*runner_, 100), 0);
  EXPECT_EQ(cloud.calls, (std::vector<std::string>{"task", "result:r1"}));
  EXPECT_EQ(runner_->snapshot().completed_today, 1);
  EXPECT_EQ(runner_->snapshot().headline, "已停止");
}

// A stop that comes while the scrape pauses between attempts wakes the pause; the failure is
// reported and no further task is asked for.
TEST_F(RunnerFixture, StopDuringTheScrapesPauseEndsItAndTheFailureIsReported) {
  cloud.devices = {phone("A")};
  cloud.tasks = {gives(task("r1")), gives(task("r2"))};
  bool woken = false;
  scrape = [&](const ScrapeRequest& r, Clock&) -> ProductSnapshot {
    EXPECT_FALSE(r.stop_requested());
    woken = r.pause_or_stop(Clock::Seconds(120));  // the fixture stops in this wait
    EXPECT_TRUE(r.stop_requested());
    throw ScrapeFailed("采集失败（重试 1 次）：命中风控");
  };
  runner_ = make_runner();
  EXPECT_EQ(run_loop(*runner_, 1), 0);
  EXPECT_TRUE(woken);
  EXPECT_EQ(cloud.calls, (std::vector<std::string>{"task", "failure:r1"}));
  ASSERT_EQ(cloud.posts.size(), 1u);
  EXPECT_EQ(cloud.posts[0].payload["error"], "采集失败（重试 1 次）：命中风控");
}

TEST_F(RunnerFixture, RunTaskScrapesWithTheNodesAdbProgram) {
  // The scrape runs the very adb the phones were listed with, whatever ADB_PATH says, and the
  // process environment is left alone.
  ::setenv("ADB_PATH", "/from/env/adb", 1);
  std::vector<std::string> programs;
  const auto record = [&](const ScrapeRequest& r, Clock& c) {
    programs.push_back(r.adb_program);
    return scraped(1, 59.9)(r, c);
  };
  run_task(task("r1"), "/opt/adb", data.path(), "A", "ime", clock, record);
  const TaskOutcome outcome =
      run_task(task("r1"), "/x/adb", data.path(), std::nullopt, "ime", clock, record);
  EXPECT_EQ(programs, (std::vector<std::string>{"/opt/adb", "/x/adb"}));
  EXPECT_STREQ(std::getenv("ADB_PATH"), "/from/env/adb");
  ::unsetenv("ADB_PATH");
  EXPECT_EQ(outcome.duration_seconds, 59);
  EXPECT_FALSE(outcome.error.has_value());
  ASSERT_TRUE(outcome.snapshot.has_value());
  EXPECT_EQ((*outcome.snapshot)["title"], "Dior 999");
}

// A run_id the cloud hands out again: each run writes its attempts into a folder of its own, so
// the first run's evidence stays whole.
TEST_F(RunnerFixture, ARunIdHandedOutAgainWritesIntoAFolderOfItsOwn) {
  namespace fs = std::filesystem;
  std::vector<fs::path> folders;
  const ScrapeFunction scrape = [&](const ScrapeRequest& r, Clock& c) {
    folders.push_back(r.output_dir);
    fs::create_directories(r.output_dir / "attempt_01");
    std::ofstream(r.output_dir / "attempt_01" / "journal.jsonl") << folders.size() << "\n";
    return scraped(1, 1.0)(r, c);
  };
  for (int i = 0; i < 3; ++i)
    run_task(task("r1"), "/opt/adb", data.path(), "A", "ime", clock, scrape);
  const fs::path run = data.path() / "runs" / "r1";
  EXPECT_EQ(folders, (std::vector<fs::path>{run, run / "again-2", run / "again-3"}));
  for (std::size_t i = 0; i < folders.size(); ++i) {
    std::ifstream journal(folders[i] / "attempt_01" / "journal.jsonl");
    std::string line;
    std::getline(journal, line);
    EXPECT_EQ(line, std::to_string(i + 1)) << folders[i];
  }
}

// Which phone ran each task, in order.
std::vector<std::string> phones_of(const std::vector<ScrapeRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.device_id.value_or(""));
  return out;
}

// No task for one poll, doing `then` first.
std::function<std::optional<Json>()> nothing(std::function<void()> then = {}) {
  return [then] {
    if (then) then();
    return std::optional<Json>();
  };
}

// The simulated phones A and B as adb reaches them, with A's app opening on its login page
// until `logged_in` is set.
class LoginSwitch : public ProcessRunner {
 public:
  explicit LoginSwitch(Clock& clock)
      : logged_out_(scenario(true), {"A", "B"}, false, &clock),
        logged_in_(scenario(false), {"A", "B"}, false, &clock) {}

  ProcessResult run(const std::vector<std::string>& argv,
                    std::optional<std::chrono::duration<double>> timeout) override {
    return (logged_in ? logged_in_ : logged_out_).run(argv, timeout);
  }
  // The commands `serial` ran before and after the login, without "-s <serial> shell ", each
  // screen dump as "dump <file name>".
  std::vector<std::string> before(const std::string& serial) const {
    return folded(logged_out_.commands(serial), serial);
  }
  std::vector<std::string> after(const std::string& serial) const {
    return folded(logged_in_.commands(serial), serial);
  }

  std::atomic<bool> logged_in{false};

 private:
  static std::vector<std::string> folded(const std::vector<std::string>& lines,
                                         const std::string& serial) {
    const std::string remote(ADB_REMOTE_UI_XML);
    std::vector<std::string> out;
    for (std::string line : lines) {
      line.erase(0, ("-s " + serial + " ").size());
      if (line.starts_with("pull " + remote + " ")) {
        out.push_back("dump " + std::filesystem::path(line).filename().string());
        continue;
      }
      if (line.starts_with("shell ")) line.erase(0, 6);
      // The rest of the dump's own protocol.
      if (line == "rm -f " + remote || line == "uiautomator dump " + remote ||
          line == "ls " + remote)
        continue;
      out.push_back(line);
    }
    return out;
  }
  static sim::Scenario scenario(bool logged_out) {
    sim::Scenario s = sim::load_scenario(std::filesystem::path(VTQ_TEST_DATA_DIR) / "dewu");
    for (auto& t : s.transitions)
      if (logged_out && t.on == "launch") t.to = "login_wall";
    return s;
  }
  sim::InProcessAdb logged_out_, logged_in_;
};

TEST_F(RunnerFixture, APhoneFailingForItsOwnCauseIsTakenOutAndProbedUntilMended) {
  // A is first and logged out: its probe starts the app and looks, without a task; B is healthy
  // and takes over.
  cloud.devices = {phone("A"), phone("B")};
  LoginSwitch phones(clock);
  processes = &phones;
  scrape = [&](const ScrapeRequest& request, Clock& c) -> ProductSnapshot {
    c.sleep(Clock::Seconds(10));
    if (request.device_id == "A" && !phones.logged_in)
      throw ScrapeFailed("采集失败（重试 3 次）：得物要求登录，请在设备上重新登录采集账号");
    return ProductSnapshot{.title = "Dior 999", .price = 100};
  };
  const auto tasks = [&](int from, int to) {
    for (int i = from; i <= to; ++i) cloud.tasks.push_back(gives(task("r" + std::to_string(i))));
  };
  const auto idle = [&](int polls, std::function<void()> then = {}) {
    for (int i = 0; i < polls; ++i) cloud.tasks.push_back(nothing(i == 0 ? then : nullptr));
  };
  std::optional<RunnerSnapshot> out;
  tasks(1, 5);                                   // three fail on A, then B
  idle(31, [&] { out = runner_->snapshot(); });  // past the first back-off (5 minutes)
  tasks(6, 7);                                   // A's probe shows the login page: B takes both
  idle(61, [&] { phones.logged_in = true; });    // mended; past the doubled back-off
  tasks(8, 9);                                   // the probe shows the app: A is back, first
  runner_ = make_runner();
  run_loop(*runner_, 31 + 61 + 1);

  // No task was a probe: A's next task after its three failures came once it was back.
  EXPECT_EQ(phones_of(requests),
            (std::vector<std::string>{"A", "A", "A", "B", "B", "B", "B", "A", "A"}));
  // Each probe started the app as a task does and read its first page; tasks here touch no
  // phone, so these are the probes' commands alone.
  std::vector<std::string> login_page = {
      "input keyevent WAKEUP",
      "input keyevent 82",
      "wm size",
      "input swipe 540 2160 540 480 300",
      "am force-stop com.shizhuang.duapp",
      "monkey -p com.shizhuang.duapp -c android.intent.category.LAUNCHER 1",
      "dump popup_check_01.xml"};  // the login page is no popup
  std::vector<std::string> home(login_page.begin(), login_page.end() - 1);
  for (int i = 1; i <= DEWU_HOME_WAIT_ATTEMPTS; ++i)
    login_page.push_back("dump " + numbered_dump_name("home", i));
  home.insert(home.end(), {"dump popup_check_01.xml", "input tap 935 695",
                           "dump popup_check_02.xml", "input tap 540 1700",
                           "dump popup_check_03.xml", "input tap 540 1600", "dump home_01.xml"});
  EXPECT_EQ(phones.before("A"), login_page);
  EXPECT_EQ(phones.after("A"), home);
  EXPECT_TRUE(phones.before("B").empty());
  EXPECT_TRUE(phones.after("B").empty());
  ASSERT_TRUE(out);
  ASSERT_EQ(out->devices.size(), 2u);
  EXPECT_EQ(out->devices[0].state, "idle");  // the row's state keeps its values
  EXPECT_TRUE(out->devices[0].service.out_of_service);
  EXPECT_EQ(out->devices[0].service.reason, "logged_out");
  EXPECT_FALSE(out->devices[1].service.out_of_service);
  const auto snap = runner_->snapshot();
  EXPECT_FALSE(snap.devices[0].service.out_of_service);
  // Every change of A's service is shown, besides its tasks.
  std::vector<std::string> changes;
  for (const auto& e : snap.events) {
    const bool task_event = e.message.rfind("领到任务", 0) == 0 ||
                            e.message.rfind("采集失败", 0) == 0 ||
                            e.message.rfind("采集完成", 0) == 0;
    if (e.serial == "A" && !task_event) changes.insert(changes.begin(), e.level + " " + e.message);
  }
  EXPECT_EQ(changes, (std::vector<std::string>{
                         "err 停止派任务：连续 3 个任务失败（得物未登录），5 分钟后再检查",
                         "info 检查通过，打开得物看是否已登录（不领任务）",
                         "err 仍然停用：得物仍未登录（打开得物看到登录页），10 分钟后再检查",
                         "info 检查通过，打开得物看是否已登录（不领任务）", "info 得物已打开首页",
                         "ok 恢复派任务"}));
  // The probe's screens are kept in the data directory until its next probe.
  EXPECT_TRUE(std::filesystem::exists(data.path() / "probes" / "A" / "home_01.xml"));
  // A's checks were read when it appeared and at its two probes, never in between.
  EXPECT_EQ(checks_read["A"], 3);
  // Polls by answer: nine tasks, the idle polls and the last empty one.
  EXPECT_EQ(snap.counters.task_polls_task, 9u);
  EXPECT_EQ(snap.counters.task_polls_none, 31u + 61u + 1u);
  EXPECT_EQ(snap.counters.task_polls_error, 0u);
}

TEST_F(RunnerFixture, ABlockingCheckKeepsAPhoneFromTasksUntilItPasses) {
  cloud.devices = {phone("A"), phone("B")};
  bool app_missing = true;
  phone_checks = [&](const std::string& serial) {
    if (serial == "A" && app_missing)
      return std::vector<CheckResult>{check_failure("app", "没有安装得物", "安装得物")};
    return std::vector<CheckResult>{check_ok("app", "7.0")};
  };
  scrape = scraped(100);
  cloud.tasks = {gives(task("r1"))};
  for (int i = 0; i < 31; ++i)
    cloud.tasks.push_back(nothing(i == 0 ? [&] { app_missing = false; } : std::function<void()>{}));
  cloud.tasks.push_back(gives(task("r2")));
  runner_ = make_runner();
  run_loop(*runner_, 32);
  EXPECT_EQ(phones_of(requests), (std::vector<std::string>{"B", "A"}));
  // Read when each phone appeared, then at A's probe (and B's ten minutes are not up yet).
  EXPECT_EQ(checks_read["A"], 2);
  EXPECT_EQ(checks_read["B"], 1);
}

// The measured case: a healthy phone's first getprop answers past its 5 s. The phone is not
// taken out as "app not installed": it takes its tasks, and its checks are read again a minute
// later, answered in full.
TEST_F(RunnerFixture, AHealthyPhoneWhoseCheckCommandStallsKeepsTakingTasks) {
  testing::TempDir dir;
  nlohmann::json scenario = testing::dewu_scenario();
  scenario["faults"] = {{{"match", "getprop"}, {"effect", "hang"}, {"times", 1}}};
  std::ofstream(dir.path() / "scenario.json") << scenario.dump();
  sim::InProcessAdb phones(sim::load_scenario(dir.path() / "scenario.json"), {"A"}, false, &clock);
  cloud.devices = {phone("A")};
  phone_checks = [&](const std::string& serial) {
    return check_phone(phones, "adb", serial, "com.android.adbkeyboard/.AdbIME",
                       {DISPLAY_BUNDLED_SIZE});
  };
  scrape = [&](const ScrapeRequest& request, Clock& c) {
    // A flow's warning for the operator is an event on the phone's row.
    if (request.entry_value == "r2") request.on_warning("搜索结果的标题都不含搜索词");
    return scraped(100, 70)(request, c);
  };
  for (const char* id : {"r1", "r2", "r3"}) {
    Json t = task(id);
    t["entry_value"] = id;
    cloud.tasks.push_back(gives(t));
  }
  runner_ = make_runner();
  run_loop(*runner_, 1);

  EXPECT_EQ(phones_of(requests), (std::vector<std::string>{"A", "A", "A"}));
  EXPECT_EQ(cloud.posts.size(), 3u);
  // Read when it appeared (unanswered), then once the minute had passed.
  EXPECT_EQ(checks_read["A"], 2);
  const auto snap = runner_->snapshot();
  ASSERT_EQ(snap.devices.size(), 1u);
  const PhoneServiceView& service = snap.devices[0].service;
  EXPECT_FALSE(service.out_of_service);
  EXPECT_EQ(service.unanswered, "");
  EXPECT_TRUE(service.stale.empty());
  EXPECT_TRUE(std::any_of(service.checks.begin(), service.checks.end(),
                          [](const CheckResult& c) { return c.id == CHECK_APP; }));
  std::vector<std::string> notes;
  for (const auto& e : snap.events) {
    if (e.serial == "A" && (e.level == "warn" || e.level == "err"))
      notes.insert(notes.begin(), e.level + " " + e.message);
  }
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "warn 检查没有应答（「getprop ro.build.version.release」5 秒内没有应答），"
                       "照常派任务，1 分钟后再读",
                       "warn 搜索结果的标题都不含搜索词"}));
}

TEST(RunnerHelpersTest, PriceSuffix) {
  const std::pair<Json, std::string> cases[] = {
      {Json{{"lowest_price", 30900}}, " ¥309"},   {Json{{"lowest_price", 12345}}, " ¥123.45"},
      {Json{{"lowest_price", 12340}}, " ¥123.4"}, {Json{{"lowest_price", 5}}, " ¥0.05"},
      {Json{{"lowest_price", 0}}, " ¥0"},         {Json{{"lowest_price", 100000}}, " ¥1000"},
      {Json{{"lowest_price", nullptr}}, ""},      {Json{{"lowest_price", 12.5}}, ""},
      {Json{{"lowest_price", "309"}}, ""},        {Json::object(), ""},
  };
  for (const auto& [snapshot, suffix] : cases) {
    SCOPED_TRACE(snapshot.dump());
    EXPECT_EQ(detail::price_suffix(snapshot), suffix);
  }
}

TEST(RunnerHelpersTest, DisplayTitle) {
  EXPECT_EQ(detail::display_title(Json{{"title", "T"}, {"entry_value", "V"}}), "T");
  EXPECT_EQ(detail::display_title(Json{{"title", ""}, {"entry_value", "V"}}), "V");
  EXPECT_EQ(detail::display_title(Json{{"entry_value", "V"}}), "V");
  EXPECT_EQ(detail::display_title(Json{{"title", nullptr}, {"entry_value", ""}}), "商品");
}

}  // namespace
}  // namespace vtq
