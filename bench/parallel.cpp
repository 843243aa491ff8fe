// Parallel collection: the runner in parallel mode with 1, 2, 4 and 8 simulated phones, each
// run taking 2 x N identical deeplink tasks from an in-memory cloud. The phones are the
// simulator's in-process front end with no latency; the scrape is the real one. Every pause
// runs PAUSE_SCALE times faster than asked on a clock whose readings advance PAUSE_SCALE times
// faster than real time, so the pauses keep their proportions to one another and to the
// node's own work (which is not sped up). For each N it prints the real seconds until the last
// outcome was posted, the throughput per phone against one phone, and the peak resident set
// size sampled during the run.
//
// Then the same runs through the real adb: a private adb server, the phones of each run served
// fresh by one `vtq-phone-sim device` process, every phone on the real-phone timing profile, the
// node's pauses and the simulator's pace both REAL_ADB_PACE, so the device's time shrinks by the
// same factor as the node's pauses while the node's own work (the adb clients it starts included)
// keeps its real cost. For each N it prints the throughput per phone against its own one-phone run.
// The CPU time per task is the node's: getrusage(RUSAGE_SELF) plus getrusage(RUSAGE_CHILDREN) read
// before the runner starts and after it stopped. Children count once reaped, and the only
// children reaped in between are the adb clients the node started; the adb server and the
// simulator are children too, but are reaped only after the last run, so neither is counted.
// No resident-set sampler runs then, as its reads would count as the node's CPU. The adb
// server's and the simulator's CPU time per task are printed beside it (read from /proc), to
// tell where the time goes when the throughput falls with more phones.
// Prints one `name value` line per figure.
//
//   bench_parallel [SCENARIO_DIR]     default: tests/data/dewu of the source tree

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/entry/real_seams.h"
#include "agent/runner/runner.h"
#include "agent/scrape/scrape_driver.h"
#include "in_process_adb.h"
#include "resident_memory.h"
#include "scenario.h"
#include "support/paced_time.h"
#include "support/private_adb_server.h"
#include "support/stdout_to_file.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every pause, idle wait and clock reading is sped up by this one factor.
constexpr double PAUSE_SCALE = 20.0;
// The common speed-up of the node and the phones through the real adb. Every adb command there
// is a real process with a real cost that no speed-up shortens, and phones that start together
// queue for the CPU with the same bursts of commands; a smaller factor than the in-process
// runs' keeps that cost nearer its share of a real task on a real phone (on two cores, eight
// phones lose about 0.4 s per task at pace 5, 10 or 20 alike).
constexpr double REAL_ADB_PACE = 5.0;
// Phone counts, in the order they run; the first must be 1, the base of every ratio.
constexpr int PHONE_COUNTS[] = {1, 2, 4, 8};
// Tasks queued per phone.
constexpr int TASKS_PER_PHONE = 2;
// A run that has not posted every outcome by then is reported as stuck.
constexpr auto RUN_LIMIT = 300s;
// How often the resident set size is read.
constexpr auto RSS_SAMPLE_EVERY = 2ms;
const std::string ENTRY_VALUE = "1009523";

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
  double seconds = 0;          // runner start to the last outcome posted, real time
  double rss_mb = 0;           // peak resident set size during the run (0: not sampled)
  double cpu_seconds = 0;      // this process's and its reaped children's, runner start to stop
  double own_cpu_seconds = 0;  // this process's alone
};

// The phones of one run and how the node reaches them.
struct RunPhones {
  std::vector<vtq::DeviceRecord> devices;   // as the listing gives them to the runner
  vtq::ProcessRunner* processes = nullptr;  // null: the adb program in child processes
  std::string adb_path = "adb";
  bool sample_rss = true;
  double pace = PAUSE_SCALE;  // the node's and the phones' speed-up
};

double cpu_seconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  double total = 0;
  for (const timeval& t : {usage.ru_utime, usage.ru_stime})
    total += double(t.tv_sec) + double(t.tv_usec) / 1e6;
  return total;
}

