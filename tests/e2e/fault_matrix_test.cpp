// Delivery through faults, end to end: the built node, the local cloud and the simulated phone
// as separate processes, one short node run per fault. Whatever the fault, the cloud must end
// up holding every task's outcome, no other, and every copy it received of one outcome must
// carry that outcome's one Idempotency-Key.
//
// The tasks fail at once without touching the phone (no "entry_type", or a run_id that cannot
// name a folder), so no row waits for a scrape; the local cloud asks for the node's shortest
// poll interval.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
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
using Clock = std::chrono::steady_clock;

const fs::path kBin = VTQ_BINARY_DIR;
const fs::path kScenario = fs::path(VTQ_TEST_DATA_DIR) / "dewu";
constexpr const char* kToken = "fault-matrix-token-51c2e8";

// A request in flight ends a second after a stop; the last try of a waiting outcome gets the
// same second. Beyond that the node has no reason to linger.
constexpr auto kStopLimit = 5s;
// Long enough for the slowest row: two 10 s waits before the first heartbeat is answered and a
// back-off of up to 12 s after it.
constexpr auto kDeliveryLimit = 90s;

// What the cloud received for one posting, as recorded in its attempts.jsonl.
struct Attempt {
  std::string run_id;
  std::string kind;
  std::optional<std::string> key;
  ordered_json status;  // the HTTP status, or the name of an answer that never completed
  bool delivered() const { return status.is_number_integer() && status.get<int>() == 200; }
  bool hanging() const { return status.is_string(); }
};

// Every attempt recorded so far, in arrival order; a line still being written is left out.
std::vector<Attempt> read_attempts(const fs::path& store) {
  std::vector<Attempt> attempts;
  std::ifstream in(store / "attempts.jsonl");
  for (std::string line; std::getline(in, line);) {
    const ordered_json record = ordered_json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!record.is_object()) continue;
    Attempt attempt;
    attempt.run_id = record.value("run_id", "");
    attempt.kind = record.value("kind", "");
    if (record.contains("key") && record["key"].is_string()) attempt.key = record["key"];
    attempt.status = record.value("status", ordered_json());
    attempts.push_back(std::move(attempt));
  }
  return attempts;
}

std::set<std::string> delivered_runs(const std::vector<Attempt>& attempts) {
  std::set<std::string> runs;
  for (const auto& attempt : attempts)
    if (attempt.delivered()) runs.insert(attempt.run_id);
  return runs;
}

// The outcomes the node still holds on its disk: run_id -> ids of its ".pending.json" records.
std::map<std::string, std::set<std::string>> stored_pending(const fs::path& data) {
  std::map<std::string, std::set<std::string>> pending;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(data, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".pending.json") || !it->is_regular_file()) continue;
    std::ifstream in(it->path());
    const ordered_json record = ordered_json::parse(in, nullptr, /*allow_exceptions=*/false);
    if (record.is_object())
      pending[record.value("run_id", "")].insert(record.value("id", std::string()));
  }
  return pending;
}

// Leaves `count` failures waiting on the node's disk as an earlier run would have: run_ids
// "stored-<n>", each under its own key. Answers the run_ids.
std::vector<std::string> store_waiting(const fs::path& data, int count) {
  std::vector<std::string> run_ids;
  for (int i = 0; i < count; ++i) {
    const std::string run_id = "stored-" + std::to_string(i);
    const fs::path dir = data / "runs" / run_id;
    fs::create_directories(dir);
    char id[33];
    std::snprintf(id, sizeof id, "%032d", i);
    char name[96];
    std::snprintf(name, sizeof name, "outcome-%020d-%06d-%s.pending.json", i + 1, 0, id);
    ordered_json record = {{"id", id},
                           {"run_id", run_id},
                           {"kind", "failure"},
                           {"payload", {{"error", "'entry_type'"}, {"device_serial", "SIM001"}}},
                           {"message", "采集失败 · 'entry_type'"}};
    std::ofstream(dir / name) << record.dump();
    run_ids.push_back(run_id);
  }
  return run_ids;
}

// A loopback port free right now: bound by the system, then released for a later listener.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

