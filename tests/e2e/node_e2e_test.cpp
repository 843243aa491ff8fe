// The built node, local cloud and simulated phone as separate processes, end to end.
// Each scrape here runs the flows' real pauses, so the cases share node runs where they can.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/node_run.h"
#include "support/temp_dir.h"

namespace vtq {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::ChildProcess;
using testing::eventually;
using testing::NodeRun;
using testing::NodeSetup;
using testing::read_json;
using testing::read_jsonl;
using namespace std::chrono_literals;

const fs::path kBin = VTQ_BINARY_DIR;
const fs::path kScenario = fs::path(VTQ_TEST_DATA_DIR) / "dewu";
constexpr const char* kToken = testing::NODE_RUN_TOKEN;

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

  // Stop once the last task's first attempt is under way: it must still be finished and
  // reported. (Its run folder alone is not enough: a stop before the first attempt starts takes
  // no new work.)
  ASSERT_TRUE(eventually(
      [&] { return fs::exists(tmp.path() / "data/runs/e2e-search/attempt_01"); }, 300s))
      << run.node_output();
  run.node().signal(SIGTERM);
  auto status = run.node().wait(300s);
  ASSERT_TRUE(status.has_value()) << run.node_output();
  EXPECT_EQ(*status, 0) << run.node_output();

  const std::string console = run.node_output();
  EXPECT_EQ(console.find(kToken), std::string::npos) << "the token must never be printed";
  EXPECT_NE(console.rfind("节点已退出"), std::string::npos);

