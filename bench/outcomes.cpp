// Outcome durability: what storing an outcome before its first posting costs, and how long a
// node with a backlog of stored outcomes takes from start to its first heartbeat.
//
//   store_ms           median time of one OutcomeStore::store (a new run folder, the file
//                      written, flushed and renamed, the folder flushed) of a full product's
//                      outcome, over STORE_SAMPLES stores
//   recovery_ms_1000   constructing and starting a Runner over RECOVERY_OUTCOMES stored
//                      outcomes until its cloud session receives the first heartbeat; the
//                      median of RECOVERY_RUNS starts
//   heartbeat_gap_s_1000  the longest gap between heartbeats in the first GAP_WINDOW of a
//                      parallel run over RECOVERY_OUTCOMES stored outcomes, with a cloud that
//                      answers each posting after POST_DELAY (real time; about five minutes)
//   stop_s_1000        SIGTERM to exit of the built node over RECOVERY_OUTCOMES stored
//                      outcomes, with a local cloud that never answers a posting
//
// Prints one `name value` line per figure. The files go under a fresh folder in DIR (default:
// the system's temporary folder); put it on the disk the node's data directory lives on.
//
//   bench_outcomes [DIR]

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/entry/real_seams.h"
#include "agent/runner/outcome_store.h"
#include "agent/runner/runner.h"
#include "median.h"
#include "support/child_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int STORE_SAMPLES = 200;
constexpr int RECOVERY_OUTCOMES = 1000;
constexpr int RECOVERY_RUNS = 5;
// A start that has not sent its heartbeat by then is reported as stuck.
constexpr auto HEARTBEAT_LIMIT = 60s;
constexpr auto GAP_WINDOW = 300s;
constexpr auto POST_DELAY = 2s;
const fs::path BINARIES = VTQ_BENCH_BINARY_DIR;

double ms_since(std::chrono::steady_clock::time_point start,
                std::chrono::steady_clock::time_point end) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

// A collected product's outcome as the task cycle stores it.
vtq::PendingOutcome product_outcome(const vtq::Json& snapshot, const std::string& run_id) {
  vtq::PendingOutcome outcome;
  outcome.run_id = run_id;
  outcome.is_result = true;
  outcome.serial = "SIM001";
  outcome.message = "采集完成 · 晨雾淡香水 ¥649";
  outcome.payload =
      vtq::Json{{"snapshot", snapshot}, {"device_serial", "SIM001"}, {"duration_seconds", 23}};
  return outcome;
}

// Stores `count` outcomes under `data_root`, one run folder each; returns the time of each.
std::vector<double> store_outcomes(const fs::path& data_root, const vtq::Json& snapshot,
                                   const std::string& prefix, int count) {
  vtq::OutcomeStore store(data_root, vtq::system_clock());
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(count));
  for (int i = 1; i <= count; ++i) {
    vtq::PendingOutcome outcome = product_outcome(snapshot, prefix + std::to_string(i));
    const auto start = std::chrono::steady_clock::now();
    const std::optional<std::string> warning = store.store(outcome);
    times.push_back(ms_since(start, std::chrono::steady_clock::now()));
    if (warning) throw std::runtime_error(*warning);
  }
  return times;
}

// A runner over `data_root` whose cloud sessions are in memory (the server is never dialled).
vtq::RunnerOptions bench_options(const fs::path& data_root) {
  vtq::RunnerOptions options;
  options.server = "http://127.0.0.1:9/api";
  options.token = "bench";
  options.adb_path = "adb";
  options.output_root = data_root;
  options.agent_version = "bench";
  return options;
}

// A cloud that is down for postings (so the stored outcomes stay stored from one start to the
// next) and notes when the first heartbeat arrives.
struct FirstBeat {
  std::mutex mutex;  // guards at
  std::condition_variable arrived;
  std::optional<std::chrono::steady_clock::time_point> at;
};

