// One full deeplink task through the phone simulator (zero device latency), its wall time set
// against the pauses the flows ask for through the clock. The difference is the node's own
// overhead, which here includes starting the simulator once per adb command. To split that
// overhead, the node's own CPU time is read from getrusage (the simulator runs in child
// processes), and the commands the simulator logged are replayed afterwards on a fresh phone,
// spawned directly, to time the simulator alone. Then the same task through the real adb (a
// private server, the simulated phone attached as a device) against its own pauses. Last, the
// task on a phone with the real-phone timing profile: the in-process simulator takes each
// command's profile time on a second summing clock (really slept), so the task's wall time is
// set against its scripted pauses plus the device's time (`task_vs_phone`); what is left is the
// node's own work, with the in-process simulator's (small) work counted in it. Prints one
// `name value` line per figure.
//
//   bench_task [PHONE_SIM [SCENARIO_DIR]]
//     defaults: the vtq-phone-sim built beside this benchmark, tests/data/dewu of the source tree

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/platform/clock.h"
#include "agent/sources/default_sources.h"
#include "in_process_adb.h"
#include "scenario.h"
#include "summing_clock.h"
#include "support/private_adb_server.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

double cpu_seconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The arguments of one commands.log line. The log joins them with single spaces and writes a
// backslash, line feed and carriage return as \\, \n, \r; a deeplink task's arguments hold no
// space, so splitting at spaces gives them back.
std::vector<std::string> logged_args(const std::string& line) {
  std::vector<std::string> args(1);
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ' ') {
      args.emplace_back();
    } else if (line[i] == '\\' && i + 1 < line.size()) {
      const char next = line[++i];
      args.back() += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
    } else {
      args.back() += line[i];
    }
  }
  return args;
}