  // The deeplink result was refused once, kept without holding up the later tasks, and posted
  // again (at the latest as the node stopped): counted once.
  const auto results = run.results();
  ASSERT_EQ(results.size(), 2u) << run.cloud_output();
  std::set<std::string> result_runs;
  for (const auto& result : results) result_runs.insert(result["run_id"].get<std::string>());
  EXPECT_EQ(result_runs, (std::set<std::string>{"e2e-deeplink", "e2e-search"}));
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
  for (auto& [name, screen] : scenario["screens"].items()) {
    screen["dump"] = (kScenario / screen["dump"].get<std::string>()).string();
    if (screen.contains("screenshot"))
      screen["screenshot"] = (kScenario / screen["screenshot"].get<std::string>()).string();
  }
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

// The run a pulled dump belongs to and the phone it came from, read from a command-log line
// such as "-s SIM002 pull /sdcard/x.xml /tmp/…/data/runs/RUN/attempt_01/home_01.xml".
struct PulledDump {
  std::string serial;
  std::string run_id;
};

std::optional<PulledDump> pulled_dump(const std::string& line) {
  std::istringstream words(line);
  std::string dash_s, serial, verb, remote, local;
  if (!(words >> dash_s >> serial >> verb >> remote >> local)) return std::nullopt;
  if (dash_s != "-s" || verb != "pull") return std::nullopt;
  const fs::path path(local);
  for (auto it = path.begin(); it != path.end(); ++it) {
    if (*it == "runs" && std::next(it) != path.end())
      return PulledDump{serial, std::next(it)->string()};
  }
  return std::nullopt;
}

// Three phones with --parallel: nine tasks queued; the node is stopped once the sixth has
// started. The six started tasks finish on their phones, side by side, and are reported; the
// last three are never taken. Heartbeats keep their spacing while every phone is busy.
TEST(NodeEndToEnd, ParallelPhonesCollectAtOnceAndFinishTheirTasksOnStop) {
  if (!prerequisites_built())
    GTEST_SKIP() << "the node, local cloud or phone simulator is not built";
  testing::TempDir tmp;
  const std::vector<std::string> phones{"SIM001", "SIM002", "SIM003"};
  ordered_json tasks = ordered_json::array();
  for (int i = 1; i <= 9; ++i) {
    tasks.push_back({{"run_id", "e2e-par-" + std::to_string(i)},
                     {"entry_type", "deeplink"},
                     {"entry_value", "1009523"}});
  }
  NodeRun run(tmp.path(), tasks, 0, kScenario,
              NodeSetup{{"--parallel"}, "SIM001,SIM002,SIM003", {}});

  // The stop comes once the sixth task has started and the second heartbeat is in: the loop
  // heartbeats only until a stop, so both must fall while the phones are collecting.
  ASSERT_TRUE(eventually(
      [&] {
        return fs::exists(tmp.path() / "data/runs/e2e-par-6") && run.heartbeats().size() >= 2;
      },
      300s))
      << "sixth task started: " << fs::exists(tmp.path() / "data/runs/e2e-par-6")
      << ", heartbeats: " << run.heartbeats().size() << "\n"
      << run.node_output();
  const std::size_t reported_before_stop = run.outcomes();
  run.node().signal(SIGTERM);
  const auto status = run.node().wait(300s);
  ASSERT_TRUE(status.has_value()) << run.node_output();
  EXPECT_EQ(*status, 0) << run.node_output();
  EXPECT_LT(reported_before_stop, 6u) << "the stop must come while tasks are running";

  const std::string console = run.node_output();
  EXPECT_EQ(console.find(kToken), std::string::npos) << "the token must never be printed";
  EXPECT_NE(console.rfind("节点已退出"), std::string::npos);

  // Every started task was finished and reported; nothing was taken after the stop.
  std::set<std::string> started;
  for (const auto& entry : fs::directory_iterator(tmp.path() / "data" / "runs"))
    started.insert(entry.path().filename().string());
  const std::set<std::string> first_six{"e2e-par-1", "e2e-par-2", "e2e-par-3",
                                        "e2e-par-4", "e2e-par-5", "e2e-par-6"};
  EXPECT_EQ(started, first_six);
  for (const char* untouched : {"e2e-par-7", "e2e-par-8", "e2e-par-9"})
    EXPECT_EQ(run.cloud_output().find(untouched), std::string::npos) << untouched;
  EXPECT_TRUE(run.failures().empty()) << run.cloud_output();

  const auto results = run.results();
  const ordered_json expected = read_json(fs::path(VTQ_TEST_DATA_DIR) / "e2e" / "snapshot.json");
  std::set<std::string> reported;
  std::map<std::string, std::string> phone_of;  // run_id -> device_serial
  std::map<std::string, int> tasks_per_phone;
  for (const auto& result : results) {
    const std::string run_id = result["run_id"];
    SCOPED_TRACE(run_id);
    EXPECT_TRUE(reported.insert(run_id).second) << "reported twice";
    const std::string serial = result["body"]["device_serial"];
    EXPECT_NE(std::find(phones.begin(), phones.end(), serial), phones.end()) << serial;
    phone_of[run_id] = serial;
    ++tasks_per_phone[serial];
    EXPECT_EQ(result["body"]["snapshot"].dump(2), expected.dump(2));
  }
  EXPECT_EQ(reported, first_six) << run.cloud_output();
  for (const auto& phone : phones) EXPECT_GE(tasks_per_phone[phone], 1) << phone << " unused";

  // The phones worked side by side: each task's dumps span a window of the simulator's
  // command log, all three phones' windows overlap somewhere, and one phone never runs two
  // tasks at once.
  const std::vector<std::string> commands = run.phone_commands();
  std::map<std::string, std::pair<std::size_t, std::size_t>> window;  // run_id -> first, last
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const auto dump = pulled_dump(commands[i]);
    if (!dump) continue;
    EXPECT_EQ(dump->serial, phone_of[dump->run_id]) << commands[i];
    auto [it, added] = window.try_emplace(dump->run_id, i, i);
    if (!added) it->second.second = i;
  }
  ASSERT_EQ(window.size(), 6u) << "every task pulls dumps into its run directory";
  std::size_t most_at_once = 0;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    std::set<std::string> busy;
    for (const auto& [run_id, span] : window) {
      if (span.first <= i && i <= span.second) {
        EXPECT_TRUE(busy.insert(phone_of[run_id]).second)
            << phone_of[run_id] << " runs two tasks at once at command " << i;
      }
    }
    most_at_once = std::max(most_at_once, busy.size());
  }
  EXPECT_EQ(most_at_once, phones.size());

  // The presence loop heartbeats on its own while every phone is busy: at least twice during
  // the run, 30 s apart give or take 5 s, each listing the three phones.
  const auto beats = run.heartbeats();
  ASSERT_GE(beats.size(), 2u) << run.cloud_output();
  for (std::size_t i = 0; i < beats.size(); ++i) {
    std::vector<std::string> listed;
    for (const auto& device : beats[i]["body"]["devices"]) listed.push_back(device["serial"]);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, phones) << "heartbeat " << i;
    if (i == 0) continue;
    const std::int64_t gap_ms = beats[i]["received_at_ms"].get<std::int64_t>() -
                                beats[i - 1]["received_at_ms"].get<std::int64_t>();
    EXPECT_GE(gap_ms, 25'000) << "heartbeat " << i;
    EXPECT_LE(gap_ms, 35'000) << "heartbeat " << i;
  }
}

}  // namespace
}  // namespace vtq