std::string missing_programs() {
  std::string missing;
  for (const char* name : {"vtq-agent", "vtq-devcloud", "vtq-phone-sim"})
    if (!fs::exists(kBin / name)) missing += " " + (kBin / name).string();
  return missing;
}

// How the row's first node run goes and ends.
enum class Course {
  kUntilDelivered,   // runs until the cloud holds every outcome, then is stopped: exit 0
  kUntilOneRetried,  // runs until the other outcomes are in and the refused run was tried
                     // again, then is stopped: exit 0
  kStopWhileStuck,   // is stopped while a posting hangs: exit 0 within kStopLimit
  kKillWhileStuck,   // is killed (SIGKILL) while a posting hangs
  kKillAfterAnswer,  // is killed (SIGKILL) as soon as the cloud has answered a posting
  kKillMidTask,      // is killed (SIGKILL) while its task runs on the phone
  kRejected,         // is turned away by the cloud mid-run and ends by itself: exit 2
};

struct FaultRow {
  const char* name;
  std::vector<std::string> run_ids;  // one task each, with `entry_type` (none: it fails at once)
  const char* entry_type = nullptr;
  int phone_latency_ms = 0;                     // every phone command takes this long
  std::vector<std::string> cloud_options = {};  // the fault, scripted in the first local cloud
  Course course;
  bool cloud_late = false;        // the cloud starts only once the node has tried it
  bool data_dir_blocked = false;  // a regular file stands where the outcomes' folder goes
  bool restart = false;           // a second node run against a healthy cloud follows
  int max_copies = 1;             // copies of one outcome the cloud may receive
  const char* refused_run = "";   // kUntilOneRetried: the run the cloud refuses
  int stored = 0;                 // failures an earlier run left waiting on the node's disk
  bool parallel = false;          // the node runs with --parallel
  // Tasks queued after the row's own, which the node must never take: it is stopped first.
  std::vector<std::string> untaken = {};
  std::chrono::seconds stop_limit = kStopLimit;          // kStopWhileStuck: SIGTERM to exit
  std::chrono::seconds delivery_limit = kDeliveryLimit;  // for the restart to deliver it all
};

std::ostream& operator<<(std::ostream& out, const FaultRow& row) {
  return out << row.name;
}

const FaultRow kRows[] = {
    {.name = "CloudDownAtStart",
     .run_ids = {"down-1", "../down-2"},
     .course = Course::kUntilDelivered,
     .cloud_late = true},
    {.name = "ServerErrorsForAWhile",
     .run_ids = {"err-1", "err-2"},
     .cloud_options = {"--fail-posts", "3"},
     .course = Course::kUntilDelivered},
    {.name = "OneRunRefusedForEver",
     .run_ids = {"refused", "later-1", "later-2"},
     .cloud_options = {"--fail-run", "refused"},
     .course = Course::kUntilOneRetried,
     .restart = true,
     .refused_run = "refused"},
    {.name = "GarbagePollsAndRedirectedPosts",
     .run_ids = {"odd-1", "odd-2"},
     .cloud_options = {"--garbage-polls", "2", "--redirect-posts", "2"},
     .course = Course::kUntilDelivered},
    // The stop's last try of the waiting outcome hangs too, and the stop takes no new task.
    {.name = "StalledPost",
     .run_ids = {"stall-1"},
     .cloud_options = {"--stall-posts", "2"},
     .course = Course::kStopWhileStuck,
     .restart = true,
     .untaken = {"untaken-1"}},
    // A thousand outcomes wait and no posting is ever answered: the phone still gets its task,
    // and the stop is short.
    {.name = "ThousandWaitingAndNoPostingAnswered",
     .run_ids = {"fresh-1"},
     .cloud_options = {"--stall-posts", "1000000"},
     .course = Course::kStopWhileStuck,
     .restart = true,
     .stored = 1000,
     .parallel = true,
     .stop_limit = 10s,
     .delivery_limit = 240s},
    {.name = "DrippingPost",
     .run_ids = {"drip-1"},
     .cloud_options = {"--drip-posts", "2"},
     .course = Course::kStopWhileStuck,
     .restart = true},
    {.name = "RejectedMidRun",
     .run_ids = {"rej-1", "rej-2"},
     .cloud_options = {"--reject-posts-after", "1"},
     .course = Course::kRejected,
     .restart = true},
    // The runs can be written but their outcomes cannot be stored; the first posting fails, so
    // the outcome held in memory only has to wait and go again.
    {.name = "DataDirUnwritable",
     .run_ids = {"blocked-1", "../blocked-2"},
     .cloud_options = {"--fail-posts", "1"},
     .course = Course::kUntilDelivered,
     .data_dir_blocked = true},
    {.name = "KilledDuringPost",
     .run_ids = {"kill-1"},
     .cloud_options = {"--stall-posts", "1"},
     .course = Course::kKillWhileStuck,
     .restart = true},
    // The kill lands right after the answer, before or after the node marked the outcome
    // delivered: the restart may post it once more, with the same key.
    {.name = "KilledAfterAnswer",
     .run_ids = {"answered-1"},
     .course = Course::kKillAfterAnswer,
     .restart = true,
     .max_copies = 2},
    // A kill while the task runs on a slow phone, before its outcome is stored: the restart
    // reports the run as failed, once.
    {.name = "KilledMidTask",
     .run_ids = {"midtask-1"},
     .entry_type = "deeplink",
     .phone_latency_ms = 1500,
     .course = Course::kKillMidTask,
     .restart = true},
};

