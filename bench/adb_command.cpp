// Cost of one controller command (argument vector, spawn, capture of both streams, echo) as a
// ratio to spawning the same trivial program directly with posix_spawn and waiting for it,
// measured in the same run, interleaved round by round. Then the same command through the real
// adb (a private server, the simulated phone attached as a device) against the command-line
// simulator, and the time the device front end spends on each request. Prints one `name value`
// line per figure.
//
//   bench_adb_command [PROGRAM]     the program stands in for adb (default /bin/true)

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "agent/adb/adb_controller.h"
#include "support/private_adb_server.h"

extern char** environ;

namespace {

constexpr int ROUNDS = 15;
constexpr int PER_ROUND = 40;
constexpr int REAL_ROUNDS = 9;
constexpr int REAL_PER_ROUND = 20;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void spawn_directly(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& word : argv) args.push_back(const_cast<char*>(word.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) std::abort();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The median of the device front end's "shell_ns N" lines, in milliseconds.
double median_device_ms(const std::filesystem::path& timings) {
  std::vector<double> values;
  std::ifstream in(timings);
  std::string name;
  for (double ns; in >> name >> ns;) values.push_back(ns / 1e6);
  return values.empty() ? -1 : median(values);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 1 ? argv[1] : "/bin/true";
  // The private adb server and the phones are started first, so that the environment the
  // commands below inherit (the server's socket, the simulator's scenario) is set at start-up.
  const std::filesystem::path work = "/tmp/vtq_bench_adb_" + std::to_string(getpid());
  std::filesystem::remove_all(work);
  std::filesystem::create_directories(work);
  std::optional<vtq::testing::PrivateAdbServer> real;
  std::string serial;
  try {
    real.emplace(work);
    serial = real->attach(VTQ_BENCH_PHONE_SIM, VTQ_BENCH_SCENARIO, work / "phone", {"device"}, {},
                          work / "timings")
                 .at(0);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_adb_command: %s\n", error.what());
    return 1;
  }
  setenv("ADB_SERVER_SOCKET", real->server_socket().c_str(), 1);
  setenv("VTQ_SIM_SCENARIO", VTQ_BENCH_SCENARIO, 1);
  setenv("VTQ_SIM_STATE", (work / "sim_state").c_str(), 1);
  setenv("ADB_USB", "0", 1);
  setenv("ADB_EMU", "0", 1);

  const std::vector<std::string> words = {"shell", "input", "tap", "540", "162"};
  vtq::ADBController controller("com.android.adbkeyboard/.AdbIME", "SERIAL1", true,
                                vtq::system_clock(), program);
  const std::vector<std::string> full = controller.build_cmd(words);

  // The echo lines go to the null device while timing; the figures to the real stdout.
  std::fflush(stdout);
  const int saved_stdout = dup(STDOUT_FILENO);
  const int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, STDOUT_FILENO);

  std::vector<double> command_times, spawn_times;
  for (int round = 0; round < ROUNDS; ++round) {
    auto start = Clock::now();
    for (int i = 0; i < PER_ROUND; ++i) controller.run(words, false);
    command_times.push_back(seconds_since(start) / PER_ROUND);
    start = Clock::now();
    for (int i = 0; i < PER_ROUND; ++i) spawn_directly(full);
    spawn_times.push_back(seconds_since(start) / PER_ROUND);
  }

  // One command through the real adb and the device front end, against the command-line
  // simulator answering the same command; interleaved round by round.
  vtq::ADBController through_adb("com.android.adbkeyboard/.AdbIME", serial, true,
                                 vtq::system_clock(), "adb");
  vtq::ADBController through_sim("com.android.adbkeyboard/.AdbIME", "SIM001", true,
                                 vtq::system_clock(), VTQ_BENCH_PHONE_SIM);
  std::vector<double> adb_times, sim_times;
  for (int round = 0; round < REAL_ROUNDS; ++round) {
    auto start = Clock::now();
    for (int i = 0; i < REAL_PER_ROUND; ++i) through_adb.run(words, false);
    adb_times.push_back(seconds_since(start) / REAL_PER_ROUND);
    start = Clock::now();
    for (int i = 0; i < REAL_PER_ROUND; ++i) through_sim.run(words, false);
    sim_times.push_back(seconds_since(start) / REAL_PER_ROUND);
  }

  std::fflush(stdout);
  dup2(saved_stdout, STDOUT_FILENO);
  close(saved_stdout);
  close(null_fd);

  const double command = median(command_times);
  const double spawn = median(spawn_times);
  std::printf("command_us %.1f\n", command * 1e6);
  std::printf("spawn_us %.1f\n", spawn * 1e6);
  std::printf("command_vs_spawn %.3f\n", command / spawn);
  std::printf("real_adb_command_ms %.3f\n", median(adb_times) * 1e3);
  std::printf("sim_command_ms %.3f\n", median(sim_times) * 1e3);
  std::printf("real_adb_vs_sim %.3f\n", median(adb_times) / median(sim_times));
  std::printf("device_ms %.3f\n", median_device_ms(work / "timings"));
  real.reset();
  std::filesystem::remove_all(work);
  return 0;
}