// The CPU seconds `pid` has used so far (user and system, from /proc; 0 when it is gone).
double cpu_seconds_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return 0;
  std::istringstream fields(stat.substr(name_end + 2));
  std::string field;
  // After the name: state, then ppid ... utime is the 12th field, stime the 13th.
  double ticks = 0;
  for (int i = 1; i <= 13 && fields >> field; ++i)
    if (i >= 12) ticks += std::stod(field);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The total CPU seconds of the processes naming `text` (see processes_naming).
double cpu_seconds_naming(const std::string& text) {
  double total = 0;
  for (const pid_t pid : vtq::testing::processes_naming(text)) total += cpu_seconds_of(pid);
  return total;
}

// The simulator's serials of a run with `phones` phones: SIM001, SIM002, ...
std::vector<std::string> sim_serials(int phones) {
  std::vector<std::string> serials;
  for (int i = 1; i <= phones; ++i) {
    char serial[16];
    std::snprintf(serial, sizeof serial, "SIM%03d", i);
    serials.emplace_back(serial);
  }
  return serials;
}

std::vector<vtq::DeviceRecord> online(const std::vector<std::string>& serials) {
  std::vector<vtq::DeviceRecord> devices;
  for (const auto& serial : serials)
    devices.push_back({serial, "online", std::string("M2012K11AC"), false});
  return devices;
}

// The scenario with its dumps made absolute, every phone on the real-phone profile and the
// phones' time running REAL_ADB_PACE times faster, written under `dir`.
fs::path paced_real_phones(const fs::path& source, const fs::path& dir) {
  nlohmann::json s = nlohmann::json::parse(std::ifstream(source / "scenario.json"));
  for (auto& [name, screen] : s["screens"].items()) {
    for (const char* file : {"dump", "screenshot"})
      if (screen.contains(file)) screen[file] = (source / screen[file].get<std::string>()).string();
  }
  s["phones"]["*"]["profile"] = "real_phone";
  s["pace"] = REAL_ADB_PACE;
  const fs::path file = dir / "scenario_real_phones.json";
  std::ofstream(file) << s.dump();
  return file;
}

