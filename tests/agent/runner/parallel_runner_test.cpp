// Parallel collection: every usable phone runs its own task cycle while the presence loop keeps
// its heartbeat spacing. The loop's idle waits pass virtual time; the workers' waits are short
// real waits, so the heartbeat times depend on the loop alone and can be asserted exactly.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/runner/runner.h"
#include "in_process_adb.h"
#include "scenario.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace vtq {
namespace {

using namespace std::chrono_literals;

DeviceRecord online(std::string serial) {
  return {std::move(serial), "online", "Pixel 7", false};
}

Json task(const std::string& run_id) {
  return Json{{"run_id", run_id},
              {"entry_type", "deeplink"},
              {"entry_value", "1"},
              {"title", "T-" + run_id}};
}

// The cloud as several threads see it at once: every member under one lock.
struct SharedCloud {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<DeviceRecord> devices;  // what the next listing returns
  std::deque<Json> tasks;
  std::vector<double> heartbeat_at;  // virtual seconds since the start
  struct Post {
    std::string kind, run_id;
    Json payload;
    std::string key;  // the Idempotency-Key
  };
  std::vector<Post> posts;
  bool reject_posts = false;
  // Postings get no answer until `released`, then fail as a time-out would.
  bool hang_posts = false;
  bool released = false;
  int clients_made = 0, clients_closed = 0;
  // The poll interval heartbeats answer; the node's default when absent.
  std::optional<double> poll_seconds;
  // The checks a phone answers (after adb_state); all well when empty.
  std::function<std::vector<CheckResult>(const std::string& serial)> phone_checks;
};

class SharedClient : public CloudLink {
 public:
  SharedClient(SharedCloud& cloud, testing::FakeClock& clock,
               std::chrono::steady_clock::time_point t0)
      : cloud_(cloud), clock_(clock), t0_(t0) {}
  std::optional<Json> heartbeat(const Json&) override {
    const double at = std::chrono::duration<double>(clock_.now() - t0_).count();
    std::lock_guard lock(cloud_.mutex);
    cloud_.heartbeat_at.push_back(at);
    cloud_.changed.notify_all();
    Json answer{{"ok", true}};
    if (cloud_.poll_seconds) answer["poll_interval_seconds"] = *cloud_.poll_seconds;
    return answer;
  }
  std::optional<Json> next_task() override {
    std::lock_guard lock(cloud_.mutex);
    if (cloud_.tasks.empty()) return std::nullopt;
    Json next = cloud_.tasks.front();
    cloud_.tasks.pop_front();
    return next;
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
  void close() override {
    std::lock_guard lock(cloud_.mutex);
    ++cloud_.clients_closed;
  }

 private:
  void post(const std::string& kind, const std::string& run_id, const Json& payload,
            const std::string& key) {
    std::unique_lock lock(cloud_.mutex);
    if (cloud_.reject_posts) throw AgentRejected("令牌无效", 401);
    if (cloud_.hang_posts) {
      cloud_.changed.wait_for(lock, 10s, [this] { return cloud_.released; });
      throw ServerError("无法连接云端（timeout）");
    }
    cloud_.posts.push_back({kind, run_id, payload, key});
    cloud_.changed.notify_all();
  }
  SharedCloud& cloud_;
  testing::FakeClock& clock_;
  std::chrono::steady_clock::time_point t0_;
};

class ParallelRunner : public ::testing::Test {
 protected:
  std::unique_ptr<Runner> make_runner() {
    RunnerOptions options;
    options.server = "http://127.0.0.1:9/api";
    options.token = "secret-token-value";
    options.adb_path = "adb";
    options.agent_version = "0.1.1";
    options.output_root = data.path();
    options.parallel = true;
    options.screen_sizes = screen_sizes;
    RunnerSeams seams;
    seams.clock = &clock;
    if (phones) {
      // The node reads the simulated phones' displays and checks itself.
      seams.processes = phones;
    } else {
      // The listed phones are fakes with nothing to ask; their screens fit.
      seams.read_display = [](const std::string&, const std::string&) {
        return PhoneDisplay{DISPLAY_BUNDLED_SIZE, DISPLAY_BUNDLED_DENSITY, 1.0};
      };
      seams.phone_checks = [this](const std::string& serial) {
        std::lock_guard lock(cloud.mutex);
        return cloud.phone_checks ? cloud.phone_checks(serial) : std::vector<CheckResult>{};
      };
    }
    seams.list_devices = [this](const std::string&) {
      loop_thread = std::this_thread::get_id();
      std::lock_guard lock(cloud.mutex);
      return cloud.devices;
    };
    seams.make_client = [this](const std::string&, const std::string&, bool) {
      std::lock_guard lock(cloud.mutex);
      ++cloud.clients_made;
      return std::make_unique<SharedClient>(cloud, clock, t0);
    };
    seams.scrape = [this](const ScrapeRequest& request, Clock&) { return scrape(request); };
    seams.app_probe = [this](const std::string& serial) {
      if (!app_probe) {
        ADD_FAILURE() << "the app looked at on " << serial;
        return AppProbeResult{};
      }
      return app_probe(serial);
    };
    seams.idle_wait = [this](StopEvent& stop, Clock::Seconds timeout) {
      // The presence loop (the thread that lists the phones) passes virtual time; a worker
      // waiting for a task only yields.
      const bool on_loop = std::this_thread::get_id() == loop_thread;
      {
        std::lock_guard lock(mutex);
        (on_loop ? loop_waits : worker_waits).push_back(timeout.count());
        changed.notify_all();
      }
      if (on_loop && loop_passes_time) clock.advance(timeout);
      return stop.wait(std::chrono::duration_cast<Clock::Seconds>(1ms)) || stop.is_set();
    };
    seams.posting_wait = [](StopEvent& stop, Clock::Seconds) {
      return stop.wait(std::chrono::duration_cast<Clock::Seconds>(1ms)) || stop.is_set();
    };
    return std::make_unique<Runner>(std::move(options), std::move(seams));
  }

