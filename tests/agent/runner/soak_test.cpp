// A short soak of the node in parallel mode: a few hundred deeplink tasks on three in-process
// simulated phones, against a cloud that now and then answers 503 to a posting or a heartbeat
// and hands out a task that is garbage. Every scripted pause passes at once on virtual time,
// and the run spans some five days of it.
// Every screenshot is about 1 MB and the data directory has a small budget, so the run folders
// of delivered tasks are pruned as the run goes. At the end every task has been delivered
// exactly once, nothing is left waiting, the data directory is within its budget, and the
// process holds no more memory, descriptors or threads than it did early in the run.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/platform/file_identity.h"
#include "agent/runner/runner.h"
#include "agent/scrape/scrape_driver.h"
#include "in_process_adb.h"
#include "scenario.h"
#include "support/fake_clock.h"
#include "support/stdout_to_file.h"
#include "support/temp_dir.h"

namespace vtq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers make every task many times slower, and their allocators hold on to freed
// memory for a while (AddressSanitizer's quarantine), so resident memory tells nothing there.
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
constexpr int TASKS = SANITIZED ? 90 : 300;
// The early reading is taken once this many tasks have been delivered.
constexpr int EARLY_TASKS = TASKS / 10;
const std::vector<std::string> SERIALS = {"SIM001", "SIM002", "SIM003"};
const std::string ENTRY_VALUE = "1009523";  // the scenario's product
// Every n-th posting and every n-th heartbeat is answered 503; every n-th request for a task
// gets garbage (alternately a JSON array and a body that is not JSON).
constexpr int POST_FAILS_EVERY = 7;
constexpr int HEARTBEAT_FAILS_EVERY = 4;
constexpr int GARBAGE_EVERY = 23;
// The screenshot of every screen, and the data directory's budget: some twenty runs.
constexpr std::uint64_t SCREENSHOT_BYTES = 1 << 20;
constexpr std::uint64_t DATA_BUDGET = 24 << 20;
// Each wait of the presence loop passes this many times its length of virtual time.
constexpr double LOOP_WAIT_SCALE = 30;
// How long, in real time, the run may take before the test gives up waiting.
constexpr auto RUN_LIMIT = 120s;

// The cloud as every session sees it.
struct SoakCloud {
  std::mutex mutex;  // guards every member below
  std::condition_variable changed;
  std::deque<Json> tasks;
  int task_requests = 0;
  int garbage_answers = 0;
  int heartbeats = 0;
  int heartbeat_failures = 0;
  int postings = 0;
  struct Delivery {
    std::string run_id;
    std::string serial;
    bool full_product = false;  // the scenario's three capacities, the lowest at ¥649
    int times = 0;              // postings the cloud took under this key
  };
  std::map<std::string, Delivery> delivered;                 // by Idempotency-Key
  std::map<std::string, int> deliveries_by_run;              // run_id -> postings taken
  std::vector<std::pair<std::string, std::string>> refused;  // (key, run_id) answered 503
  std::vector<std::string> failures;                         // "run_id: error"
};

class SoakLink : public CloudLink {
 public:
  explicit SoakLink(SoakCloud& cloud) : cloud_(cloud) {}
  void close() override {}
  std::optional<Json> heartbeat(const Json&) override {
    std::lock_guard lock(cloud_.mutex);
    if (++cloud_.heartbeats % HEARTBEAT_FAILS_EVERY == 0) {
      ++cloud_.heartbeat_failures;
      throw ServerError("服务器暂时不可用", 503);
    }
    return Json{{"ok", true}};
  }
  std::optional<Json> next_task() override {
    std::lock_guard lock(cloud_.mutex);
    if (cloud_.tasks.empty()) return std::nullopt;
    if (++cloud_.task_requests % GARBAGE_EVERY == 0) {
      if (++cloud_.garbage_answers % 2 == 0) throw ResponseFormatError("答复不是 JSON");
      return Json::array({"run_id", cloud_.tasks.front()["run_id"]});
    }
    Json next = std::move(cloud_.tasks.front());
    cloud_.tasks.pop_front();
    return next;
  }
  void push_result(const std::string& run_id, const Json& payload,
                   const std::string& key) override {
    std::lock_guard lock(cloud_.mutex);
    if (++cloud_.postings % POST_FAILS_EVERY == 0) {
      cloud_.refused.emplace_back(key, run_id);
      throw ServerError("服务器暂时不可用", 503);
    }
    auto& delivery = cloud_.delivered[key];
    delivery.run_id = run_id;
    delivery.serial = payload.value("device_serial", "");
    // Only what is checked is kept, so that the cloud's own memory hardly grows.
    const Json snapshot = payload.value("snapshot", Json::object());
    delivery.full_product = snapshot.value("lowest_price", Json()) == 64900 &&
                            snapshot.value("skus", Json::array()).size() == 3;
    ++delivery.times;
    ++cloud_.deliveries_by_run[run_id];
    cloud_.changed.notify_all();
  }
  void push_failure(const std::string& run_id, const Json& payload, const std::string&) override {
    std::lock_guard lock(cloud_.mutex);
    cloud_.failures.push_back(run_id + ": " + payload.value("error", payload.dump()));
    cloud_.changed.notify_all();
  }
  void push_logs(const std::string&, const Json&) override {}