class DownLink : public vtq::CloudLink {
 public:
  explicit DownLink(FirstBeat& beat) : beat_(beat) {}
  void close() override {}
  std::optional<vtq::Json> heartbeat(const vtq::Json&) override {
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(beat_.mutex);
      if (!beat_.at) beat_.at = now;
    }
    beat_.arrived.notify_all();
    return vtq::Json{{"ok", true}};
  }
  std::optional<vtq::Json> next_task() override { return std::nullopt; }
  void push_result(const std::string&, const vtq::Json&, const std::string&) override {
    throw vtq::ServerError("service unavailable", 503);
  }
  void push_failure(const std::string&, const vtq::Json&, const std::string&) override {
    throw vtq::ServerError("service unavailable", 503);
  }
  void push_logs(const std::string&, const vtq::Json&) override {}

 private:
  FirstBeat& beat_;
};

// One start of a node over `data_root`: milliseconds from constructing the runner to its
// first heartbeat.
double start_until_first_heartbeat(const fs::path& data_root) {
  FirstBeat beat;
  vtq::RunnerOptions options = bench_options(data_root);
  vtq::RunnerSeams seams;
  seams.list_devices = [](const std::string&) { return std::vector<vtq::DeviceRecord>{}; };
  seams.make_client = [&beat](const std::string&, const std::string&, bool) {
    return std::make_unique<DownLink>(beat);
  };

  const auto start = std::chrono::steady_clock::now();
  vtq::Runner runner(options, vtq::with_real_seams(options, {}, std::move(seams)));
  runner.start();
  std::optional<std::chrono::steady_clock::time_point> at;
  {
    std::unique_lock lock(beat.mutex);
    beat.arrived.wait_for(lock, HEARTBEAT_LIMIT, [&] { return beat.at.has_value(); });
    at = beat.at;
  }
  runner.stop(30);
  if (!at) throw std::runtime_error("no heartbeat within 60 s of the start");
  if (runner.outcomes_pending() != static_cast<std::size_t>(RECOVERY_OUTCOMES)) {
    throw std::runtime_error(std::to_string(runner.outcomes_pending()) + " of " +
                             std::to_string(RECOVERY_OUTCOMES) + " stored outcomes loaded");
  }
  return ms_since(start, *at);
}

// A cloud that takes every posting after POST_DELAY and notes when heartbeats arrive.
class SlowLink : public vtq::CloudLink {
 public:
  SlowLink(std::mutex& mutex, std::vector<std::chrono::steady_clock::time_point>& beats)
      : mutex_(mutex), beats_(beats) {}
  void close() override {}
  std::optional<vtq::Json> heartbeat(const vtq::Json&) override {
    std::lock_guard lock(mutex_);
    beats_.push_back(std::chrono::steady_clock::now());
    return vtq::Json{{"poll_interval_seconds", 5}};
  }
  std::optional<vtq::Json> next_task() override { return std::nullopt; }
  void push_result(const std::string&, const vtq::Json&, const std::string&) override {
    std::this_thread::sleep_for(POST_DELAY);
  }
  void push_failure(const std::string&, const vtq::Json&, const std::string&) override {
    std::this_thread::sleep_for(POST_DELAY);
  }
  void push_logs(const std::string&, const vtq::Json&) override {}

 private:
  std::mutex& mutex_;
  std::vector<std::chrono::steady_clock::time_point>& beats_;
};

double longest_heartbeat_gap(const fs::path& data_root) {
  std::mutex mutex;  // guards beats
  std::vector<std::chrono::steady_clock::time_point> beats;
  vtq::RunnerOptions options = bench_options(data_root);
  options.parallel = true;
  vtq::RunnerSeams seams;
  seams.list_devices = [](const std::string&) {
    return std::vector<vtq::DeviceRecord>{{"SIM001", "online", "Pixel 7", false}};
  };
  // No phone behind the serial: its checks are not what this measures.
  seams.phone_checks = [](const std::string&) { return std::vector<vtq::CheckResult>{}; };
  seams.make_client = [&](const std::string&, const std::string&, bool) {
    return std::make_unique<SlowLink>(mutex, beats);
  };
  // The phone is never asked: no adb server is touched.
  seams.read_display = [](const std::string&, const std::string&) {
    return vtq::PhoneDisplay{vtq::DISPLAY_BUNDLED_SIZE, vtq::DISPLAY_BUNDLED_DENSITY, 1.0};
  };
  const auto start = std::chrono::steady_clock::now();
  vtq::Runner runner(options, vtq::with_real_seams(options, {}, std::move(seams)));
  runner.start();
  std::this_thread::sleep_for(GAP_WINDOW);
  runner.stop(30);
  std::lock_guard lock(mutex);
  double longest = 0;
  auto previous = start;
  for (const auto& beat : beats) {
    longest = std::max(longest, std::chrono::duration<double>(beat - previous).count());
    previous = beat;
  }
  return std::max(longest, std::chrono::duration<double>(start + GAP_WINDOW - previous).count());
}