  // A scrape that records which phone ran which task, and waits for `gate` first.
  ProductSnapshot scrape(const ScrapeRequest& request) {
    const std::string run_id = request.output_dir.filename().string();
    {
      std::unique_lock lock(mutex);
      ran_on[run_id] = request.device_id.value_or("");
      ++running;
      peak_running = std::max(peak_running, running);
      changed.notify_all();
    }
    if (gate) gate(run_id);
    {
      std::lock_guard lock(mutex);
      --running;
    }
    if (fail_on && request.device_id == fail_on) throw std::runtime_error(fail_with);
    {
      std::lock_guard lock(mutex);
      scraped_at.push_back(std::chrono::duration<double>(clock.now() - t0).count());
      changed.notify_all();
    }
    ProductSnapshot snapshot;
    snapshot.title = "Dior 999";
    snapshot.price = 30900;
    return snapshot;
  }

  // Blocks until `ready` holds for the cloud, at most five seconds of real time.
  bool wait_cloud(const std::function<bool()>& ready) {
    std::unique_lock lock(cloud.mutex);
    return cloud.changed.wait_for(lock, 5s, ready);
  }
  // Blocks until `n` scrapes have been running at once (a barrier for the first n).
  bool wait_running(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return peak_running >= n; });
  }

  testing::TempDir data;
  testing::FakeClock clock;
  std::chrono::steady_clock::time_point t0 = clock.now();
  SharedCloud cloud;
  std::atomic<std::thread::id> loop_thread{};
  std::function<void(const std::string& run_id)> gate;
  std::optional<std::string> fail_on;
  std::string fail_with = "设备已断开";  // the phone is unreachable
  // A look at the app of a phone out for a cause only the app shows; none is expected when empty.
  std::function<AppProbeResult(const std::string& serial)> app_probe;
  std::atomic<bool> loop_passes_time{true};
  // The node's --screen-sizes.
  std::vector<ScreenSize> screen_sizes{DISPLAY_BUNDLED_SIZE};
  // Simulated phones the node reads its displays and checks from; fakes with nothing to ask
  // when null.
  ProcessRunner* phones = nullptr;

  std::mutex mutex;  // guards ran_on, running, peak_running, scraped_at and the waits
  std::condition_variable changed;
  std::map<std::string, std::string> ran_on;  // run_id -> phone
  std::vector<double> scraped_at;             // virtual seconds since the start, per scrape
  int running = 0;
  int peak_running = 0;
  std::vector<double> loop_waits, worker_waits;  // idle waits asked for, in seconds
};

