// Runs the built node as a separate process: exit statuses, exact operator texts, and one
// heartbeat against a loopback cloud.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "agent/entry/agent_main.h"
#include "agent/platform/process.h"
#include "agent/shell/options.h"
#include "support/stdout_to_file.h"
#include "support/temp_dir.h"

namespace vtq {
namespace {

namespace fs = std::filesystem;

const fs::path AGENT = fs::path(VTQ_BINARY_DIR) / "vtq-agent";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class AgentProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(AGENT)) GTEST_SKIP() << "vtq-agent is not built at " << AGENT;
    empty_bin_ = tmp_.path() / "empty-bin";
    fs::create_directories(empty_bin_);
  }

  // Runs the node with exactly the environment `env` (plus nothing inherited).
  ProcessResult run(const std::vector<std::string>& env, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/env", "-i"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(AGENT.string());
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, std::chrono::duration<double>(60));
  }

  std::vector<std::string> base_env() const {
    return {"HOME=" + (tmp_.path() / "home").string(),
            "XDG_DATA_HOME=" + (tmp_.path() / "xdg").string(), "PATH=" + empty_bin_.string()};
  }

  fs::path fake_adb(const std::string& body) {
    fs::path p = tmp_.path() / "adb";
    std::ofstream(p) << "#!/bin/sh\n" << body;
    ::chmod(p.c_str(), 0755);
    return p;
  }

  testing::TempDir tmp_;
  fs::path empty_bin_;
};

