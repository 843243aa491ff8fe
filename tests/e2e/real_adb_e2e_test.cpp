// The node end to end through the real adb client and a private adb server, with the simulated
// phones attached as adb devices (`vtq-phone-sim device`). adb is required: a missing or
// broken adb fails these tests.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/adb/adb_controller.h"
#include "support/node_run.h"
#include "support/private_adb_server.h"
#include "support/temp_dir.h"

namespace vtq {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::eventually;
using testing::NodeRun;
using testing::NodeSetup;
using testing::PrivateAdbServer;
using testing::read_json;
using testing::read_jsonl;
using namespace std::chrono_literals;

const fs::path kBin = VTQ_BINARY_DIR;
const fs::path kSim = kBin / "vtq-phone-sim";
const fs::path kScenario = fs::path(VTQ_TEST_DATA_DIR) / "dewu";

// The bundled scenario with other phones and faults, written beside the test's files.
fs::path scenario_with(const fs::path& dir, const std::string& name, const ordered_json& devices,
                       const ordered_json& faults) {
  ordered_json scenario = read_json(kScenario / "scenario.json");
  for (auto& [screen_name, screen] : scenario["screens"].items()) {
    screen["dump"] = (kScenario / screen["dump"].get<std::string>()).string();
    if (screen.contains("screenshot"))
      screen["screenshot"] = (kScenario / screen["screenshot"].get<std::string>()).string();
  }
  scenario["devices"] = devices;
  scenario["faults"] = faults;
  const fs::path path = dir / (name + ".json");
  std::ofstream(path) << scenario.dump();
  return path;
}

NodeSetup through(const PrivateAdbServer& adb) {
  NodeSetup setup;
  setup.adb_environment = adb.environment();
  setup.adb_environment["ADB_PATH"] = adb.adb();
  return setup;
}

// The phone-shell commands a simulated phone received, as its shell split them.
std::vector<ordered_json> shell_log(const fs::path& state) {
  return read_jsonl(state / "shell.log");
}

// The node's commands reach the phone's shell as the node quoted them: every word whole, with
// `&`, `?`, `'` and `$` inside; the same word unquoted is cut by the phone's shell.
TEST(RealAdb, QuotedWordsArriveWholeUnquotedOnesAreCut) {
  testing::TempDir tmp;
  PrivateAdbServer adb(tmp.path());
  const auto serial = adb.attach(kSim, kScenario, tmp.path() / "phone", {"device"}).at(0);

  struct Case {
    std::string word;
    bool quoted;
    std::vector<std::string> first_argv;  // the first command the phone's shell ran
    std::string sep;                      // the operator that ended it
  };
  const std::string url = "https://m.example.com/p?spuId=1&src='a b'$HOME";
  const Case cases[] = {
      {url, true, {"am", "start", "-d", url}, ""},
      {"it's $5 & more", true, {"am", "start", "-d", "it's $5 & more"}, ""},
      {"x?a=1&b=2", false, {"am", "start", "-d", "x?a=1"}, "&"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    const std::size_t before = shell_log(tmp.path() / "phone").size();
    adb.run({"-s", serial, "shell", "am", "start", "-d", c.quoted ? shell_quote(c.word) : c.word});
    const auto lines = shell_log(tmp.path() / "phone");
    ASSERT_GT(lines.size(), before);
    EXPECT_EQ(lines[before]["argv"].get<std::vector<std::string>>(), c.first_argv);
    EXPECT_EQ(lines[before]["sep"], c.sep);
    EXPECT_EQ(lines[before]["serial"], "SIM001");
  }
}

// Files go both ways through sync (a big one in several DATA blocks, bytes exact), exec output is
// exact, and a missing file's pull fails with adb's own text.
TEST(RealAdb, SyncMovesFilesWholeAndExecOutputIsExact) {
  testing::TempDir tmp;
  PrivateAdbServer adb(tmp.path());
  const auto serial = adb.attach(kSim, kScenario, tmp.path() / "phone", {"device"}).at(0);
  std::string bytes;
  for (int i = 0; i < 150'000; ++i) bytes += static_cast<char>((i * 7919) & 0xff);
  std::ofstream(tmp.path() / "sent.bin", std::ios::binary) << bytes;
  adb.run({"-s", serial, "push", (tmp.path() / "sent.bin").string(), "/sdcard/x.bin"});
  EXPECT_EQ(adb.run({"-s", serial, "shell", "ls", "/sdcard/x.bin"}), "/sdcard/x.bin\n");
  const std::string pulled =
      adb.run({"-s", serial, "pull", "/sdcard/x.bin", (tmp.path() / "back.bin").string()});
  EXPECT_NE(pulled.find("1 file pulled"), std::string::npos) << pulled;
  std::ifstream back(tmp.path() / "back.bin", std::ios::binary);
  const std::string returned((std::istreambuf_iterator<char>(back)), {});
  EXPECT_TRUE(returned == bytes) << "pulled " << returned.size() << " of " << bytes.size();

  EXPECT_EQ(adb.run({"-s", serial, "exec-out", "wm size"}), "Physical size: 1080x2400\n");
  EXPECT_EQ(adb.run({"-s", serial, "pull", "/sdcard/none.xml", (tmp.path() / "n").string()}),
            "adb: error: failed to stat remote object '/sdcard/none.xml': No such file or "
            "directory\n");
}

// The deeplink and search tasks give the same snapshots as through the command-line simulator.
TEST(RealAdb, DeeplinkAndSearchCollectTheSameSnapshots) {
  testing::TempDir tmp;
  PrivateAdbServer adb(tmp.path());
  const auto serial = adb.attach(kSim, kScenario, tmp.path() / "phone", {"device"}).at(0);
  const ordered_json tasks = ordered_json::parse(R"([
    {"run_id": "adb-deeplink", "entry_type": "deeplink", "entry_value": "1009523"},
    {"run_id": "adb-search", "entry_type": "keyword", "entry_value": "晨雾淡香水"}
  ])");
  NodeRun run(tmp.path(), tasks, 0, kScenario, through(adb));
  ASSERT_TRUE(eventually([&] { return run.outcomes() >= 2; }, 300s)) << run.node_output();
  run.node().signal(SIGTERM);
  EXPECT_EQ(run.node().wait(60s), std::optional<int>(0)) << run.node_output();

  EXPECT_TRUE(run.failures().empty()) << run.cloud_output();
  const auto results = run.results();
  ASSERT_EQ(results.size(), 2u);
  const ordered_json expected = read_json(fs::path(VTQ_TEST_DATA_DIR) / "e2e" / "snapshot.json");
  for (const auto& result : results) {
    SCOPED_TRACE(result["run_id"].get<std::string>());
    EXPECT_EQ(result["body"]["device_serial"], serial);
    EXPECT_EQ(result["body"]["snapshot"].dump(2), expected.dump(2));
  }
  // Every command the phone's shell split was one whole command: nothing cut by an operator.
  for (const auto& line : shell_log(tmp.path() / "phone")) {
    EXPECT_EQ(line["sep"], "") << line.dump();
    EXPECT_FALSE(line.contains("expansion")) << line.dump();
  }
}

// An unauthorized and an offline phone are listed to the cloud as such and never used.
TEST(RealAdb, UnauthorizedAndOfflinePhonesAreListedAndUnused) {
  testing::TempDir tmp;
  PrivateAdbServer adb(tmp.path());
  const fs::path scenario = scenario_with(tmp.path(), "unusable", ordered_json::parse(R"([
    {"serial": "LOCKED", "state": "unauthorized"}, {"serial": "STUCK", "state": "offline"}])"),
                                          ordered_json::array());
  const auto serials =
      adb.attach(kSim, scenario, tmp.path() / "phone", {"unauthorized", "offline"});
  const ordered_json tasks = ordered_json::parse(
      R"([{"run_id": "adb-waiting", "entry_type": "deeplink", "entry_value": "1009523"}])");
  NodeRun run(tmp.path(), tasks, 0, scenario, through(adb));
  ASSERT_TRUE(eventually([&] { return !run.heartbeats().empty(); }, 60s)) << run.node_output();
  run.node().signal(SIGTERM);
  EXPECT_EQ(run.node().wait(60s), std::optional<int>(0)) << run.node_output();

  const auto devices = run.heartbeats().front()["body"]["devices"];
  ASSERT_EQ(devices.size(), 2u) << devices.dump();
  std::vector<std::pair<std::string, std::string>> listed;
  for (const auto& d : devices) {
    listed.emplace_back(d["serial"], d["connection_status"]);
    EXPECT_TRUE(d["model"].is_null()) << d.dump();
  }
  std::sort(listed.begin(), listed.end());
  std::vector<std::pair<std::string, std::string>> wanted{{serials[0], "unauthorized"},
                                                          {serials[1], "offline"}};
  std::sort(wanted.begin(), wanted.end());
  EXPECT_EQ(listed, wanted);
  EXPECT_EQ(run.outcomes(), 0u) << "no phone was usable: " << run.cloud_output();
  EXPECT_FALSE(fs::exists(tmp.path() / "data/runs/adb-waiting"));
}

// A dump that cannot be pulled (the first one of each of the first task's three attempts) fails
// its task with adb's reason, printed on stdout, in the failure text; then the phone disappears
// in the middle of the next task (pulling the home screen's dump, so that the failure comes
// at once rather than after many waits for a screen), which fails with a reason too, and the
// node carries on until it is stopped.
TEST(RealAdb, PullFailureAndLostPhoneReportTheirReasons) {
  testing::TempDir tmp;
  PrivateAdbServer adb(tmp.path());
  const fs::path scenario =
      scenario_with(tmp.path(), "faults", ordered_json::parse(R"([{"serial": "SIM001"}])"),
                    ordered_json::parse(R"([
    {"match": "pull", "effect": "fail", "screen": "popup_update", "times": 3},
    {"match": "pull", "effect": "gone", "screen": "home"}])"));
  adb.attach(kSim, scenario, tmp.path() / "phone", {"device"});
  const ordered_json tasks = ordered_json::parse(R"([
    {"run_id": "adb-unreadable", "entry_type": "deeplink", "entry_value": "1009523"},
    {"run_id": "adb-vanishing", "entry_type": "keyword", "entry_value": "晨雾淡香水"}
  ])");
  NodeRun run(tmp.path(), tasks, 0, scenario, through(adb));
  ASSERT_TRUE(eventually([&] { return run.outcomes() >= 2; }, 420s)) << run.node_output();
  // The node is still running after the phone left, and stops cleanly when asked.
  EXPECT_FALSE(run.node().wait(0s).has_value()) << run.node_output();
  run.node().signal(SIGTERM);
  EXPECT_EQ(run.node().wait(60s), std::optional<int>(0)) << run.node_output();