TEST_F(ParallelRunner, ThreePhonesCollectAtOnceWhileHeartbeatsKeepTheirSpacing) {
  // A phone in recovery, shown on this machine only, gets no worker.
  DeviceRecord recovery{"L", "recovery", std::nullopt, false};
  recovery.local_only = true;
  cloud.devices = {online("A"), recovery, online("B"), online("C")};
  for (int i = 1; i <= 6; ++i) cloud.tasks.push_back(task("r" + std::to_string(i)));
  // The first three tasks wait until all three phones are busy and the loop has sent two more
  // heartbeats, so collection is simultaneous and heartbeats go on during it.
  std::unique_ptr<Runner> runner;
  std::optional<RunnerSnapshot> busy;
  gate = [&](const std::string& run_id) {
    if (run_id > "r3") return;
    ASSERT_TRUE(wait_running(3));
    {
      // The first through the barrier sees all three phones at work.
      std::lock_guard lock(mutex);
      if (!busy) busy = runner->snapshot();
    }
    std::size_t beats;
    {
      std::lock_guard lock(cloud.mutex);
      beats = cloud.heartbeat_at.size();
    }
    ASSERT_TRUE(wait_cloud([&] { return cloud.heartbeat_at.size() >= beats + 2; }));
  };
  runner = make_runner();
  runner->start();
  ASSERT_TRUE(wait_cloud([&] { return cloud.posts.size() == 6; }));
  EXPECT_EQ(runner->stop(5), 0);
  EXPECT_FALSE(runner->is_running());

  // All three phones were busy at once, with rows of their own and the headline.
  EXPECT_EQ(peak_running, 3);
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(busy->headline, "正在采集");
  std::map<std::string, std::string> busy_rows;
  for (const auto& row : busy->devices)
    if (row.state == "busy") busy_rows[row.serial] = row.detail;
  ASSERT_EQ(busy_rows.size(), 3u);
  for (const auto& [serial, title] : busy_rows) EXPECT_EQ(ran_on[title.substr(2)], serial) << title;

  // Every outcome came from the phone that ran it, and each phone ran at least one.
  std::set<std::string> phones;
  for (const auto& post : cloud.posts) {
    EXPECT_EQ(post.kind, "result");
    EXPECT_EQ(post.payload["device_serial"], ran_on[post.run_id]) << post.run_id;
    phones.insert(post.payload["device_serial"].get<std::string>());
  }
  EXPECT_EQ(phones, (std::set<std::string>{"A", "B", "C"}));

  // Heartbeats stayed 30 s apart, tasks or not.
  ASSERT_GE(cloud.heartbeat_at.size(), 3u);
  for (std::size_t i = 0; i < cloud.heartbeat_at.size(); ++i)
    EXPECT_EQ(cloud.heartbeat_at[i], 30.0 * static_cast<double>(i));

  const RunnerSnapshot after = runner->snapshot();
  EXPECT_EQ(after.completed_today, 6);
  EXPECT_EQ(after.headline, "已停止");
  for (const auto& row : after.devices)
    EXPECT_EQ(row.state, row.serial == "L" ? "offline" : "idle") << row.serial;
  int taken = 0;
  for (const auto& event : after.events) {
    if (!event.message.starts_with("领到任务")) continue;
    ++taken;
    EXPECT_FALSE(event.serial.empty()) << event.message;
  }
  EXPECT_EQ(taken, 6);
  // One session for the loop and one per worker, all closed.
  EXPECT_EQ(cloud.clients_made, 4);
  EXPECT_EQ(cloud.clients_closed, 4);
}

// A long poll interval spaces each worker's asking for tasks, never the presence: the loop,
// which asks for none, heartbeats and lists the phones every 30 s.
TEST_F(ParallelRunner, HeartbeatsGoOutEvery30sWhileWorkersPollAtTheIntervalOf300s) {
  cloud.devices = {online("A"), online("B")};
  cloud.poll_seconds = 300;
  auto runner = make_runner();
  runner->start();
  ASSERT_TRUE(wait_cloud([&] { return cloud.heartbeat_at.size() >= 12; }));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return worker_waits.size() >= 4; }));
  }
  EXPECT_EQ(runner->stop(5), 0);

  for (std::size_t i = 0; i < cloud.heartbeat_at.size(); ++i)
    EXPECT_EQ(cloud.heartbeat_at[i], 30.0 * static_cast<double>(i));
  std::lock_guard lock(mutex);
  // Every wait came after the first answer, so every one knew the interval.
  for (double wait : loop_waits) EXPECT_EQ(wait, 30.0);
  for (double wait : worker_waits) EXPECT_EQ(wait, 300.0);
}