 private:
  SoakCloud& cloud_;
};

// What the process holds at one moment.
struct Usage {
  long rss_kb = 0;
  long threads = 0;
  long fds = 0;
};

Usage usage() {
  Usage now;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) now.rss_kb = std::strtol(line.c_str() + 6, nullptr, 10);
    if (line.starts_with("Threads:")) now.threads = std::strtol(line.c_str() + 8, nullptr, 10);
  }
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++now.fds;
  return now;
}

// What the simulator's command log holds on the heap: it keeps every command line twice (in
// order, and by phone), each a std::string in a vector plus its characters in an allocator chunk.
long command_log_kb(const sim::InProcessAdb& adb) {
  long bytes = 0;
  for (const auto& line : adb.commands()) {
    const auto chars = static_cast<long>(line.size()) + 1;
    const long chunk = chars <= 16 ? 0 : std::max(32L, (chars + 8 + 15) / 16 * 16);
    bytes += 2 * (static_cast<long>(sizeof(std::string)) + chunk);
  }
  return bytes / 1024;
}

std::string run_id_of(int k) {
  return "soak-" + std::to_string(k);
}

// Bytes of every file under `dirs`, a file with several names (the journal keeps a pulled
// screen as a hard link) counted once, as the data budget counts it. The runner may remove a
// file between the listing and the size (its write check comes and goes): such a file counts
// for nothing.
std::uint64_t tree_bytes(const std::vector<fs::path>& dirs) {
  std::uint64_t bytes = 0;
  std::set<FileIdentity> seen;
  for (const auto& dir : dirs) {
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      std::error_code gone;
      const std::uintmax_t size = entry.is_regular_file(gone) ? entry.file_size(gone) : 0;
      if (gone) continue;
      const auto identity = shared_file_identity(entry.path());
      if (identity && !seen.insert(*identity).second) continue;
      bytes += size;
    }
  }
  return bytes;
}