// Replays the logged commands against a fresh phone in `state`, each spawned directly with its
// output sent to the null device; pulls land in `pulls`. Answers (commands, total seconds).
std::pair<long, double> replay(const std::string& sim, const fs::path& log, const fs::path& state,
                               const fs::path& pulls) {
  fs::create_directories(state);
  fs::create_directories(pulls);
  // The simulator's environment, with this replay's own state folder in place of the task's.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("VTQ_SIM_STATE=")) continue;
    env_text.emplace_back(*e);
  }
  env_text.push_back("VTQ_SIM_STATE=" + state.string());
  std::vector<char*> envp;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::ifstream in(log);
  long commands = 0;
  double total = 0;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> args = logged_args(line);
    const auto pull = std::find(args.begin(), args.end(), "pull");
    if (pull != args.end() && args.end() - pull == 3) {
      args.back() = (pulls / fs::path(args.back()).filename()).string();
    }
    args.insert(args.begin(), sim);
    std::vector<char*> argv;
    for (auto& word : args) argv.push_back(word.data());
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, sim.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) break;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++commands;
  }
  posix_spawn_file_actions_destroy(&actions);
  return {commands, total};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string sim = argc > 1 ? argv[1] : VTQ_BENCH_PHONE_SIM;
  const std::string scenario = argc > 2 ? argv[2] : VTQ_BENCH_SOURCE_DIR "/tests/data/dewu";
  const fs::path work = fs::temp_directory_path() / ("vtq_bench_task_" + std::to_string(getpid()));
  fs::remove_all(work);
  fs::create_directories(work / "state");
  setenv("VTQ_SIM_SCENARIO", scenario.c_str(), 1);
  setenv("VTQ_SIM_STATE", (work / "state").c_str(), 1);
  // The real adb's private server and the phone it attaches, started before anything is timed.
  const fs::path adb_dir = "/tmp/vtq_bench_task_adb_" + std::to_string(getpid());
  fs::remove_all(adb_dir);
  fs::create_directories(adb_dir);
  std::optional<vtq::testing::PrivateAdbServer> real;
  std::string serial;
  try {
    real.emplace(adb_dir);
    serial = real->attach(sim, scenario, adb_dir / "phone", {"device"}).at(0);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_task: %s\n", error.what());
    return 1;
  }
  setenv("ADB_SERVER_SOCKET", real->server_socket().c_str(), 1);
  setenv("ADB_USB", "0", 1);
  setenv("ADB_EMU", "0", 1);

  // The progress lines go to a file while timing, the figures to the real stdout.
  std::fflush(stdout);
  const int saved_stdout = dup(STDOUT_FILENO);
  const int log_fd = open((work / "task.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(log_fd, STDOUT_FILENO);

  vtq::bench::SummingClock clock;
  const vtq::ScrapeRequest request{.entry_type = "deeplink",
                                   .entry_value = "1009523",
                                   .output_dir = work / "out",
                                   .device_id = std::string("SIM001"),
                                   .adb_program = sim};
  std::string failure;
  const double cpu_before = cpu_seconds(RUSAGE_SELF);
  const double children_before = cpu_seconds(RUSAGE_CHILDREN);
  const auto start = std::chrono::steady_clock::now();
  try {
    const vtq::ProductSnapshot snapshot = vtq::run_scrape(request, clock);
    if (!snapshot.price && snapshot.skus.empty()) failure = "no price collected";
  } catch (const std::exception& error) {
    failure = error.what();
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double node_cpu = cpu_seconds(RUSAGE_SELF) - cpu_before;
  const double children_cpu = cpu_seconds(RUSAGE_CHILDREN) - children_before;

  // The same task through the real adb.
  vtq::bench::SummingClock real_clock;
  vtq::ScrapeRequest through_adb = request;
  through_adb.output_dir = work / "out_adb";
  through_adb.device_id = serial;
  through_adb.adb_program = "adb";
  const auto real_start = std::chrono::steady_clock::now();
  try {
    const vtq::ProductSnapshot snapshot = vtq::run_scrape(through_adb, real_clock);
    if (!snapshot.price && snapshot.skus.empty()) failure = "no price collected through adb";
  } catch (const std::exception& error) {
    if (failure.empty()) failure = std::string("through adb: ") + error.what();
  }
  const double real_wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - real_start).count();
  real.reset();
  fs::remove_all(adb_dir);

  // The same task on a phone that takes a real phone's time for each command.
  vtq::bench::SummingClock phone_pauses, device_time;
  double phone_wall = 0;
  try {
    vtq::sim::Scenario timed = vtq::sim::load_scenario(scenario);
    timed.phones["*"].timing = vtq::sim::timing_profile("real_phone");
    vtq::sim::InProcessAdb phone(timed, {}, /*apply_latency=*/false, &device_time);
    vtq::ScrapeRequest on_phone = request;
    on_phone.output_dir = work / "out_phone";
    on_phone.processes = &phone;
    const auto phone_start = std::chrono::steady_clock::now();
    const vtq::ProductSnapshot snapshot = vtq::run_scrape(on_phone, phone_pauses);
    phone_wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - phone_start).count();
    if (!snapshot.price && snapshot.skus.empty()) failure = "no price collected on a real phone";
  } catch (const std::exception& error) {
    if (failure.empty()) failure = std::string("on a real phone: ") + error.what();
  }

  std::fflush(stdout);
  dup2(saved_stdout, STDOUT_FILENO);
  close(saved_stdout);
  close(log_fd);

  if (!failure.empty()) {
    std::fprintf(stderr, "bench_task: the task failed: %s (log kept in %s)\n", failure.c_str(),
                 work.c_str());
    return 1;
  }
  const auto [commands, adb_seconds] =
      replay(sim, work / "state" / "commands.log", work / "replay_state", work / "replay_pulls");
  const double overhead = wall - clock.paused();
  std::printf("task_seconds %.3f\n", wall);
  std::printf("pauses_seconds %.3f\n", clock.paused());
  std::printf("overhead_seconds %.3f\n", overhead);
  std::printf("task_vs_pauses %.4f\n", clock.paused() > 0 ? wall / clock.paused() : 0.0);
  // The split of the overhead.
  std::printf("pauses %d\n", clock.pauses());
  std::printf("adb_commands %ld\n", commands);
  std::printf("adb_sim_seconds %.3f\n", adb_seconds);  // the replay: spawn + simulator alone
  std::printf("node_rest_seconds %.3f\n", overhead - adb_seconds);
  std::printf("sleep_overshoot_seconds %.3f\n", clock.slept() - clock.paused());
  std::printf("node_cpu_seconds %.3f\n", node_cpu);
  std::printf("sim_cpu_seconds %.3f\n", children_cpu);
  std::printf("task_minus_sim_vs_pauses %.4f\n",
              clock.paused() > 0 ? (wall - adb_seconds) / clock.paused() : 0.0);
  std::printf("real_adb_task_seconds %.3f\n", real_wall);
  std::printf("real_adb_pauses_seconds %.3f\n", real_clock.paused());
  std::printf("real_adb_task_vs_pauses %.4f\n",
              real_clock.paused() > 0 ? real_wall / real_clock.paused() : 0.0);
  const double phone_busy = phone_pauses.paused() + device_time.paused();
  std::printf("real_phone_task_seconds %.3f\n", phone_wall);
  std::printf("real_phone_pauses_seconds %.3f\n", phone_pauses.paused());
  std::printf("real_phone_device_seconds %.3f\n", device_time.paused());
  std::printf("task_vs_phone %.4f\n", phone_busy > 0 ? phone_wall / phone_busy : 0.0);
  if (std::getenv("VTQ_BENCH_KEEP") == nullptr) fs::remove_all(work);
  return 0;
}