// The node's own checks, read by a phone's worker: a screen size the node was given passes the
// display check, as it passes the phone's fitness, and the phone collects.
TEST_F(ParallelRunner, TheDisplayCheckAcceptsEverySizeTheNodeWasGiven) {
  sim::Scenario scenario = sim::load_scenario(std::filesystem::path(VTQ_TEST_DATA_DIR) / "dewu");
  scenario.phones["A"].physical_size = "1440x3200";
  sim::InProcessAdb simulated(scenario, {"A", "B"});
  phones = &simulated;
  screen_sizes = {{1080, 2400}, {1440, 3200}};
  cloud.devices = {online("A"), online("B")};
  cloud.tasks = {task("r1"), task("r2")};
  // Each phone takes one task, after its checks have been read.
  gate = [&](const std::string&) { ASSERT_TRUE(wait_running(2)); };
  auto runner = make_runner();
  runner->start();
  ASSERT_TRUE(wait_cloud([&] { return cloud.posts.size() == 2; }));
  const RunnerSnapshot snap = runner->snapshot();
  EXPECT_EQ(runner->stop(5), 0);

  std::map<std::string, std::string> display;
  ASSERT_EQ(snap.devices.size(), 2u);
  for (const auto& row : snap.devices) {
    EXPECT_TRUE(row.unfit_kind.empty()) << row.serial;
    for (const auto& check : row.service.checks) {
      if (check.id != "display") continue;
      EXPECT_EQ(check.status, CheckStatus::kOk) << row.serial << " " << check.detail;
      display[row.serial] = check.detail;
    }
  }
  EXPECT_EQ(display, (std::map<std::string, std::string>{{"A", "1440x3200，密度 440"},
                                                         {"B", "1080x2400，密度 440"}}));
  std::set<std::string> collected;
  for (const auto& post : cloud.posts) {
    EXPECT_EQ(post.kind, "result");
    collected.insert(post.payload["device_serial"].get<std::string>());
  }
  EXPECT_EQ(collected, (std::set<std::string>{"A", "B"}));
}

TEST_F(ParallelRunner, StopDuringTasksReportsEveryRunningTask) {
  cloud.devices = {online("A"), online("B"), online("C")};
  for (int i = 1; i <= 5; ++i) cloud.tasks.push_back(task("r" + std::to_string(i)));
  std::unique_ptr<Runner> runner;
  gate = [&](const std::string&) {
    ASSERT_TRUE(wait_running(3));
    runner->stop(0);  // as a signal would, while every phone is busy
  };
  runner = make_runner();
  runner->start();
  EXPECT_EQ(runner->wait(), 0);
  std::lock_guard lock(cloud.mutex);
  EXPECT_EQ(cloud.posts.size(), 3u);  // every running task was reported
  EXPECT_EQ(cloud.tasks.size(), 2u);  // and no new task was taken
  EXPECT_EQ(runner->snapshot().headline, "已停止");
}

TEST_F(ParallelRunner, RejectionEndsTheNodeOnceRunningTasksHaveFinishedAndKeepsTheirOutcomes) {
  cloud.devices = {online("A"), online("B")};
  cloud.tasks = {task("r1"), task("r2")};
  cloud.reject_posts = true;
  gate = [&](const std::string&) { ASSERT_TRUE(wait_running(2)); };
  auto runner = make_runner();
  runner->start();
  EXPECT_EQ(runner->wait(), 2);
  EXPECT_EQ(runner->snapshot().headline, "令牌无效或已吊销");
  EXPECT_EQ(runner->outcomes_pending(), 2u);
  for (const char* run_id : {"r1", "r2"}) {
    int stored = 0;
    for (const auto& entry : std::filesystem::directory_iterator(data.path() / "runs" / run_id))
      stored += entry.path().filename().string().ends_with(".pending.json");
    EXPECT_EQ(stored, 1) << run_id;
  }
}

