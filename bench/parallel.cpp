// Parallel collection: the runner in parallel mode with 1, 2, 4 and 8 simulated phones, each
// run taking 2 x N identical deeplink tasks from an in-memory cloud. The phones are the
// simulator's in-process front end with no latency; the scrape is the real one. Every pause
// runs PAUSE_SCALE times faster than asked on a clock whose readings advance PAUSE_SCALE times
// faster than real time, so the pauses keep their proportions to one another and to the
// node's own work (which is not sped up). For each N it prints the real seconds until the last
// outcome was posted, the throughput per phone against one phone, and the peak resident set
// size sampled during the run. Prints one `name value` line per figure.
//
//   bench_parallel [SCENARIO_DIR]     default: tests/data/dewu of the source tree

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/runner/runner.h"
#include "agent/scrape/scrape_driver.h"
#include "in_process_adb.h"
#include "resident_memory.h"
#include "scenario.h"
#include "support/stdout_to_file.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every pause, idle wait and clock reading is sped up by this one factor.
constexpr double PAUSE_SCALE = 20.0;
// Phone counts, in the order they run; the first must be 1, the base of every ratio.
constexpr int PHONE_COUNTS[] = {1, 2, 4, 8};
// Tasks queued per phone.
constexpr int TASKS_PER_PHONE = 2;
// A run that has not posted every outcome by then is reported as stuck.
constexpr auto RUN_LIMIT = 300s;
// How often the resident set size is read.
constexpr auto RSS_SAMPLE_EVERY = 2ms;
const std::string ENTRY_VALUE = "1009523";

// Real time sped up: pauses last 1/PAUSE_SCALE of what is asked, and readings advance
// PAUSE_SCALE seconds per real second from the moment the clock was made.
class ScaledClock : public vtq::Clock {
 public:
  std::chrono::steady_clock::time_point now() override {
    return start_ + scaled(std::chrono::steady_clock::now() - start_);
  }
  std::chrono::system_clock::time_point wall_now() override {
    return wall_start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                             scaled(std::chrono::steady_clock::now() - start_));
  }
  void sleep(Seconds duration) override {
    if (duration.count() > 0) std::this_thread::sleep_for(duration / PAUSE_SCALE);
  }

 private:
  static std::chrono::steady_clock::duration scaled(std::chrono::steady_clock::duration real) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(Seconds(real) *
                                                                           PAUSE_SCALE);
  }

  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  const std::chrono::system_clock::time_point wall_start_ = std::chrono::system_clock::now();
};

// The cloud as every session of one run sees it.
struct BenchCloud {
  std::mutex mutex;  // guards every member below
  std::condition_variable posted;
  std::deque<vtq::Json> tasks;
  int results = 0;
  std::vector<std::string> failures;  // "run_id: error"
  std::chrono::steady_clock::time_point last_post{};

  int outcomes() const { return results + static_cast<int>(failures.size()); }
};

class BenchLink : public vtq::CloudLink {
 public:
  explicit BenchLink(BenchCloud& cloud) : cloud_(cloud) {}
  void close() override {}
  std::optional<vtq::Json> heartbeat(const vtq::Json&) override { return vtq::Json{{"ok", true}}; }
  std::optional<vtq::Json> next_task() override {
    std::lock_guard lock(cloud_.mutex);
    if (cloud_.tasks.empty()) return std::nullopt;
    vtq::Json task = std::move(cloud_.tasks.front());
    cloud_.tasks.pop_front();
    return task;
  }
  void push_result(const std::string&, const vtq::Json&, const std::string&) override {
    std::lock_guard lock(cloud_.mutex);
    ++cloud_.results;
    cloud_.last_post = std::chrono::steady_clock::now();
    cloud_.posted.notify_all();
  }
  void push_failure(const std::string& run_id, const vtq::Json& payload,
                    const std::string&) override {
    const auto error = payload.find("error");
    std::lock_guard lock(cloud_.mutex);
    cloud_.failures.push_back(run_id + ": " +
                              (error != payload.end() && error->is_string()
                                   ? error->get<std::string>()
                                   : payload.dump()));
    cloud_.last_post = std::chrono::steady_clock::now();
    cloud_.posted.notify_all();
  }
  void push_logs(const std::string&, const vtq::Json&) override {}

 private:
  BenchCloud& cloud_;
};

// Reads the resident set size every RSS_SAMPLE_EVERY from construction to stop(), keeping
// the largest reading.
class RssSampler {
 public:
  RssSampler() : peak_kb_(vtq::bench::resident_kb()) {
    thread_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      while (!cv_.wait_for(lock, RSS_SAMPLE_EVERY, [this] { return stopping_; })) {
        lock.unlock();
        const long now = vtq::bench::resident_kb();
        if (now > peak_kb_.load()) peak_kb_.store(now);
        lock.lock();
      }
    });
  }
  ~RssSampler() { stop(); }
  RssSampler(const RssSampler&) = delete;
  RssSampler& operator=(const RssSampler&) = delete;

  // Ends the sampling (with one last reading); returns the peak in MB.
  double stop() {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        stopping_ = true;
      }
      cv_.notify_all();
      thread_.join();
      const long now = vtq::bench::resident_kb();
      if (now > peak_kb_.load()) peak_kb_.store(now);
    }
    return static_cast<double>(peak_kb_.load()) / 1024.0;
  }

 private:
  std::mutex mutex_;  // guards stopping_
  std::condition_variable cv_;
  bool stopping_ = false;
  std::atomic<long> peak_kb_;
  std::thread thread_;
};

