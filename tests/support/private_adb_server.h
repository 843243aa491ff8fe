#pragma once
// A real adb server of the test's own, with the simulated phones attached as adb devices.
// The server listens on a socket in a fresh 0700 folder under the test's temporary directory and
// keeps its keys and logs there (private HOME and TMPDIR); ADB_USB=0 and ADB_EMU=0 keep every
// real phone and emulator out. Nothing reaches a server or phone that belongs to the user.
// Everything it starts is stopped by process id when it goes out of scope, and then every
// process still naming its socket: an adb client run after the server stopped (an orphaned
// command of a killed node, say) would start a new server on that socket for good.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace vtq::testing {

// Where adb is: the Debian package puts it on PATH.
inline std::string find_adb() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::filesystem::path candidate = std::filesystem::path(dir) / "adb";
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

// The processes other than this one whose command line or environment holds `text` (read from
// /proc; processes of other users, whose files cannot be read, are passed over).
inline std::vector<pid_t> processes_naming(const std::string& text) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == ::getpid()) continue;
    for (const char* part : {"cmdline", "environ"}) {
      std::ifstream in(entry.path() / part, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), {});
      if (bytes.find(text) != std::string::npos) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

class PrivateAdbServer {
 public:
  // Starts `adb nodaemon server` on DIR/adb/server.sock and waits until it answers. Throws
  // std::runtime_error saying why when adb is missing or does not come up.
  explicit PrivateAdbServer(const std::filesystem::path& dir) : dir_(dir / "adb") {
    adb_ = find_adb();
    if (adb_.empty())
      throw std::runtime_error("adb is not installed (scripts/setup installs the Debian package)");
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "tmp");
    ::chmod(dir_.c_str(), 0700);
    socket_ = "localfilesystem:" + (dir_ / "server.sock").string();
    if ((dir_ / "server.sock").string().size() >= 100)  // sockaddr_un holds 108 bytes
      throw std::runtime_error("the adb server's socket path is too long: " + socket_);
    server_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{adb_, "-L", socket_, "nodaemon", "server"}, environment(),
        dir_ / "server.log", ChildProcess::Environment::exactly);
    const bool up = eventually(
        [&] {
          if (server_->wait(std::chrono::milliseconds(0))) return true;
          return run({"devices"}).find("List of devices") != std::string::npos;
        },
        std::chrono::seconds(20));
    if (!up || server_->wait(std::chrono::milliseconds(0)))
      throw std::runtime_error("the private adb server did not start: " + server_->output());
  }
  // The phones first, then the server; then whatever still names the socket (a client the
  // test left behind, or a server such a client started) is killed until none is left.
  ~PrivateAdbServer() {
    for (auto& devices : devices_) devices->signal(SIGTERM);
    for (auto& devices : devices_) devices->wait(std::chrono::seconds(5));
    server_->signal(SIGTERM);
    server_->wait(std::chrono::seconds(5));
    server_.reset();
    const std::string path = (dir_ / "server.sock").string();
    eventually(
        [&] {
          const std::vector<pid_t> left = processes_naming(path);
          for (pid_t pid : left) ::kill(pid, SIGKILL);
          return left.empty();
        },
        std::chrono::seconds(10));
  }
  PrivateAdbServer(const PrivateAdbServer&) = delete;
  PrivateAdbServer& operator=(const PrivateAdbServer&) = delete;

  // The variables a client of this server needs, over an otherwise explicit environment.
  std::map<std::string, std::string> environment() const {
    const char* path = std::getenv("PATH");
    return {{"PATH", path ? path : "/usr/bin:/bin"},
            {"HOME", (dir_ / "home").string()},
            {"TMPDIR", (dir_ / "tmp").string()},
            {"ADB_SERVER_SOCKET", socket_},
            {"ADB_USB", "0"},
            {"ADB_EMU", "0"}};
  }
  const std::string& adb() const { return adb_; }
  const std::string& server_socket() const { return socket_; }

  // Runs one adb client command against this server; its stdout and stderr together.
  std::string run(const std::vector<std::string>& words) const {
    std::vector<std::string> argv{adb_};
    argv.insert(argv.end(), words.begin(), words.end());
    const std::filesystem::path out = dir_ / "client.out";
    std::filesystem::remove(out);
    ChildProcess client(argv, environment(), out, ChildProcess::Environment::exactly);
    client.wait(std::chrono::seconds(30));
    return client.output();
  }

  // Starts `vtq-phone-sim device` for the scenario (and `serials`, when given) with its state in
  // `state`, and connects each of its phones; answers their adb serials ("127.0.0.1:PORT").
  // `until` is the state each phone must reach in `adb devices` ("device", "unauthorized", ...).
  // With `timings`, the simulator appends the time it spends on each request to that file.
  std::vector<std::string> attach(const std::filesystem::path& sim,
                                  const std::filesystem::path& scenario,
                                  const std::filesystem::path& state,
                                  const std::vector<std::string>& until,
                                  const std::string& serials = {},
                                  const std::filesystem::path& timings = {}) {
    const std::filesystem::path port_file = state.string() + ".ports";
    std::vector<std::string> device{sim.string(), "device",      "--port",
                                    "0",          "--port-file", port_file.string()};
    if (!timings.empty()) {
      device.push_back("--timings");
      device.push_back(timings.string());
    }
    devices_.push_back(std::make_unique<ChildProcess>(
        device,
        std::map<std::string, std::string>{{"VTQ_SIM_SCENARIO", scenario.string()},
                                           {"VTQ_SIM_STATE", state.string()},
                                           {"VTQ_SIM_SERIALS", serials}},
        state.string() + ".log", ChildProcess::Environment::exactly));
    if (!eventually([&] { return std::filesystem::exists(port_file); }, std::chrono::seconds(10)))
      throw std::runtime_error("vtq-phone-sim device did not listen: " + devices_.back()->output());
    // `adb connect` exits 0 whatever happened, and waits ~10 s for a phone that never answers:
    // all are started at once and the listing tells. They are killed when this returns.
    std::vector<std::string> connected;
    std::vector<std::unique_ptr<ChildProcess>> connecting;
    std::ifstream ports(port_file);
    for (std::string port; ports >> port;) {
      connected.push_back("127.0.0.1:" + port);
      connecting.push_back(std::make_unique<ChildProcess>(
          std::vector<std::string>{adb_, "connect", connected.back()}, environment(),
          dir_ / ("connect-" + port + ".log"), ChildProcess::Environment::exactly));
    }
    for (size_t i = 0; i < connected.size(); ++i) {
      const std::string wanted = connected[i] + "\t" + until.at(std::min(i, until.size() - 1));
      if (!eventually([&] { return run({"devices"}).find(wanted) != std::string::npos; },
                      std::chrono::seconds(20)))
        throw std::runtime_error("adb did not list '" + wanted + "':\n" + run({"devices"}));
    }
    return connected;
  }

 private:
  std::filesystem::path dir_;
  std::string adb_;
  std::string socket_;
  std::unique_ptr<ChildProcess> server_;
  std::vector<std::unique_ptr<ChildProcess>> devices_;
};

}  // namespace vtq::testing