// One run on `phones`; throws std::runtime_error when an outcome is a failure or the run does
// not finish within RUN_LIMIT.
RunFigures run_with(const RunPhones& phones, const fs::path& output_root) {
  const int count = static_cast<int>(phones.devices.size());
  const int tasks = TASKS_PER_PHONE * count;
  BenchCloud cloud;
  for (int k = 1; k <= tasks; ++k) {
    cloud.tasks.push_back(
        vtq::Json{{"run_id", "p" + std::to_string(count) + "-" + std::to_string(k)},
                  {"entry_type", "deeplink"},
                  {"entry_value", ENTRY_VALUE}});
  }
  fs::create_directories(output_root);

  std::optional<RssSampler> rss;
  if (phones.sample_rss) rss.emplace();
  const double pace = phones.pace;
  vtq::testing::PacedClock clock(pace);

  vtq::RunnerOptions options;
  options.server = "http://127.0.0.1:9/api";  // never dialled: the sessions are in memory
  options.token = "bench";
  options.adb_path = phones.adb_path;
  options.output_root = output_root;
  options.ime = std::string(vtq::SCRAPE_DEFAULT_IME);
  options.agent_version = "bench";
  options.parallel = true;
  vtq::RunnerSeams seams;
  seams.clock = &clock;
  seams.list_devices = [devices = phones.devices](const std::string&) { return devices; };
  seams.make_client = [&cloud](const std::string&, const std::string&, bool) {
    return std::make_unique<BenchLink>(cloud);
  };
  seams.idle_wait = [pace](vtq::StopEvent& stop, vtq::Clock::Seconds timeout) {
    return stop.wait(timeout / pace);
  };
  seams.processes = phones.processes;

  std::optional<std::string> problem;
  RunFigures figures;
  const double own_before = cpu_seconds(RUSAGE_SELF);
  const double children_before = cpu_seconds(RUSAGE_CHILDREN);
  {
    vtq::Runner runner(options, vtq::with_real_seams(options, {}, std::move(seams)));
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
  figures.own_cpu_seconds = cpu_seconds(RUSAGE_SELF) - own_before;
  figures.cpu_seconds = figures.own_cpu_seconds + cpu_seconds(RUSAGE_CHILDREN) - children_before;
  if (rss) figures.rss_mb = rss->stop();
  if (problem) throw std::runtime_error("with " + std::to_string(count) + " phones: " + *problem);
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

  // The real adb's private server, started (and named in the environment its clients inherit)
  // before any run.
  std::optional<vtq::testing::PrivateAdbServer> server;
  try {
    server.emplace(work);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_parallel: %s\n", error.what());
    return 1;
  }
  setenv("ADB_SERVER_SOCKET", server->server_socket().c_str(), 1);
  setenv("ADB_USB", "0", 1);
  setenv("ADB_EMU", "0", 1);

  std::printf("pause_scale %g\n", PAUSE_SCALE);
  std::printf("real_adb_pace %g\n", REAL_ADB_PACE);
  std::fflush(stdout);
  try {
    const vtq::sim::Scenario scenario = vtq::sim::load_scenario(scenario_dir);
    double per_phone_base = 0;  // products per hour with one phone
    for (const int phones : PHONE_COUNTS) {
      RunFigures figures;
      {
        const vtq::testing::StdoutToFile quiet(log);
        const std::vector<std::string> serials = sim_serials(phones);
        vtq::sim::InProcessAdb adb(scenario, serials, /*apply_latency=*/false);
        figures = run_with(RunPhones{online(serials), &adb}, work / ("n" + std::to_string(phones)));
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

    const fs::path real_phones = paced_real_phones(scenario_dir, work);
    double real_base = 0;  // products per hour with one phone through the real adb
    double cpu_total = 0;
    int tasks_total = 0;
    for (const int phones : PHONE_COUNTS) {
      const fs::path state = work / ("adb_phones_" + std::to_string(phones));
      std::string serials;
      for (const auto& serial : sim_serials(phones)) serials += serial + ",";
      const std::vector<std::string> attached =
          server->attach(VTQ_BENCH_PHONE_SIM, real_phones, state, {"device"}, serials);
      const std::string server_socket = (work / "adb" / "server.sock").string();
      const double server_before = cpu_seconds_naming(server_socket);
      const double sim_before = cpu_seconds_naming(state.string());
      RunFigures figures;
      {
        const vtq::testing::StdoutToFile quiet(log);
        figures =
            run_with(RunPhones{online(attached), nullptr, server->adb(), false, REAL_ADB_PACE},
                     work / ("adb_n" + std::to_string(phones)));
      }
      const double server_cpu = cpu_seconds_naming(server_socket) - server_before;
      const double sim_cpu = cpu_seconds_naming(state.string()) - sim_before;
      const int tasks = TASKS_PER_PHONE * phones;
      const double per_hour = tasks * 3600.0 / figures.seconds;
      if (phones == 1) real_base = per_hour;
      cpu_total += figures.cpu_seconds;
      tasks_total += tasks;
      std::printf("real_adb_seconds_%d %.3f\n", phones, figures.seconds);
      std::printf("real_adb_throughput_ratio_%d %.3f\n", phones, per_hour / (phones * real_base));
      std::printf("real_adb_cpu_ms_per_task_%d %.1f\n", phones,
                  1000.0 * figures.cpu_seconds / tasks);
      std::printf("real_adb_node_own_cpu_ms_per_task_%d %.1f\n", phones,
                  1000.0 * figures.own_cpu_seconds / tasks);
      std::printf("real_adb_server_cpu_ms_per_task_%d %.1f\n", phones, 1000.0 * server_cpu / tasks);
      std::printf("real_adb_sim_cpu_ms_per_task_%d %.1f\n", phones, 1000.0 * sim_cpu / tasks);
      std::fflush(stdout);
    }
    std::printf("cpu_ms_per_task %.1f\n", 1000.0 * cpu_total / tasks_total);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_parallel: %s (progress lines kept in %s)\n", error.what(),
                 log.c_str());
    return 1;
  }
  server.reset();  // the phones and the server, before their folders go
  if (std::getenv("VTQ_BENCH_KEEP") == nullptr) fs::remove_all(work);
  return 0;
}