// One row's processes, all under a fresh temporary directory: the local clouds share one store,
// the node runs share one data directory.
class Scene {
 public:
  explicit Scene(const fs::path& dir) : dir_(dir) {}

  fs::path store() const { return dir_ / "cloud"; }
  fs::path data() const { return dir_ / "data"; }
  std::vector<Attempt> attempts() const { return read_attempts(store()); }
  // Heartbeats received by every cloud so far.
  std::size_t heartbeats() const {
    std::ifstream in(store() / "heartbeats.jsonl");
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  }

  // Starts a local cloud handing out `tasks` on `port` (0: any), scripted with `options`.
  std::unique_ptr<ChildProcess> start_cloud(int port, const ordered_json& tasks,
                                            const std::vector<std::string>& options) {
    const std::string n = std::to_string(++clouds_);
    const fs::path tasks_file = dir_ / ("tasks-" + n + ".json");
    const fs::path port_file = dir_ / ("port-" + n);
    std::ofstream(tasks_file) << tasks.dump();
    std::vector<std::string> argv{(kBin / "vtq-devcloud").string(),
                                  "--tasks",
                                  tasks_file.string(),
                                  "--store",
                                  store().string(),
                                  "--port",
                                  std::to_string(port),
                                  "--port-file",
                                  port_file.string(),
                                  "--poll-interval",
                                  "5"};
    argv.insert(argv.end(), options.begin(), options.end());
    auto cloud = std::make_unique<ChildProcess>(
        argv, std::map<std::string, std::string>{{"VTQ_DEVCLOUD_TOKEN", kToken}},
        dir_ / ("cloud-" + n + ".log"));
    EXPECT_TRUE(
        eventually([&] { return fs::exists(port_file) && fs::file_size(port_file) > 0; }, 10s))
        << cloud->output();
    std::ifstream(port_file) >> port_;
    return cloud;
  }

