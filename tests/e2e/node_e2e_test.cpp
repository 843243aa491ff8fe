// The built node, local cloud and simulated phone as separate processes, end to end.
// Each scrape here runs the flows' real pauses, so the cases share node runs where they can.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace vtq {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::ChildProcess;
using testing::eventually;
using namespace std::chrono_literals;

const fs::path kBin = VTQ_BINARY_DIR;
const fs::path kScenario = fs::path(VTQ_TEST_DATA_DIR) / "dewu";
constexpr const char* kToken = "e2e-node-token-7f3a9c";

std::vector<ordered_json> read_jsonl(const fs::path& file) {
  std::vector<ordered_json> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(ordered_json::parse(line));
  return lines;
}

ordered_json read_json(const fs::path& file) {
  std::ifstream in(file);
  return ordered_json::parse(in);
}

// One local cloud, one simulated phone and one node, all under a fresh temporary directory.
class NodeRun {
 public:
  NodeRun(const fs::path& dir, const ordered_json& tasks, int failing_result_posts,
          const fs::path& scenario)
      : dir_(dir) {
    std::ofstream(dir / "tasks.json") << tasks.dump();
    cloud_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{
            (kBin / "vtq-devcloud").string(), "--tasks", (dir / "tasks.json").string(), "--store",
            (dir / "cloud").string(), "--port", "0", "--port-file", (dir / "port").string(),
            "--poll-interval", "5", "--fail-results", std::to_string(failing_result_posts)},
        std::map<std::string, std::string>{{"VTQ_DEVCLOUD_TOKEN", kToken}}, dir / "cloud.log");
    EXPECT_TRUE(eventually(
        [&] { return fs::exists(dir / "port") && fs::file_size(dir / "port") > 0; }, 10s));
    std::string port;
    std::ifstream(dir / "port") >> port;
    node_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{(kBin / "vtq-agent").string(), "--server",
                                 "http://127.0.0.1:" + port + "/api", "--data-dir",
                                 (dir / "data").string()},
        std::map<std::string, std::string>{{"VTQ_AGENT_TOKEN", kToken},
                                           {"ADB_PATH", (kBin / "vtq-phone-sim").string()},
                                           {"VTQ_SIM_SCENARIO", scenario.string()},
                                           {"VTQ_SIM_STATE", (dir / "phone").string()},
                                           {"VTQ_SERVER", ""}},
        dir / "node.log");
  }

  std::vector<ordered_json> results() const { return read_jsonl(dir_ / "cloud" / "results.jsonl"); }
  std::vector<ordered_json> failures() const {
    return read_jsonl(dir_ / "cloud" / "failures.jsonl");
  }
  std::size_t outcomes() const { return results().size() + failures().size(); }

  ChildProcess& node() { return *node_; }
  std::string node_output() const { return node_->output(); }
  std::string cloud_output() const { return cloud_->output(); }

 private:
  fs::path dir_;
  std::unique_ptr<ChildProcess> cloud_;
  std::unique_ptr<ChildProcess> node_;
};

bool prerequisites_built() {
  for (const char* name : {"vtq-agent", "vtq-devcloud", "vtq-phone-sim"})
    if (!fs::exists(kBin / name)) return false;
  return true;
}

std::string snapshot_keys(const ordered_json& snapshot) {
  std::string keys;
  for (const auto& [key, value] : snapshot.items()) keys += key + " ";
  return keys;
}