  const auto failures = run.failures();
  ASSERT_EQ(failures.size(), 2u) << run.cloud_output();
  const std::string unreadable = failures[0]["body"]["error"];
  EXPECT_EQ(failures[0]["run_id"], "adb-unreadable");
  EXPECT_NE(unreadable.find("remote open failed: Permission denied"), std::string::npos)
      << unreadable;
  EXPECT_EQ(failures[1]["run_id"], "adb-vanishing");
  const std::string vanished = failures[1]["body"]["error"];
  EXPECT_NE(vanished.find("error: device"), std::string::npos) << vanished;
}

// Once the fixture is gone nothing serves or uses its socket, not even a server started by an
// adb client that outlived its parent and ran after the server stopped (as an adb command of a
// killed node does).
TEST(RealAdb, NothingIsLeftOnTheSocketAfterTheServerStops) {
  testing::TempDir tmp;
  std::string socket;
  {
    PrivateAdbServer adb(tmp.path());
    adb.attach(kSim, kScenario, tmp.path() / "phone", {"device"});
    socket = adb.server_socket();
    testing::ChildProcess parent({"/bin/sh", "-c", "(sleep 0.5; \"$0\" devices) &", adb.adb()},
                                 adb.environment(), tmp.path() / "orphan.log",
                                 testing::ChildProcess::Environment::exactly);
    ASSERT_EQ(parent.wait(10s), std::optional<int>(0));
    ASSERT_FALSE(testing::processes_naming(socket).empty());
  }
  // Past the moment the orphaned client would have run.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(testing::processes_naming(socket), std::vector<pid_t>{});
}

}  // namespace
}  // namespace vtq