  // Starts a node against the port of the last cloud started (or `port`, given before it).
  std::unique_ptr<ChildProcess> start_node(std::optional<int> port = std::nullopt,
                                           bool parallel = false) {
    if (port) port_ = *port;
    if (scenario_.empty()) scenario_ = kScenario;
    const std::string n = std::to_string(++nodes_);
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{(kBin / "vtq-agent").string(), "--server",
                                 "http://127.0.0.1:" + std::to_string(port_) + "/api", "--data-dir",
                                 data().string()},
        std::map<std::string, std::string>{{"VTQ_AGENT_TOKEN", kToken},
                                           {"ADB_PATH", (kBin / "vtq-phone-sim").string()},
                                           {"VTQ_SIM_SCENARIO", scenario_.string()},
                                           {"VTQ_SIM_STATE", (dir_ / "phone").string()},
                                           {"VTQ_SIM_SERIALS", ""},
                                           {"VTQ_PARALLEL", parallel ? "1" : ""},
                                           {"VTQ_SERVER", ""}},
        dir_ / ("node-" + n + ".log"));
  }

  // Makes every phone command of the simulated phone take `ms`, for the node runs to come.
  void slow_phone(int ms) {
    ordered_json s = ordered_json::parse(std::ifstream(kScenario / "scenario.json"));
    for (auto& [name, screen] : s["screens"].items())
      screen["dump"] = (kScenario / screen["dump"].get<std::string>()).string();
    s["latency_ms"] = ms;
    scenario_ = dir_ / "slow-scenario.json";
    std::ofstream(scenario_) << s.dump();
  }

  // The simulated phone at its own speed again, for the node runs to come.
  void phone_at_own_speed() { scenario_ = kScenario; }

  // Whether the node has listed the phones, which it does just before its first heartbeat.
  bool phones_listed() const {
    std::error_code ec;
    return fs::file_size(dir_ / "phone" / "commands.log", ec) > 0 && !ec;
  }

  // Everything the processes printed, for failure messages.
  std::string logs() const {
    std::string text;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (entry.path().extension() != ".log") continue;
      std::ifstream in(entry.path());
      std::stringstream content;
      content << in.rdbuf();
      text += "== " + entry.path().filename().string() + "\n" + content.str();
    }
    return text;
  }

 private:
  fs::path dir_;
  int clouds_ = 0;
  int nodes_ = 0;
  int port_ = 0;
  fs::path scenario_;  // the simulated phone's scenario; kScenario when empty
};

// Sends `sig` and waits for the program's end; the time it took is put in `took`.
std::optional<int> end_with(ChildProcess& process, int sig, std::chrono::milliseconds limit,
                            Clock::duration* took = nullptr) {
  const auto sent = Clock::now();
  process.signal(sig);
  auto status = process.wait(limit);
  if (took) *took = Clock::now() - sent;
  return status;
}

class FaultMatrix : public ::testing::TestWithParam<FaultRow> {};

