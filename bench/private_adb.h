/*
 * Runs two long-lived child processes, an adb server and a simulated phone, and joins them over
 * loopback TCP. The constructor does all the work in a fixed order: it starts the server, starts
 * the phone, reads the port the phone wrote to a file, then runs short adb clients until one
 * reports the phone reachable. Server and clients share one environment, so both use the same
 * socket. Once constructed, the object only hands out the serial and the socket name, and its
 * destructor ends both processes.
 */
#pragma once
// For benchmarks: a private real adb server (socket, HOME and TMPDIR in a fresh folder,
// ADB_USB=0, ADB_EMU=0) with the simulated phone attached through `vtq-phone-sim device`.
// Started before the benchmark runs anything, stopped by process id when it goes out of scope.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vtq::bench {

class PrivateAdb {
 public:
  // `dir` must be short enough for a socket path. Throws std::runtime_error when adb or the
  // simulated phone does not come up.
  PrivateAdb(const std::filesystem::path& dir, const std::string& phone_sim,
             const std::string& scenario, const std::string& timings_file = {})
      : dir_(dir) {
    std::filesystem::create_directories(dir / "home");
    std::filesystem::create_directories(dir / "tmp");
    ::chmod(dir.c_str(), 0700);
    socket_ = "localfilesystem:" + (dir / "server.sock").string();
    const char* path = std::getenv("PATH");
    env_ = {{"PATH", path ? path : "/usr/bin:/bin"},
            {"HOME", (dir / "home").string()},
            {"TMPDIR", (dir / "tmp").string()},
            {"ADB_SERVER_SOCKET", socket_},
            {"ADB_USB", "0"},
            {"ADB_EMU", "0"}};
    // With nodaemon the server stays in the process started here, so the pid kept is the one the
    // destructor must signal.
    server_ = spawn({"adb", "-L", socket_, "nodaemon", "server"}, env_, dir / "server.log");
    std::vector<std::string> device{phone_sim, "device", "--port-file", (dir / "port").string()};
    if (!timings_file.empty()) {
      device.push_back("--timings");
      device.push_back(timings_file);
    }
    // The phone gets these two variables and nothing else, not even PATH; posix_spawnp looks
    // programs up in the caller's own PATH.
    sim_ =
        spawn(device, {{"VTQ_SIM_SCENARIO", scenario}, {"VTQ_SIM_STATE", (dir / "phone").string()}},
              dir / "sim.log");
    if (!wait_for([&] { return std::filesystem::exists(dir / "port"); }))
      throw std::runtime_error("vtq-phone-sim device did not start; see " + dir.string());
    std::string port;
    std::ifstream(dir / "port") >> port;
    serial_ = "127.0.0.1:" + port;
    // The exit status of connect is ignored; only get-state returning 0 ends the wait. Each try
    // connects again, since the server may not have been listening the time before.
    if (!wait_for([&] {
          run({"adb", "connect", serial_});
          return run({"adb", "-s", serial_, "get-state"}) == 0;
        }))
      throw std::runtime_error("adb did not attach the simulated phone; see " + dir.string());
  }
  ~PrivateAdb() {
    for (const pid_t pid : {sim_, server_}) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }
  PrivateAdb(const PrivateAdb&) = delete;
  PrivateAdb& operator=(const PrivateAdb&) = delete;

  const std::string& serial() const { return serial_; }
  const std::string& server_socket() const { return socket_; }

 private:
  template <typename Ready>
  static bool wait_for(Ready ready) {
    // 200 tries with 50 ms pauses give about 10 s, plus whatever time the ready checks take
    // themselves.
    for (int i = 0; i < 200; ++i) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              const std::filesystem::path& log) const {
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    // Pointers are taken only after env_text is complete, because a growing vector would move its
    // strings and leave them dangling.
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> words = argv;
    for (auto& s : words) args.push_back(s.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // File actions run in the order added, so stderr joins the log already opened as stdout.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    return pid;
  }

  int run(const std::vector<std::string>& argv) const {
    const pid_t pid = spawn(argv, env_, dir_ / "client.log");
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A client killed by a signal yields -1, which cannot pass for success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::filesystem::path dir_;
  std::string socket_;
  std::string serial_;
  std::map<std::string, std::string> env_;
  pid_t server_ = -1;
  pid_t sim_ = -1;
};

}  // namespace vtq::bench