struct RunFigures {
  double seconds = 0;  // runner start to the last outcome posted, real time
  double rss_mb = 0;   // peak resident set size during the run
};

// One run with `phones` phones; throws std::runtime_error when an outcome is a failure or the
// run does not finish within RUN_LIMIT.
RunFigures run_with(int phones, const vtq::sim::Scenario& scenario, const fs::path& work) {
  const int tasks = TASKS_PER_PHONE * phones;
  std::vector<std::string> serials;
  std::vector<vtq::DeviceRecord> devices;
  for (int i = 1; i <= phones; ++i) {
    char serial[16];
    std::snprintf(serial, sizeof serial, "SIM%03d", i);
    serials.emplace_back(serial);
    devices.push_back({serial, "online", std::string("M2012K11AC"), false});
  }
  BenchCloud cloud;
  for (int k = 1; k <= tasks; ++k) {
    cloud.tasks.push_back(
        vtq::Json{{"run_id", "p" + std::to_string(phones) + "-" + std::to_string(k)},
                  {"entry_type", "deeplink"},
                  {"entry_value", ENTRY_VALUE}});
  }
  const fs::path output_root = work / ("n" + std::to_string(phones));
  fs::create_directories(output_root);

  RssSampler rss;
  ScaledClock clock;
  vtq::sim::InProcessAdb adb(scenario, serials, /*apply_latency=*/false);

  vtq::RunnerOptions options;
  options.server = "http://127.0.0.1:9/api";  // never dialled: the sessions are in memory
  options.token = "bench";
  options.adb_path = "adb";
  options.output_root = output_root;
  options.ime = std::string(vtq::SCRAPE_DEFAULT_IME);
  options.agent_version = "bench";
  options.parallel = true;
  vtq::RunnerSeams seams;
  seams.clock = &clock;
  seams.list_devices = [devices](const std::string&) { return devices; };
  seams.make_client = [&cloud](const std::string&, const std::string&, bool) {
    return std::make_unique<BenchLink>(cloud);
  };
  seams.idle_wait = [](vtq::StopEvent& stop, vtq::Clock::Seconds timeout) {
    return stop.wait(timeout / PAUSE_SCALE);
  };
  seams.processes = &adb;

  std::optional<std::string> problem;
  RunFigures figures;
  {
    vtq::Runner runner(std::move(options), std::move(seams));
    const auto start = std::chrono::steady_clock::now();
    runner.start();
    {
      std::unique_lock lock(cloud.mutex);
      if (!cloud.posted.wait_for(lock, RUN_LIMIT, [&] { return cloud.outcomes() == tasks; })) {
        problem = std::to_string(cloud.outcomes()) + " of " + std::to_string(tasks) +
                  " outcomes posted after " + std::to_string(RUN_LIMIT.count()) + " s";
      } else if (!cloud.failures.empty()) {
        problem = std::to_string(cloud.failures.size()) + " of " + std::to_string(tasks) +
                  " tasks failed, first " + cloud.failures.front();
      }
      figures.seconds = std::chrono::duration<double>(cloud.last_post - start).count();
    }
    runner.stop(30);
  }
  figures.rss_mb = rss.stop();
  if (problem) {
    throw std::runtime_error("with " + std::to_string(phones) + " phones: " + *problem);
  }
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path scenario_dir = argc > 1 ? argv[1] : VTQ_BENCH_SOURCE_DIR "/tests/data/dewu";
  const fs::path work =
      fs::temp_directory_path() / ("vtq_bench_parallel_" + std::to_string(getpid()));
  fs::remove_all(work);
  fs::create_directories(work);
  const fs::path log = work / "scrape.log";

  std::printf("pause_scale %g\n", PAUSE_SCALE);
  std::fflush(stdout);
  try {
    const vtq::sim::Scenario scenario = vtq::sim::load_scenario(scenario_dir);
    double per_phone_base = 0;  // products per hour with one phone
    for (const int phones : PHONE_COUNTS) {
      RunFigures figures;
      {
        const vtq::testing::StdoutToFile quiet(log);
        figures = run_with(phones, scenario, work);
      }
      // Products per real hour on the sped-up clock; only their ratios are compared.
      const double per_hour = TASKS_PER_PHONE * phones * 3600.0 / figures.seconds;
      if (phones == 1) per_phone_base = per_hour;
      std::printf("seconds_%d %.3f\n", phones, figures.seconds);
      std::printf("products_per_hour_%d %.1f\n", phones, per_hour);
      std::printf("throughput_ratio_%d %.3f\n", phones, per_hour / (phones * per_phone_base));
      std::printf("rss_mb_%d %.1f\n", phones, figures.rss_mb);
      std::fflush(stdout);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_parallel: %s (progress lines kept in %s)\n", error.what(),
                 log.c_str());
    return 1;
  }
  if (std::getenv("VTQ_BENCH_KEEP") == nullptr) fs::remove_all(work);
  return 0;
}
