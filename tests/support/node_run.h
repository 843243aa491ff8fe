#pragma once
// One node end to end: the built local cloud with a task list, the node, and its phones (the
// command-line simulator as its adb, or whatever adb environment the test gives it), all under
// a fresh temporary directory.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.h"

namespace vtq::testing {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

inline const fs::path kNodeRunBin = VTQ_BINARY_DIR;
inline constexpr const char* NODE_RUN_TOKEN = "e2e-node-token-7f3a9c";

inline std::vector<ordered_json> read_jsonl(const fs::path& file) {
  std::vector<ordered_json> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(ordered_json::parse(line));
  return lines;
}

inline ordered_json read_json(const fs::path& file) {
  std::ifstream in(file);
  return ordered_json::parse(in);
}

// What a run changes beyond the single phone and the default options.
struct NodeSetup {
  std::vector<std::string> node_options;  // after --server and --data-dir
  std::string sim_serials;                // VTQ_SIM_SERIALS; empty: the scenario's one phone
  // Replaces the node's adb: these variables (ADB_PATH, the adb server's socket, ...) are set
  // instead of the command-line simulator's.
  std::map<std::string, std::string> adb_environment;
  // Set in the node's environment after all of the above (NOTIFY_SOCKET, VTQ_STATUS, ...).
  std::map<std::string, std::string> extra_environment{};
  // The node program and its own first arguments: the built node by default, or the same node
  // on shortened time ({"vtq-agent-paced", "PACE"}).
  std::vector<std::string> program{"vtq-agent"};
};

// The programs a run starts; they are build dependencies of the test targets, so a missing one
// is a broken build, not a reason to skip.
inline ::testing::AssertionResult node_run_programs_built() {
  for (const char* name : {"vtq-agent", "vtq-devcloud", "vtq-phone-sim"})
    if (!fs::exists(kNodeRunBin / name))
      return ::testing::AssertionFailure() << name << " is not built in " << kNodeRunBin;
  return ::testing::AssertionSuccess();
}

// One local cloud, the simulated phones and one node, all under a fresh temporary directory.
class NodeRun {
 public:
  NodeRun(const fs::path& dir, const ordered_json& tasks, int failing_result_posts,
          const fs::path& scenario, const NodeSetup& setup = {})
      : dir_(dir) {
    std::ofstream(dir / "tasks.json") << tasks.dump();
    cloud_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{(kNodeRunBin / "vtq-devcloud").string(), "--tasks",
                                 (dir / "tasks.json").string(), "--store", (dir / "cloud").string(),
                                 "--port", "0", "--port-file", (dir / "port").string(),
                                 "--poll-interval", "5", "--fail-results",
                                 std::to_string(failing_result_posts)},
        std::map<std::string, std::string>{{"VTQ_DEVCLOUD_TOKEN", NODE_RUN_TOKEN}},
        dir / "cloud.log");
    EXPECT_TRUE(eventually(
        [&] { return fs::exists(dir / "port") && fs::file_size(dir / "port") > 0; }, 10s));
    std::string port;
    std::ifstream(dir / "port") >> port;
    std::vector<std::string> argv{(kNodeRunBin / setup.program.front()).string()};
    argv.insert(argv.end(), setup.program.begin() + 1, setup.program.end());
    argv.insert(argv.end(), {"--server", "http://127.0.0.1:" + port + "/api", "--data-dir",
                             (dir / "data").string()});
    argv.insert(argv.end(), setup.node_options.begin(), setup.node_options.end());
    node_ = std::make_unique<ChildProcess>(argv, node_environment(dir, scenario, setup),
                                           dir / "node.log");
  }

  std::vector<ordered_json> results() const { return read_jsonl(dir_ / "cloud" / "results.jsonl"); }
  std::vector<ordered_json> failures() const {
    return read_jsonl(dir_ / "cloud" / "failures.jsonl");
  }
  std::size_t outcomes() const { return results().size() + failures().size(); }
  std::vector<ordered_json> heartbeats() const {
    return read_jsonl(dir_ / "cloud" / "heartbeats.jsonl");
  }
  // Every adb invocation the simulated phones received, in order.
  std::vector<std::string> phone_commands() const {
    std::vector<std::string> lines;
    std::ifstream in(dir_ / "phone" / "commands.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  ChildProcess& node() { return *node_; }
  ChildProcess& cloud() { return *cloud_; }
  std::string node_output() const { return node_->output(); }
  std::string cloud_output() const { return cloud_->output(); }

 private:
  static std::map<std::string, std::string> node_environment(const fs::path& dir,
                                                             const fs::path& scenario,
                                                             const NodeSetup& setup) {
    // Empty values unset variables the test's own environment may carry.
    std::map<std::string, std::string> env{
        {"VTQ_AGENT_TOKEN", NODE_RUN_TOKEN}, {"VTQ_PARALLEL", ""}, {"VTQ_SERVER", ""}};
    if (setup.adb_environment.empty()) {
      env["ADB_PATH"] = (kNodeRunBin / "vtq-phone-sim").string();
      env["VTQ_SIM_SCENARIO"] = scenario.string();
      env["VTQ_SIM_STATE"] = (dir / "phone").string();
      env["VTQ_SIM_SERIALS"] = setup.sim_serials;
    } else {
      for (const auto& [name, value] : setup.adb_environment) env[name] = value;
    }
    for (const auto& [name, value] : setup.extra_environment) env[name] = value;
    return env;
  }

  fs::path dir_;
  std::unique_ptr<ChildProcess> cloud_;
  std::unique_ptr<ChildProcess> node_;
};

}  // namespace vtq::testing