TEST(RunnerSoak, HundredsOfTasksWithFaultsAreEachDeliveredOnceWithoutGrowth) {
  const testing::TempDir data;
  const testing::TempDir screens;
  sim::Scenario scenario = sim::load_scenario(fs::path(VTQ_TEST_DATA_DIR) / "dewu");
  // A full-screen screenshot of a real phone: about 1 MB that does not compress.
  {
    std::string png(SCREENSHOT_BYTES, '\0');
    std::uint32_t x = 12345;
    for (char& c : png) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
    std::ofstream(screens.path() / "screen.png", std::ios::binary) << png;
  }
  for (auto& screen : scenario.screens) screen.screenshot = screens.path() / "screen.png";
  sim::InProcessAdb adb(scenario, SERIALS);
  // Virtual time without a record of every pause, which would grow with the run.
  testing::FakeClock clock{/*record_sleeps=*/false};
  SoakCloud cloud;
  for (int k = 1; k <= TASKS; ++k) {
    cloud.tasks.push_back(Json{{"run_id", run_id_of(k)},
                               {"entry_type", "deeplink"},
                               {"entry_value", ENTRY_VALUE},
                               {"title", "晨雾淡香水 " + std::to_string(k)}});
  }
  std::vector<DeviceRecord> devices;
  for (const auto& serial : SERIALS) devices.push_back({serial, "online", "M2012K11AC", false});

  RunnerOptions options;
  options.server = "http://127.0.0.1:9/api";  // never dialled: the sessions are in memory
  options.token = "soak-token";
  options.adb_path = "adb";
  options.output_root = data.path();
  options.ime = std::string(SCRAPE_DEFAULT_IME);
  options.agent_version = "0.1.1";
  options.parallel = true;
  // A small budget, and a file system with room to spare so that only the budget counts.
  options.data_limits = {DATA_BUDGET, std::nullopt};
  std::atomic<std::thread::id> loop_thread{};
  RunnerSeams seams;
  seams.clock = &clock;
  seams.list_devices = [&](const std::string&) {
    loop_thread = std::this_thread::get_id();  // only the presence loop lists the phones
    return devices;
  };
  seams.make_client = [&](const std::string&, const std::string&, bool) {
    return std::make_unique<SoakLink>(cloud);
  };
  seams.idle_wait = [&](StopEvent& stop, Clock::Seconds timeout) {
    // The loop's waits pass virtual time, so that heartbeats, back-offs and the budget's passes
    // come due and the run spans days; a worker waiting for a task only yields.
    if (std::this_thread::get_id() == loop_thread) clock.advance(timeout * LOOP_WAIT_SCALE);
    return stop.wait(std::chrono::duration_cast<Clock::Seconds>(1ms)) || stop.is_set();
  };
  seams.posting_wait = [](StopEvent& stop, Clock::Seconds) {
    return stop.wait(std::chrono::duration_cast<Clock::Seconds>(1ms)) || stop.is_set();
  };
  seams.processes = &adb;
  seams.disk_space = [](const fs::path&) { return DiskSpace{std::uint64_t{1} << 40, 1ull << 39}; };
  Runner runner(std::move(options), std::move(seams));
  const auto started = clock.now();

  // Readings of the process: before the start, once the first tenth of the tasks has been
  // delivered, once every task has been and nothing waits, and after the stop.
  Usage before_start, early, late, after_stop;
  long early_log_kb = 0, late_log_kb = 0;
  bool reached_early = false, delivered_all = false;
  std::size_t pending_at_end = 0;
  int exit_code = -1;
  {
    // Every check is made once standard output is back, so that failures show on it.
    const testing::StdoutToFile quiet(data.path() / "progress.log");
    const auto delivered = [&](int tasks) {
      return cloud.deliveries_by_run.size() >= static_cast<std::size_t>(tasks) ||
             !cloud.failures.empty();
    };
    // A sanitizer starts a helper thread of its own along with the first thread; that one is
    // there before the first reading.
    std::thread([] {}).join();
    before_start = usage();
    runner.start();
    {
      std::unique_lock lock(cloud.mutex);
      reached_early =
          cloud.changed.wait_for(lock, RUN_LIMIT, [&] { return delivered(EARLY_TASKS); });
      early = usage();
      early_log_kb = command_log_kb(adb);
      delivered_all = cloud.changed.wait_for(lock, RUN_LIMIT, [&] { return delivered(TASKS); });
    }
    // Outcomes the cloud kept back come due as the loop passes virtual time.
    const auto limit = std::chrono::steady_clock::now() + RUN_LIMIT;
    while (delivered_all && runner.outcomes_pending() != 0 &&
           std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(1ms);
    pending_at_end = runner.outcomes_pending();
    // One more pass of the budget once nothing runs any more.
    const auto passes_until = std::chrono::steady_clock::now() + RUN_LIMIT;
    const std::uint64_t pruned = runner.snapshot().counters.runs_pruned;
    while (runner.snapshot().counters.runs_pruned == pruned &&
           tree_bytes({data.path() / "runs"}) > DATA_BUDGET &&
           std::chrono::steady_clock::now() < passes_until)
      std::this_thread::sleep_for(1ms);
    late = usage();  // the workers are idle: there is no task left
    late_log_kb = command_log_kb(adb);
    exit_code = runner.stop(30);
    after_stop = usage();
  }
  ASSERT_TRUE(reached_early) << "no early reading: the run did not get going";
  ASSERT_TRUE(delivered_all) << "not every task was delivered in time";
  EXPECT_EQ(pending_at_end, 0u);
  EXPECT_EQ(exit_code, 0);
  EXPECT_FALSE(runner.is_running());

  std::lock_guard lock(cloud.mutex);
  EXPECT_TRUE(cloud.failures.empty())
      << cloud.failures.size() << " failures, first " << cloud.failures.front();
  EXPECT_TRUE(cloud.tasks.empty());
  // The faults did happen.
  EXPECT_FALSE(cloud.refused.empty());
  EXPECT_GT(cloud.heartbeat_failures, 0);
  EXPECT_GT(cloud.garbage_answers, 1);

  // Every task was delivered once, under one key of its own, with the product collected by
  // one of the phones; every phone took part.
  ASSERT_EQ(cloud.deliveries_by_run.size(), static_cast<std::size_t>(TASKS));
  for (const auto& [run_id, times] : cloud.deliveries_by_run) EXPECT_EQ(times, 1) << run_id;
  EXPECT_EQ(cloud.delivered.size(), static_cast<std::size_t>(TASKS));
  std::set<std::string> phones;
  for (const auto& [key, delivery] : cloud.delivered) {
    EXPECT_FALSE(key.empty()) << delivery.run_id;
    EXPECT_EQ(delivery.times, 1) << delivery.run_id;
    EXPECT_TRUE(delivery.full_product) << delivery.run_id;
    phones.insert(delivery.serial);
  }
  EXPECT_EQ(phones, std::set<std::string>(SERIALS.begin(), SERIALS.end()));
  // A posting answered 503 was retried under the same key until the cloud took it.
  for (const auto& [key, run_id] : cloud.refused) {
    const auto it = cloud.delivered.find(key);
    ASSERT_NE(it, cloud.delivered.end()) << run_id << " retried under another key";
    EXPECT_EQ(it->second.run_id, run_id);
  }

  // The oldest run folders were pruned as the run went, and what is left fits the budget.
  const RunnerSnapshot snap = runner.snapshot();
  EXPECT_GT(snap.counters.runs_pruned, static_cast<std::uint64_t>(TASKS) / 2);
  EXPECT_EQ(snap.data_budget_bytes, DATA_BUDGET);
  const std::uint64_t used = tree_bytes({data.path() / "runs", data.path() / "outcomes"});
  EXPECT_LE(used, DATA_BUDGET);
  EXPECT_GT(used, DATA_BUDGET / 2) << "pruned far more than the budget asks";
  int kept = 0;
  for (int k = 1; k <= TASKS; ++k) kept += fs::exists(data.path() / "runs" / run_id_of(k));
  EXPECT_EQ(static_cast<std::uint64_t>(kept) + snap.counters.runs_pruned,
            static_cast<std::uint64_t>(TASKS));

  // On disk every outcome left is marked posted; none is left pending, nor listed as waiting.
  for (int k = 1; k <= TASKS; ++k) {
    if (!fs::exists(data.path() / "runs" / run_id_of(k))) continue;
    int posted = 0, other = 0;
    for (const auto& entry : fs::directory_iterator(data.path() / "runs" / run_id_of(k))) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with("outcome-")) continue;
      ++(name.ends_with(".posted.json") ? posted : other);
    }
    EXPECT_EQ(posted, 1) << run_id_of(k);
    EXPECT_EQ(other, 0) << run_id_of(k);
  }
  for (const auto& entry : fs::directory_iterator(data.path() / "outcomes" / "pending"))
    EXPECT_EQ(entry.path().filename(), ".complete");

  // Nothing grew with the number of tasks: one descriptor or thread per task would show, and so
  // would some 16 kB of memory per task. Memory gets a margin for the allocator's own slack, and
  // the simulator's command log, which keeps every command, is allowed its growth.
  EXPECT_LE(late.fds, early.fds + 2) << "early " << early.fds << ", late " << late.fds;
  EXPECT_LE(late.threads, early.threads) << "early " << early.threads << ", late " << late.threads;
  const long log_growth_kb = late_log_kb - early_log_kb;
  const long margin_kb = std::max(early.rss_kb / 10, 4L * 1024);
  if (!SANITIZED) {
    EXPECT_LE(late.rss_kb, early.rss_kb + log_growth_kb + margin_kb)
        << "early " << early.rss_kb << " kB, late " << late.rss_kb
        << " kB, of which the command log " << log_growth_kb << " kB";
  }
  // Once stopped, every thread the runner started has ended and its descriptors are closed.
  EXPECT_EQ(after_stop.threads, before_start.threads);
  EXPECT_LE(after_stop.fds, before_start.fds + 2)
      << "before " << before_start.fds << ", after " << after_stop.fds;
  std::printf(
      "[ soak     ] %d tasks in %.1f virtual hours, %llu run folders pruned, %llu kB kept; rss %ld "
      "-> %ld kB (log %ld), "
      "fds %ld -> %ld, threads %ld -> %ld\n",
      TASKS, std::chrono::duration<double>(clock.now() - started).count() / 3600,
      static_cast<unsigned long long>(snap.counters.runs_pruned),
      static_cast<unsigned long long>(used / 1024), early.rss_kb, late.rss_kb, log_growth_kb,
      early.fds, late.fds, early.threads, late.threads);
}

}  // namespace
}  // namespace vtq