// A deeplink task whose first result posting fails, a task without entry_type, a task with a
// hostile run_id and a search task during which the node is asked to stop.
TEST(NodeEndToEnd, CollectsReportsRetriesPostingAndStopsAfterTheRunningTask) {
  if (!prerequisites_built())
    GTEST_SKIP() << "the node, local cloud or phone simulator is not built";
  testing::TempDir tmp;
  const ordered_json tasks = ordered_json::parse(R"([
    {"run_id": "e2e-deeplink", "entry_type": "deeplink", "entry_value": "1009523", "title": "晨雾"},
    {"run_id": "e2e-no-type", "entry_value": "1009523"},
    {"run_id": "../../escape", "entry_type": "deeplink", "entry_value": "1009523"},
    {"run_id": "e2e-search", "entry_type": "keyword", "entry_value": "晨雾淡香水"}
  ])");
  NodeRun run(tmp.path(), tasks, /*failing_result_posts=*/1, kScenario);

  // Stop once the last task is under way: it must still be finished and reported.
  ASSERT_TRUE(eventually([&] { return fs::exists(tmp.path() / "data/runs/e2e-search"); }, 300s))
      << run.node_output();
  run.node().signal(SIGTERM);
  auto status = run.node().wait(300s);
  ASSERT_TRUE(status.has_value()) << run.node_output();
  EXPECT_EQ(*status, 0) << run.node_output();

  const std::string console = run.node_output();
  EXPECT_EQ(console.find(kToken), std::string::npos) << "the token must never be printed";
  EXPECT_NE(console.rfind("节点已退出"), std::string::npos);

  // The deeplink result was refused once, kept, and posted again: counted once.
  const auto results = run.results();
  ASSERT_EQ(results.size(), 2u) << run.cloud_output();
  EXPECT_EQ(results[0]["run_id"], "e2e-deeplink");
  EXPECT_EQ(results[1]["run_id"], "e2e-search");
  const ordered_json expected = read_json(fs::path(VTQ_TEST_DATA_DIR) / "e2e" / "snapshot.json");
  for (const auto& result : results) {
    SCOPED_TRACE(result["run_id"].get<std::string>());
    const ordered_json& body = result["body"];
    EXPECT_EQ(snapshot_keys(body), "snapshot device_serial duration_seconds ");
    EXPECT_EQ(body["device_serial"], "SIM001");
    EXPECT_TRUE(body["duration_seconds"].is_number_integer());
    EXPECT_EQ(snapshot_keys(body["snapshot"]), snapshot_keys(expected));
    EXPECT_EQ(body["snapshot"].dump(2), expected.dump(2));
  }

  const auto failures = run.failures();
  ASSERT_EQ(failures.size(), 2u) << run.cloud_output();
  EXPECT_EQ(failures[0]["run_id"], "e2e-no-type");
  EXPECT_EQ(failures[0]["body"]["error"], "'entry_type'");
  EXPECT_EQ(failures[0]["body"]["device_serial"], "SIM001");
  EXPECT_EQ(failures[1]["run_id"], "../../escape");
  EXPECT_FALSE(failures[1]["body"]["error"].get<std::string>().empty());

  // The hostile run_id created nothing anywhere: only the two legitimate runs (and the task
  // without entry_type, whose run directory exists) are under runs/, nothing beside data/.
  std::vector<std::string> runs;
  for (const auto& entry : fs::directory_iterator(tmp.path() / "data" / "runs"))
    runs.push_back(entry.path().filename().string());
  std::sort(runs.begin(), runs.end());
  EXPECT_EQ(runs, (std::vector<std::string>{"e2e-deeplink", "e2e-no-type", "e2e-search"}));
  EXPECT_FALSE(fs::exists(tmp.path() / "escape"));
  EXPECT_FALSE(fs::exists(tmp.path().parent_path() / "escape"));
  EXPECT_TRUE(fs::exists(tmp.path() / "data/runs/e2e-deeplink/attempt_01"));
}

// A login wall ends the scrape after one attempt with the login failure text.
TEST(NodeEndToEnd, LoginWallFailsAfterOneAttempt) {
  if (!prerequisites_built())
    GTEST_SKIP() << "the node, local cloud or phone simulator is not built";
  testing::TempDir tmp;
  ordered_json scenario = read_json(kScenario / "scenario.json");
  for (auto& [name, screen] : scenario["screens"].items())
    screen["dump"] = (kScenario / screen["dump"].get<std::string>()).string();
  // The product page opens with a banner asking to log in.
  scenario["screens"]["detail"]["dump"] =
      (fs::path(VTQ_TEST_DATA_DIR) / "e2e" / "detail_login_banner.xml").string();
  std::ofstream(tmp.path() / "login_scenario.json") << scenario.dump();

  const ordered_json tasks = ordered_json::parse(
      R"([{"run_id": "e2e-login", "entry_type": "deeplink", "entry_value": "1009523"}])");
  NodeRun run(tmp.path(), tasks, 0, tmp.path() / "login_scenario.json");
  ASSERT_TRUE(eventually([&] { return run.outcomes() >= 1; }, 300s)) << run.node_output();
  run.node().signal(SIGTERM);
  EXPECT_EQ(run.node().wait(60s), std::optional<int>(0));

  const auto failures = run.failures();
  ASSERT_EQ(failures.size(), 1u);
  const std::string error = failures[0]["body"]["error"];
  EXPECT_NE(error.find("登录"), std::string::npos) << error;
  EXPECT_TRUE(fs::exists(tmp.path() / "data/runs/e2e-login/attempt_01"));
  EXPECT_FALSE(fs::exists(tmp.path() / "data/runs/e2e-login/attempt_02"));
}

}  // namespace
}  // namespace vtq