// The built node over `data_root` with a local cloud whose postings hang: seconds from SIGTERM
// to its exit, once it has sent its first heartbeat and a posting hangs.
double stop_with_hanging_cloud(const fs::path& work, const fs::path& data_root) {
  const std::string token = "bench-stop-token-7f3a";
  const fs::path store = work / "cloud";
  std::ofstream(work / "tasks.json") << "[]";
  vtq::testing::ChildProcess cloud(
      {(BINARIES / "vtq-devcloud").string(), "--tasks", (work / "tasks.json").string(), "--store",
       store.string(), "--port", "0", "--port-file", (work / "port").string(), "--poll-interval",
       "5", "--stall-posts", "1000000"},
      {{"VTQ_DEVCLOUD_TOKEN", token}}, work / "cloud.log");
  const auto has_text = [](const fs::path& file) {
    std::error_code ec;
    return fs::file_size(file, ec) > 0 && !ec;
  };
  if (!vtq::testing::eventually([&] { return has_text(work / "port"); }, 10s))
    throw std::runtime_error("the local cloud did not start");
  int port = 0;
  std::ifstream(work / "port") >> port;
  vtq::testing::ChildProcess node(
      {(BINARIES / "vtq-agent").string(), "--server",
       "http://127.0.0.1:" + std::to_string(port) + "/api", "--data-dir", data_root.string()},
      {{"VTQ_AGENT_TOKEN", token},
       {"ADB_PATH", (BINARIES / "vtq-phone-sim").string()},
       {"VTQ_SIM_SCENARIO", VTQ_BENCH_SOURCE_DIR "/tests/data/dewu"},
       {"VTQ_SIM_STATE", (work / "phone").string()},
       {"VTQ_SIM_SERIALS", ""},
       {"VTQ_PARALLEL", "1"},
       {"VTQ_SERVER", ""}},
      work / "node.log");
  if (!vtq::testing::eventually(
          [&] {
            return has_text(store / "heartbeats.jsonl") && has_text(store / "attempts.jsonl");
          },
          HEARTBEAT_LIMIT))
    throw std::runtime_error("no heartbeat and no posting from the node");
  const auto sent = std::chrono::steady_clock::now();
  node.signal(SIGTERM);
  const auto status = node.wait(120s);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
  cloud.signal(SIGTERM);
  cloud.wait(10s);
  if (status != 0) throw std::runtime_error("the node did not stop cleanly:\n" + node.output());
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  const fs::path work = base / ("vtq_bench_outcomes_" + std::to_string(getpid()));
  int status = 0;
  try {
    fs::remove_all(work);
    fs::create_directories(work);
    std::ifstream in(VTQ_BENCH_SOURCE_DIR "/tests/data/e2e/snapshot.json", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const vtq::Json snapshot = vtq::Json::parse(text.str());

    std::printf("store_ms %.3f\n",
                median(store_outcomes(work / "store", snapshot, "run-", STORE_SAMPLES)));
    std::fflush(stdout);

    const fs::path backlog = work / "backlog";
    store_outcomes(backlog, snapshot, "run-", RECOVERY_OUTCOMES);
    std::vector<double> starts;
    for (int i = 0; i < RECOVERY_RUNS; ++i) starts.push_back(start_until_first_heartbeat(backlog));
    std::printf("recovery_ms_%d %.1f\n", RECOVERY_OUTCOMES, median(starts));
    std::fflush(stdout);
    std::printf("stop_s_%d %.2f\n", RECOVERY_OUTCOMES, stop_with_hanging_cloud(work, backlog));
    std::fflush(stdout);
    std::printf("heartbeat_gap_s_%d %.1f\n", RECOVERY_OUTCOMES, longest_heartbeat_gap(backlog));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_outcomes: %s\n", error.what());
    status = 1;
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return status;
}