TEST_P(FaultMatrix, CloudHoldsEveryOutcomeOnceUnderOneKey) {
  const FaultRow& row = GetParam();
  const std::string missing = missing_programs();
  ASSERT_TRUE(missing.empty()) << "build the node, local cloud and phone simulator first;"
                               << " missing:" << missing;
  testing::TempDir tmp;
  Scene scene(tmp.path());
  std::vector<std::string> run_ids = row.run_ids;
  ordered_json tasks = ordered_json::array();
  for (const auto& run_id : row.run_ids) {
    tasks.push_back({{"run_id", run_id}, {"entry_value", "1009523"}});
    if (row.entry_type) tasks.back()["entry_type"] = row.entry_type;
  }
  if (row.phone_latency_ms != 0) scene.slow_phone(row.phone_latency_ms);
  for (const auto& run_id : row.untaken)
    tasks.push_back({{"run_id", run_id}, {"entry_value", "1009523"}});
  for (const auto& run_id : store_waiting(scene.data(), row.stored)) run_ids.push_back(run_id);
  const std::set<std::string> all_runs(run_ids.begin(), run_ids.end());

  if (row.data_dir_blocked) {
    fs::create_directories(scene.data());
    // A regular file where a folder must go stops writes even for root, unlike permissions.
    std::ofstream(scene.data() / "outcomes") << "not a folder\n";
  }

  // First run: the fault.
  std::unique_ptr<ChildProcess> cloud;
  std::unique_ptr<ChildProcess> node;
  if (row.cloud_late) {
    const int port = free_port();
    ASSERT_GT(port, 0) << "no free loopback port";
    node = scene.start_node(port, row.parallel);
    ASSERT_TRUE(eventually([&] { return scene.phones_listed(); }, 30s)) << scene.logs();
    std::this_thread::sleep_for(500ms);  // its first heartbeat and task request find no cloud
    cloud = scene.start_cloud(port, tasks, row.cloud_options);
  } else {
    cloud = scene.start_cloud(0, tasks, row.cloud_options);
    node = scene.start_node(std::nullopt, row.parallel);
  }

  auto all_delivered = [&] { return delivered_runs(scene.attempts()) == all_runs; };
  auto any_attempt = [&](auto predicate) {
    return [&, predicate] {
      for (const auto& attempt : scene.attempts())
        if (predicate(attempt)) return true;
      return false;
    };
  };
  switch (row.course) {
    case Course::kUntilDelivered:
      ASSERT_TRUE(eventually(all_delivered, kDeliveryLimit)) << scene.logs();
      EXPECT_EQ(end_with(*node, SIGTERM, 10s), std::optional<int>(0)) << scene.logs();
      break;
    case Course::kUntilOneRetried: {
      const std::string refused = row.refused_run;
      std::set<std::string> others = all_runs;
      others.erase(refused);
      ASSERT_TRUE(eventually(
          [&] {
            const auto attempts = scene.attempts();
            int tries = 0;
            for (const auto& attempt : attempts) tries += attempt.run_id == refused;
            return delivered_runs(attempts) == others && tries >= 2;
          },
          kDeliveryLimit))
          << scene.logs();
      // The refused outcome waited on its own: the later tasks were taken and delivered
      // before it was tried a second time.
      const auto attempts = scene.attempts();
      std::size_t second_try = 0;
      for (std::size_t i = 0, tries = 0; i < attempts.size(); ++i)
        if (attempts[i].run_id == refused && ++tries == 2) second_try = i;
      for (std::size_t i = 0; i < attempts.size(); ++i) {
        if (attempts[i].run_id == refused) {
          EXPECT_EQ(attempts[i].status, 500) << "attempt " << i;
        } else if (attempts[i].delivered()) {
          EXPECT_LT(i, second_try) << attempts[i].run_id << " waited for " << refused;
        }
      }
      EXPECT_EQ(end_with(*node, SIGTERM, 10s), std::optional<int>(0)) << scene.logs();
      break;
    }
    case Course::kStopWhileStuck: {
      // Every task of the row is taken and its posting hangs; with outcomes waiting from an
      // earlier run, the phone does not wait for them.
      for (const auto& run_id : row.run_ids) {
        ASSERT_TRUE(
            eventually(any_attempt([&](const Attempt& a) { return a.run_id == run_id; }), 30s))
            << run_id << " was not taken\n"
            << scene.logs();
      }
      ASSERT_TRUE(eventually(any_attempt([](const Attempt& a) { return a.hanging(); }), 30s))
          << scene.logs();
      Clock::duration took{};
      const auto status = end_with(*node, SIGTERM, 30s, &took);
      EXPECT_EQ(status, std::optional<int>(0)) << scene.logs();
      EXPECT_LE(took, row.stop_limit)
          << "the node took " << std::chrono::duration<double>(took).count()
          << " s to stop with a posting in flight\n"
          << scene.logs();
      break;
    }
    case Course::kKillWhileStuck:
      ASSERT_TRUE(eventually(any_attempt([](const Attempt& a) { return a.hanging(); }), 30s))
          << scene.logs();
      EXPECT_EQ(end_with(*node, SIGKILL, 10s), std::optional<int>(128 + SIGKILL));
      break;
    case Course::kKillAfterAnswer:
      ASSERT_TRUE(eventually(any_attempt([](const Attempt& a) { return a.delivered(); }), 30s))
          << scene.logs();
      EXPECT_EQ(end_with(*node, SIGKILL, 10s), std::optional<int>(128 + SIGKILL));
      break;
    case Course::kKillMidTask: {
      // The run's lease is on disk from the moment the task is taken; the slow phone keeps the
      // task running well past it.
      const fs::path lease = scene.data() / "runs" / row.run_ids.front() / "lease.json";
      ASSERT_TRUE(eventually([&] { return fs::exists(lease); }, 60s)) << scene.logs();
      EXPECT_EQ(end_with(*node, SIGKILL, 10s), std::optional<int>(128 + SIGKILL));
      ASSERT_TRUE(scene.attempts().empty()) << "the task ended before the kill\n" << scene.logs();
      break;
    }
    case Course::kRejected:
      EXPECT_EQ(node->wait(kDeliveryLimit), std::optional<int>(2)) << scene.logs();
      break;
  }
  EXPECT_EQ(end_with(*cloud, SIGTERM, 10s), std::optional<int>(0)) << scene.logs();

  // What the cloud did not take is still on the node's disk, under the key it was sent with.
  const auto after_first = scene.attempts();
  const auto stored = stored_pending(scene.data());
  for (const auto& run_id : row.untaken) {
    EXPECT_EQ(stored.count(run_id), 0u) << run_id << " was taken after the stop";
    for (const auto& attempt : after_first)
      EXPECT_NE(attempt.run_id, run_id) << "taken after the stop";
  }
  for (const auto& run_id : run_ids) {
    // A run killed mid-task has no outcome yet: the restart makes it from the lease.
    if (delivered_runs(after_first).count(run_id) || row.data_dir_blocked ||
        row.course == Course::kKillMidTask)
      continue;
    SCOPED_TRACE(run_id);
    ASSERT_EQ(stored.count(run_id), 1u) << "undelivered and not stored\n" << scene.logs();
    ASSERT_EQ(stored.at(run_id).size(), 1u);
    for (const auto& attempt : after_first) {
      if (attempt.run_id != run_id) continue;
      EXPECT_EQ(attempt.key, *stored.at(run_id).begin());
    }
  }

  // Second run: a healthy cloud with nothing new to hand out, and the node started again.
  if (row.restart) {
    const std::size_t beats = scene.heartbeats();
    scene.phone_at_own_speed();
    cloud = scene.start_cloud(0, ordered_json::array(), {});
    node = scene.start_node();
    // Done once it is up (it heartbeats after its stored outcomes are loaded) and nothing
    // waits on its disk any more.
    ASSERT_TRUE(eventually(
        [&] {
          return scene.heartbeats() > beats && all_delivered() &&
                 stored_pending(scene.data()).empty();
        },
        row.delivery_limit))
        << scene.logs();
    EXPECT_EQ(end_with(*node, SIGTERM, 10s), std::optional<int>(0)) << scene.logs();
    EXPECT_EQ(end_with(*cloud, SIGTERM, 10s), std::optional<int>(0)) << scene.logs();
  }

  // Every outcome, and no other; each one's copies under one key.
  const auto attempts = scene.attempts();
  EXPECT_EQ(delivered_runs(attempts), all_runs) << scene.logs();
  std::map<std::string, std::set<std::string>> keys;  // run_id -> keys seen
  std::map<std::string, int> copies;                  // run_id -> postings the cloud took
  for (const auto& attempt : attempts) {
    SCOPED_TRACE(attempt.run_id);
    EXPECT_EQ(all_runs.count(attempt.run_id), 1u) << "not a task of this row";
    EXPECT_EQ(attempt.kind, "failure");
    ASSERT_TRUE(attempt.key.has_value()) << "posted without an Idempotency-Key";
    EXPECT_FALSE(attempt.key->empty());
    keys[attempt.run_id].insert(*attempt.key);
    copies[attempt.run_id] += attempt.delivered();
  }
  for (const auto& run_id : run_ids) {
    SCOPED_TRACE(run_id);
    EXPECT_EQ(keys[run_id].size(), 1u) << "copies of one outcome under different keys";
    EXPECT_GE(copies[run_id], 1);
    EXPECT_LE(copies[run_id], row.max_copies) << "delivered again after the cloud took it";
  }
  EXPECT_TRUE(stored_pending(scene.data()).empty()) << "delivered, yet still waiting on disk";
  if (row.course == Course::kKillMidTask) {
    std::ifstream in(scene.store() / "failures.jsonl");
    std::vector<std::string> errors;
    for (std::string line; std::getline(in, line);)
      errors.push_back(ordered_json::parse(line)["body"]["error"].get<std::string>());
    ASSERT_EQ(errors.size(), 1u) << scene.logs();
    EXPECT_TRUE(std::regex_match(
        errors.front(), std::regex("采集失败（重试 [0-3] 次）：节点在采集中途退出，重启后补报")))
        << errors.front();
    EXPECT_FALSE(fs::exists(scene.data() / "runs" / row.run_ids.front() / "lease.json"));
  }
  if (row.data_dir_blocked) {
    EXPECT_TRUE(fs::is_regular_file(scene.data() / "outcomes"));
  }
  EXPECT_EQ(scene.logs().find(kToken), std::string::npos) << "the token must never be printed";
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrix, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<FaultRow>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace vtq