TEST_F(ParallelRunner, PhonesJoinAtTheNextHeartbeatAndALeavingPhoneReportsItsTask) {
  cloud.devices = {online("A")};
  cloud.tasks = {task("r1")};
  fail_on = "A";
  // A is unplugged while it collects: the loop lists only B from then on.
  gate = [&](const std::string& run_id) {
    if (run_id != "r1") return;
    std::size_t beats;
    {
      std::lock_guard lock(cloud.mutex);
      cloud.devices = {online("B")};
      cloud.tasks.push_back(task("r2"));
      beats = cloud.heartbeat_at.size();
    }
    // A whole listing after the change (one may have been under way): A is gone and B has
    // its worker.
    ASSERT_TRUE(wait_cloud([&] { return cloud.heartbeat_at.size() >= beats + 2; }));
  };
  auto runner = make_runner();
  runner->start();
  ASSERT_TRUE(wait_cloud([&] { return cloud.posts.size() == 2; }));
  runner->stop(5);
  std::map<std::string, std::string> by_run;
  for (const auto& post : cloud.posts)
    by_run[post.run_id] = post.kind + ":" + post.payload["device_serial"].get<std::string>();
  EXPECT_EQ(by_run, (std::map<std::string, std::string>{{"r1", "failure:A"}, {"r2", "result:B"}}));
  const auto rows = runner->snapshot().devices;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].serial, "B");
}

// One phone that fails fast for a cause on it and one healthy, slower phone: after three
// failures the broken phone takes no further task, however quickly it would ask for one.
TEST_F(ParallelRunner, APhoneFailingForItsOwnCauseStopsTakingTasks) {
  cloud.devices = {online("A"), online("B")};
  for (int i = 1; i <= 12; ++i) cloud.tasks.push_back(task("r" + std::to_string(i)));
  fail_on = "A";             // "设备已断开": the phone is unreachable
  loop_passes_time = false;  // its probe never comes due here
  gate = [&](const std::string& run_id) {
    std::unique_lock lock(mutex);
    if (ran_on[run_id] == "B") changed.wait_for(lock, 2ms, [] { return false; });
  };
  auto runner = make_runner();
  runner->start();
  ASSERT_TRUE(wait_cloud([&] { return cloud.posts.size() == 12; }));
  const auto snap = runner->snapshot();
  EXPECT_EQ(runner->stop(5), 0);
  std::map<std::string, int> by_phone;
  for (const auto& post : cloud.posts)
    ++by_phone[post.kind + ":" + post.payload["device_serial"].get<std::string>()];
  EXPECT_EQ(by_phone, (std::map<std::string, int>{{"failure:A", 3}, {"result:B", 9}}));
  ASSERT_EQ(snap.devices.size(), 2u);
  EXPECT_TRUE(snap.devices[0].service.out_of_service);
  EXPECT_EQ(snap.devices[0].service.reason, "unreachable");
  EXPECT_FALSE(snap.devices[1].service.out_of_service);
}

// A logged-out phone is looked at by its own worker, between its tasks and without one: still
// logged out at its first probe, back once its app is up at the second.
TEST_F(ParallelRunner, ALoggedOutPhoneHasItsAppLookedAtByItsWorkerWithoutATask) {
  cloud.devices = {online("A")};
  cloud.tasks = {task("r1"), task("r2"), task("r3")};
  fail_on = "A";
  fail_with = "采集失败（重试 3 次）：得物要求登录，请在设备上重新登录采集账号";
  struct Look {
    bool on_the_loop;
    int tasks_running;
    std::size_t tasks_left;
  };
  std::vector<Look> looks;  // under `mutex`
  app_probe = [&](const std::string&) {
    const bool on_loop = std::this_thread::get_id() == loop_thread.load();
    std::size_t left;
    {
      std::lock_guard lock(cloud.mutex);
      left = cloud.tasks.size();
    }
    std::lock_guard lock(mutex);
    looks.push_back({on_loop, running, left});
    if (looks.size() == 1) {
      // A task comes while it is still out: it waits for the phone to be back.
      std::lock_guard cloud_lock(cloud.mutex);
      cloud.tasks.push_back(task("r4"));
      return AppProbeResult{AppProbeVerdict::kLoggedOut, "得物要求登录"};
    }
    fail_on.reset();
    return AppProbeResult{AppProbeVerdict::kReady, ""};
  };
  auto runner = make_runner();
  runner->start();
  ASSERT_TRUE(wait_cloud([&] { return cloud.posts.size() == 4; }));
  const auto snap = runner->snapshot();
  EXPECT_EQ(runner->stop(5), 0);
  std::vector<std::string> posts;
  for (const auto& post : cloud.posts) posts.push_back(post.kind + ":" + post.run_id);
  EXPECT_EQ(posts,
            (std::vector<std::string>{"failure:r1", "failure:r2", "failure:r3", "result:r4"}));
  std::lock_guard lock(mutex);
  ASSERT_EQ(looks.size(), 2u);
  for (const auto& look : looks) {
    EXPECT_FALSE(look.on_the_loop);
    EXPECT_EQ(look.tasks_running, 0);
  }
  EXPECT_EQ(looks[1].tasks_left, 1u);  // r4 was not taken as the probe
  ASSERT_EQ(snap.devices.size(), 1u);
  EXPECT_FALSE(snap.devices[0].service.out_of_service);
}

