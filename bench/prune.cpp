// The data directory's budget over many run folders: what one pruning pass costs, and whether
// the node's start-up grows with the runs it delivered.
//
//   prune_ms_10000           one pass (a fresh DataBudget: every folder read) over RUNS
//                            delivered run folders whose budget asks for the oldest hundredth to go
//   prune_again_ms_10000     the next pass over what is left, with nothing to remove (only
//                            the folders' own time stamps are read again)
//   startup_ms_0             the built node (vtq-agent), exec to its first heartbeat at a
//                            loopback cloud, with an empty data directory; median of STARTS
//   startup_ms_10000         the same with RUNS delivered run folders (listed once by an
//                            earlier start, as on any node that has run before)
//   startup_ratio_10000      startup_ms_10000 / startup_ms_0
//
// Prints one `name value` line per figure. The files go under a fresh folder in DIR (default:
// the system's temporary folder); put it on the disk the node's data directory lives on.
//
//   bench_prune [DIR]

#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/runner/data_budget.h"
#include "agent/runner/outcome_store.h"
#include "median.h"
#include "run_folders.h"
#include "support/child_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int RUNS = 10000;
constexpr int STARTS = 5;
constexpr auto HEARTBEAT_LIMIT = 60s;

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// A loopback cloud that notes when each heartbeat arrives and has no task.
class StubCloud {
 public:
  StubCloud() {
    server_.Post("/api/agent/heartbeat", [this](const httplib::Request&, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        ++beats_;
      }
      cv_.notify_all();
      res.set_content(R"({"poll_interval_seconds": 10})", "application/json");
    });
    server_.Get("/api/agent/tasks/next",
                [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~StubCloud() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api"; }
  int beats() {
    std::lock_guard lock(mutex_);
    return beats_;
  }
  bool wait_beyond(int beats) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, HEARTBEAT_LIMIT, [&] { return beats_ > beats; });
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;  // guards beats_
  std::condition_variable cv_;
  int beats_ = 0;
};

// One start of the node over `data`: exec to the first heartbeat, in ms; then a stop.
double start_once(StubCloud& cloud, const fs::path& adb, const fs::path& data,
                  const fs::path& log) {
  const int beats = cloud.beats();
  const auto started = std::chrono::steady_clock::now();
  vtq::testing::ChildProcess node({VTQ_BENCH_AGENT, "--server", cloud.url(), "--adb", adb.string(),
                                   "--data-dir", data.string()},
                                  {{"VTQ_AGENT_TOKEN", "bench-token"},
                                   {"HOME", data.parent_path().string()},
                                   {"PATH", "/usr/bin:/bin"}},
                                  log, vtq::testing::ChildProcess::Environment::exactly);
  if (!cloud.wait_beyond(beats)) throw std::runtime_error("no heartbeat; see " + log.string());
  const double ms = ms_since(started);
  node.signal(SIGTERM);
  if (!node.wait(10000ms)) throw std::runtime_error("the node did not stop");
  return ms;
}

double median_start(StubCloud& cloud, const fs::path& adb, const fs::path& data,
                    const fs::path& log) {
  std::vector<double> samples;
  for (int i = 0; i < STARTS; ++i) samples.push_back(start_once(cloud, adb, data, log));
  return median(samples);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  const fs::path root = base / ("vtq-bench-prune-" + std::to_string(::getpid()));
  int status = 0;
  try {
    fs::create_directories(root);
    const fs::path adb = root / "adb";
    std::ofstream(adb) << "#!/bin/sh\necho 'List of devices attached'\n";
    fs::permissions(adb, fs::perms::owner_all);
    const fs::path log = root / "node.log";

    StubCloud cloud;
    const fs::path empty = root / "empty";
    fs::create_directories(empty);
    start_once(cloud, adb, empty, log);  // warms the caches of the system and the program
    const double startup_0 = median_start(cloud, adb, empty, log);

    const fs::path full = root / "full";
    vtq::bench::write_delivered_runs(full, RUNS);
    start_once(cloud, adb, full, log);  // the first start of a version that lists outcomes
    const double startup_10000 = median_start(cloud, adb, full, log);

    // The budget: what the newest 99 % of the runs take.
    vtq::Clock& clock = vtq::system_clock();
    std::uint64_t used = 0;
    for (const auto& entry : fs::recursive_directory_iterator(full / "runs"))
      if (entry.is_regular_file()) used += entry.file_size();
    const vtq::DataLimits limits{used - used / 100, 0};
    vtq::DataBudget budget(full, limits, clock);
    auto started = std::chrono::steady_clock::now();
    const vtq::PruneReport first = budget.pass();
    const double prune_ms = ms_since(started);
    started = std::chrono::steady_clock::now();
    const vtq::PruneReport again = budget.pass();
    const double again_ms = ms_since(started);
    if (first.removed < RUNS / 100 - 1 || again.removed != 0)
      throw std::runtime_error("the passes removed " + std::to_string(first.removed) + " and " +
                               std::to_string(again.removed) + " run folders");

    std::printf("prune_ms_10000 %.1f\n", prune_ms);
    std::printf("prune_again_ms_10000 %.1f\n", again_ms);
    std::printf("startup_ms_0 %.1f\n", startup_0);
    std::printf("startup_ms_10000 %.1f\n", startup_10000);
    std::printf("startup_ratio_10000 %.2f\n", startup_10000 / startup_0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_prune: %s\n", e.what());
    status = 1;
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return status;
}
