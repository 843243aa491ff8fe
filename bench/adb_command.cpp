// Cost of one controller command (argument vector, spawn, capture of both streams, echo) as a
// ratio to spawning the same trivial program directly with posix_spawn and waiting for it,
// measured in the same run, interleaved round by round. Prints one `name value` line per figure.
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
#include <string>
#include <vector>

#include "agent/adb/adb_controller.h"

extern char** environ;

namespace {

constexpr int ROUNDS = 15;
constexpr int PER_ROUND = 40;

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

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 1 ? argv[1] : "/bin/true";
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

  std::fflush(stdout);
  dup2(saved_stdout, STDOUT_FILENO);
  close(saved_stdout);
  close(null_fd);

  const double command = median(command_times);
  const double spawn = median(spawn_times);
  std::printf("command_us %.1f\n", command * 1e6);
  std::printf("spawn_us %.1f\n", spawn * 1e6);
  std::printf("command_vs_spawn %.3f\n", command / spawn);
  return 0;
}