TEST_F(AgentProcess, VersionAndHelpNeedNeitherTokenNorAdb) {
  ProcessResult r = run(base_env(), {"--version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "0.1.1\n");
  EXPECT_EQ(r.err, "");

  r = run(base_env(), {"--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.out.starts_with("usage: vtq-agent")) << r.out;
  EXPECT_NE(r.out.find("Vornelle Tolvek 采集节点"), std::string::npos);
  EXPECT_FALSE(fs::exists(tmp_.path() / "xdg"));
}

TEST_F(AgentProcess, UsageErrorsExitTwoWithUsageOnStderr) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--bogus"},
                                             {"--i", "x"},
                                             {"--token"},
                                             {"--token", "T", "stray"},
                                             {"--json"},
                                             {"--token", "T", "doctor"},
                                             {"doctor", "--bogus"}}) {
    SCOPED_TRACE(args.front());
    ProcessResult r = run(base_env(), args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("usage: vtq-agent")) << r.err;
    EXPECT_NE(r.err.find("vtq-agent: error: "), std::string::npos) << r.err;
  }
}

TEST_F(AgentProcess, MissingTokenPrintsThreeLinesWithTheEffectiveServer) {
  struct Case {
    std::vector<std::string> extra_env;
    std::vector<std::string> args;
    std::string server;
  };
  const std::vector<Case> cases = {
      {{}, {}, std::string(DEFAULT_SERVER)},
      {{"VTQ_SERVER=", "VTQ_DEFAULT_SERVER=https://d.example/api"}, {}, "https://d.example/api"},
      {{"VTQ_SERVER=https://s.example/api", "VTQ_AGENT_TOKEN="}, {}, "https://s.example/api"},
      {{}, {"--server", "http://127.0.0.1:1/api", "--token="}, "http://127.0.0.1:1/api"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    std::vector<std::string> env = base_env();
    env.insert(env.end(), c.extra_env.begin(), c.extra_env.end());
    ProcessResult r = run(env, c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "需要 --token（或环境变量 VTQ_AGENT_TOKEN）。\n"
              "令牌在管理后台的「采集节点」页签发。\n"
              "服务器默认是 " +
                  c.server + "，私有部署用 --server 覆盖。\n");
    EXPECT_FALSE(fs::exists(tmp_.path() / "xdg")) << "a directory was created";
  }
}

// `replay` needs neither token nor adb: the snapshot of a saved dump on stdout, its page kind on
// stderr; a malformed replay command line is a usage error.
TEST_F(AgentProcess, ReplayWordRunsTheOfflineReplay) {
  const fs::path dump = fs::path(VTQ_TEST_DATA_DIR) / "dewu" / "detail.xml";
  ProcessResult r = run(base_env(), {"replay", dump.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(nlohmann::ordered_json::parse(r.out)["price"], 89900) << r.out;
  EXPECT_EQ(r.err, "页面类型：detail\n");
  r = run(base_env(), {"replay"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(r.err.starts_with("usage: vtq-agent replay PATH")) << r.err;
  EXPECT_FALSE(fs::exists(tmp_.path() / "xdg"));
}

// In process, so that the usual places of adb can be ones that do not exist whatever this
// machine has installed.
TEST_F(AgentProcess, MissingAdbPrintsThreeLines) {
  const fs::path usual = tmp_.path() / "usual";
  fs::create_directories(usual);
  const std::vector<fs::path> nowhere = {usual / "adb", tmp_.path() / "sdk" / "adb"};
  for (const std::map<std::string, std::string>& extra :
       std::vector<std::map<std::string, std::string>>{{}, {{"ADB_PATH", ""}}}) {
    std::map<std::string, std::string> vars = {{"PATH", empty_bin_.string()},
                                               {"VTQ_AGENT_TOKEN", "T"}};
    vars.insert(extra.begin(), extra.end());
    const AgentHost host{.env = [vars](const std::string& name) -> std::optional<std::string> {
                           const auto it = vars.find(name);
                           if (it == vars.end()) return std::nullopt;
                           return it->second;
                         },
                         .adb_locations = nowhere};
    const fs::path out = tmp_.path() / "out.txt", err = tmp_.path() / "err.txt";
    fs::remove(out);
    fs::remove(err);
    int status = 0;
    {
      testing::StdoutToFile to_out(out, stdout), to_err(err, stderr);
      // Should adb be found after all, the node stays inside the test's folder and its loopback.
      status = agent_main(
          {"--server", "http://127.0.0.1:1/api", "--data-dir", (tmp_.path() / "data").string()},
          host);
    }
    EXPECT_EQ(status, 1);
    EXPECT_EQ(read_file(out), "");
    EXPECT_EQ(read_file(err),
              "未找到 adb。请安装 Android Platform Tools，或用 --adb 指定路径。\n"
              "  macOS:   brew install --cask android-platform-tools\n"
              "  Windows: 下载 platform-tools 解压后用 --adb 指向 adb.exe\n");
  }
}

// `doctor` reads the node's options; without a token it says so as a failed check (not the
// start-up exit), never contacts the cloud, and creates no data directory.
TEST_F(AgentProcess, DoctorWithoutTokenReportsAFailedCheckAndCreatesNothing) {
  const fs::path adb = fake_adb(
      "case \"$1\" in\n"
      "  version) printf 'Android Debug Bridge version 1.0.41\\nVersion 34.0.5-debian\\n' ;;\n"
      "  devices) printf 'List of devices attached\\n\\n' ;;\n"
      "esac\n");
  ProcessResult r = run(base_env(), {"doctor", "--json", "--adb", adb.string(), "--server",
                                     "http://127.0.0.1:1/api"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  const nlohmann::ordered_json report = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(report["ok"], false);
  EXPECT_EQ(report["heartbeat_sent"], false);
  std::vector<std::string> ids;
  for (const auto& check : report["node"]) ids.push_back(check["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"adb", "adb_server", "data_dir", "cloud", "clock"}));
  EXPECT_EQ(report["node"][0]["status"], "ok");
  EXPECT_EQ(report["node"][3]["status"], "failure");
  EXPECT_FALSE(fs::exists(tmp_.path() / "xdg")) << "the doctor created the data directory";

  r = run(base_env(), {"doctor", "--adb", adb.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("[✗] 云端与令牌"), std::string::npos) << r.out;

  // The node's free-space floor as given: no disk keeps a million TiB free.
  r = run(base_env(), {"doctor", "--json", "--adb", adb.string(), "--min-free-space", "1000000T"});
  const nlohmann::ordered_json floored = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(floored["node"][2]["status"], "failure") << r.out;
  EXPECT_NE(floored["node"][2]["detail"].get<std::string>().find("节点至少留"), std::string::npos)
      << r.out;
}

// A loopback cloud that records heartbeats and answers with a fixed status.
class LoopbackCloud {
 public:
  explicit LoopbackCloud(int heartbeat_status) {
    server_.Post("/api/agent/heartbeat",
                 [this, heartbeat_status](const httplib::Request& req, httplib::Response& res) {
                   {
                     std::lock_guard lock(mutex_);
                     bodies_.push_back(req.body);
                     tokens_.push_back(req.get_header_value("X-Agent-Token"));
                     agents_.push_back(req.get_header_value("User-Agent"));
                   }
                   cv_.notify_all();
                   res.status = heartbeat_status;
                   res.set_content(heartbeat_status == 200 ? R"({"poll_interval_seconds": 5})"
                                                           : R"({"detail": "令牌无效"})",
                                   "application/json");
                 });
    server_.Get("/api/agent/tasks/next",
                [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~LoopbackCloud() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api"; }
  bool wait_for_heartbeat() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [this] { return !bodies_.empty(); });
  }
  std::vector<std::string> bodies_, tokens_, agents_;
  std::mutex mutex_;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::condition_variable cv_;
};

TEST_F(AgentProcess, HeartbeatThenStopOnSigterm) {
  LoopbackCloud cloud(200);
  const fs::path adb = fake_adb("echo 'List of devices attached'\necho 'P1 device model:M1'\n");
  const fs::path pid_file = tmp_.path() / "pid";
  const std::string token = "secret-token-4711";
  ProcessResult r;
  std::thread node([&] {
    std::string command = "echo $$ > '" + pid_file.string() + "'; exec /usr/bin/env -i HOME='" +
                          tmp_.path().string() + "' '" + AGENT.string() + "' --tok " + token +
                          " --server " + cloud.url() + " --adb '" + adb.string() +
                          "' --data-dir '" + (tmp_.path() / "data").string() + "'";
    r = run_process({"sh", "-c", command}, std::chrono::duration<double>(60));
  });
  const bool beat = cloud.wait_for_heartbeat();
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  if (pid > 0) ::kill(pid, SIGTERM);
  node.join();
  ASSERT_TRUE(beat) << r.err;

  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(r.timed_out);
  std::lock_guard lock(cloud.mutex_);
  EXPECT_EQ(cloud.tokens_.front(), token);
  EXPECT_EQ(cloud.agents_.front(), "vornelle-tolvek-agent");
  const auto body = nlohmann::ordered_json::parse(cloud.bodies_.front());
  std::vector<std::string> keys;
  for (const auto& item : body.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "platform", "platform_release", "devices",
                                            "last_error"}));
  EXPECT_EQ(body["version"], "0.1.1");
  EXPECT_EQ(body["platform"], "linux");
  EXPECT_EQ(body["devices"].dump(),
            R"([{"serial":"P1","connection_status":"online","model":"M1","is_emulator":false}])");
  EXPECT_TRUE(body["last_error"].is_null());

  EXPECT_NE(r.err.find(" INFO  [vtq.agent] 节点启动 v0.1.1 | 平台 "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" | adb " + adb.string() + " | 数据目录 " + (tmp_.path() / "data").string()),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(r.err.ends_with(" INFO  [vtq.agent] 节点已退出\n")) << r.err;
  EXPECT_EQ(r.err.find(token), std::string::npos);
  EXPECT_EQ(r.out.find(token), std::string::npos);
  EXPECT_FALSE(fs::exists(tmp_.path() / "data")) << "the data directory is made only for a run";
}

TEST_F(AgentProcess, RejectedTokenExitsTwo) {
  LoopbackCloud cloud(401);
  const fs::path adb = fake_adb("echo 'List of devices attached'\n");
  ProcessResult r = run({"HOME=" + tmp_.path().string()},
                        {"--token", "rejected-token-1", "--server", cloud.url(), "--adb",
                         adb.string(), "--data-dir", (tmp_.path() / "data").string()});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_TRUE(r.err.ends_with(" INFO  [vtq.agent] 节点已退出\n")) << r.err;
  EXPECT_EQ(r.err.find("rejected-token-1"), std::string::npos);
}

}  // namespace
}  // namespace vtq