// Stored outcomes: one pending record per run, as an earlier run of the node left them.
void store_pending(const std::filesystem::path& data, int count) {
  for (int i = 0; i < count; ++i) {
    const std::string run_id = "old-" + std::to_string(i);
    const auto dir = data / "runs" / run_id;
    std::filesystem::create_directories(dir);
    char name[96];
    std::snprintf(name, sizeof name, "outcome-%020d-%06d-%032d.pending.json", i + 1, 0, i);
    Json record = {{"id", std::string(name + 37, 32)},
                   {"run_id", run_id},
                   {"kind", "failure"},
                   {"payload", {{"error", "x"}, {"device_serial", "A"}}},
                   {"message", "采集失败 · x"}};
    std::ofstream(dir / name) << record.dump();
  }
}

std::size_t pending_on_disk(const std::filesystem::path& data) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data))
    count += entry.path().filename().string().ends_with(".pending.json");
  return count;
}

// A thousand waiting outcomes and a cloud that never answers a posting: heartbeats keep their
// spacing, the phones take tasks at once, a stop ends promptly, and nothing is lost.
TEST_F(ParallelRunner, WaitingOutcomesNeverHoldHeartbeatsPhonesOrTheStop) {
  store_pending(data.path(), 1000);
  cloud.devices = {online("A"), online("B")};
  cloud.tasks = {task("r1"), task("r2")};
  cloud.hang_posts = true;
  auto runner = make_runner();
  runner->start();
  ASSERT_TRUE(wait_cloud([&] { return cloud.heartbeat_at.size() >= 4; }));
  {
    // Both phones took their task while every posting still hung.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return scraped_at.size() == 2; }));
  }
  {
    std::lock_guard lock(cloud.mutex);
    for (std::size_t i = 0; i < cloud.heartbeat_at.size(); ++i)
      EXPECT_EQ(cloud.heartbeat_at[i], 30.0 * static_cast<double>(i));
    cloud.released = true;  // the requests in flight end, as a stop ends them
    cloud.changed.notify_all();
  }
  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_EQ(runner->stop(5), 0);
  EXPECT_FALSE(runner->is_running());
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2s);
  EXPECT_TRUE(cloud.posts.empty());
  EXPECT_EQ(runner->outcomes_pending(), 1002u);
  EXPECT_EQ(pending_on_disk(data.path()), 1002u);
}

// Two tasks of one run_id at once: the second waits for the first, so each reads only its own
// screens, and both outcomes are kept apart.
TEST_F(ParallelRunner, TwoTasksOfOneRunNeverRunAtOnce) {
  cloud.devices = {online("A"), online("B")};
  cloud.tasks = {task("same"), task("same")};
  std::unique_ptr<Runner> runner;
  const auto waiting_seen = [&] {
    for (const auto& event : runner->snapshot().events)
      if (event.message.starts_with("同一任务正在另一台手机上运行")) return true;
    return false;
  };
  std::atomic<bool> first{true};
  // The first run holds on until the second phone has taken the same run and waits for it.
  gate = [&](const std::string&) {
    if (!first.exchange(false)) return;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!waiting_seen() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
  };
  runner = make_runner();
  runner->start();
  ASSERT_TRUE(wait_cloud([&] { return cloud.posts.size() == 2; }));
  EXPECT_EQ(runner->stop(5), 0);
  EXPECT_EQ(peak_running, 1);
  ASSERT_EQ(cloud.posts.size(), 2u);
  EXPECT_NE(cloud.posts[0].key, cloud.posts[1].key);
  EXPECT_NE(cloud.posts[0].payload["device_serial"], cloud.posts[1].payload["device_serial"]);
  EXPECT_TRUE(waiting_seen());
}

}  // namespace
}  // namespace vtq
