// The status page of the built node, with the local cloud and the simulated phone as separate
// processes: a real browser watching a task, Prometheus's own checker on a scrape, and the
// start-up rules of the listening address.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/headless_browser.h"
#include "support/node_run.h"
#include "support/temp_dir.h"

namespace vtq {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::ChildProcess;
using testing::eventually;
using testing::NodeRun;
using testing::NodeSetup;
using namespace std::chrono_literals;

const fs::path kScenario = fs::path(VTQ_TEST_DATA_DIR) / "dewu";
constexpr const char* kToken = testing::NODE_RUN_TOKEN;

// The cloud with `tasks`, the simulated phone under `dir` (never the user's own adb) and the
// node with its status page at `status`.
NodeRun start_run(const fs::path& dir, const ordered_json& tasks, const std::string& status) {
  NodeSetup setup;
  setup.node_options = {"--status", status};
  setup.extra_environment["VTQ_STATUS"] = "";
  return NodeRun(dir, tasks, /*failing_result_posts=*/0, kScenario, setup);
}

// The page address the node printed, once it has.
std::optional<std::string> printed_url(const ChildProcess& node) {
  static const std::regex line("状态页 (http://127\\.0\\.0\\.1:[0-9]+/)");
  std::smatch m;
  const std::string out = node.output();
  if (std::regex_search(out, m, line)) return m[1].str();
  return std::nullopt;
}

// What the rendered page shows: phone rows, event texts, the completed count.
constexpr const char* kReadPage =
    R"js(!document.getElementById('completed') ? '{}' : JSON.stringify({
  rows: [...document.querySelectorAll('.device')].map(r => ({
    serial: r.dataset.serial, state: r.dataset.state,
    progress: r.querySelector('progress') ? Number(r.querySelector('progress').value) : null,
    text: r.textContent})),
  events: [...document.querySelectorAll('.event .message')].map(e => e.textContent),
  completed: document.getElementById('completed').textContent,
  live: document.getElementById('live').textContent}))js";

// The phone row's last screen: the picture's own width once it has loaded, and its caption.
constexpr const char* kReadLastScreen =
    R"js((() => { const img = document.querySelector('.device[data-serial="SIM001"] .shot img');
  return JSON.stringify(img ? {width: img.complete ? img.naturalWidth : 0,
                               caption: img.closest('.shot').textContent} : {}); })())js";

// The recent runs table's rows.
constexpr const char* kReadRuns =
    R"js(JSON.stringify([...document.querySelectorAll('#runs tbody tr')].map(r => ({
  id: r.dataset.runId, text: r.textContent}))))js";

// A run's page: its timeline's rows, the width of its first screenshot once loaded, and the
// main price's rectangles drawn over screens.
constexpr const char* kReadRunPage =
    R"js((() => { const img = document.querySelector('.attempt .screen img');
  const box = document.querySelector('.attempt .price-box');
  return JSON.stringify({path: location.pathname,
    steps: document.querySelectorAll('.attempt .timeline tbody tr').length,
    screenshot: img && img.complete ? img.naturalWidth : 0,
    price_boxes: document.querySelectorAll('.attempt .price-box').length,
    price_label: box ? box.textContent : ''}); })())js";

// One deeplink task watched in a headless chromium from start to result, without reloading:
// the busy row's progress bar, the task event, then the completed count, the phone's last screen
// and the run in the recent runs with its price. The same browser then opens the run's page: its
// step timeline, its screenshot and the main price's rectangle. The attempt's archive, fetched
// and unpacked here, replays to the snapshot the cloud received. A scrape of /metrics taken
// meanwhile passes promtool.
TEST(StatusPageEndToEnd, BrowserWatchesATaskLiveAndMetricsPassPromtool) {
  ASSERT_TRUE(testing::node_run_programs_built());
  const auto chromium = testing::find_program("chromium");
  ASSERT_TRUE(chromium) << "chromium is not installed (scripts/setup installs the Debian "
                           "package chromium); the browser test needs it";
  const auto promtool = testing::find_program("promtool");
  ASSERT_TRUE(promtool) << "promtool is not installed (scripts/setup installs the Debian package "
                           "prometheus); the metrics check needs it";
  testing::TempDir tmp;
  const auto tasks = ordered_json::parse(R"([
    {"run_id": "e2e-page", "entry_type": "deeplink", "entry_value": "1009523", "title": "晨雾"}
  ])");
  NodeRun run = start_run(tmp.path(), tasks, "0");
  ChildProcess& node = run.node();
  std::optional<std::string> url;
  ASSERT_TRUE(eventually([&] { return (url = printed_url(node)).has_value(); }, 20s))
      << node.output();

  std::unique_ptr<testing::HeadlessBrowser> browser;
  try {
    browser = std::make_unique<testing::HeadlessBrowser>(*chromium, tmp.path() / "profile",
                                                         tmp.path() / "chromium.log", *url);
  } catch (const std::exception& e) {
    std::ifstream log(tmp.path() / "chromium.log");
    const std::string said((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    FAIL() << "chromium could not be started or driven: " << e.what() << "\n" << said;
  }
  json page;
  const auto read_page = [&] {
    page = json::parse(browser->evaluate(kReadPage).get<std::string>());
    return page;
  };

  // The task under way: its phone busy with a progress bar inside (0, 0.95], its event shown.
  const auto busy_with_progress = [&] {
    for (const auto& row : read_page().value("rows", json::array()))
      if (row["serial"] == "SIM001" && row["state"] == "busy" && row["progress"].is_number() &&
          row["progress"].get<double>() > 0)
        return true;
    return false;
  };
  ASSERT_TRUE(eventually(busy_with_progress, 120s)) << page.dump(2) << node.output();
  double progress = 0;
  for (const auto& row : page["rows"])
    if (row["serial"] == "SIM001") progress = row["progress"].get<double>();
  EXPECT_GT(progress, 0.0);
  EXPECT_LE(progress, 0.95);
  bool task_event = false;
  for (const auto& text : page["events"])
    if (text.get<std::string>().starts_with("领到任务 · 晨雾")) task_event = true;
  EXPECT_TRUE(task_event) << page.dump(2);
  EXPECT_EQ(page["completed"], "0");

  // Meanwhile, Prometheus's own checker accepts what the node exposes.
  httplib::Client client(url->substr(0, url->size() - 1));
  auto metrics = client.Get("/metrics");
  ASSERT_TRUE(metrics);
  ASSERT_EQ(metrics->status, 200);
  std::ofstream(tmp.path() / "metrics.txt") << metrics->body;
  ChildProcess check({"/bin/sh", "-c",
                      "exec '" + promtool->string() + "' check metrics < '" +
                          (tmp.path() / "metrics.txt").string() + "'"},
                     {}, tmp.path() / "promtool.log");
  EXPECT_EQ(check.wait(60s), std::optional<int>(0)) << check.output() << metrics->body;
  EXPECT_NE(metrics->body.find("vtq_phones{state=\"busy\"} 1"), std::string::npos);

  // The result arrives in the same page, without a reload.
  ASSERT_TRUE(eventually([&] { return read_page().value("completed", "") == "1"; }, 300s))
      << page.dump(2) << node.output();
  EXPECT_EQ(page["live"], "实时") << "the page should be fed by its event stream";

  // The phone's last screen has loaded in its row; the run is listed with its price.
  const auto evaluate = [&](const char* expression) {
    // While a page is being replaced its scripts cannot be reached: that reads as nothing yet.
    try {
      return json::parse(browser->evaluate(expression).get<std::string>());
    } catch (const std::exception&) {
      return json();
    }
  };
  json screen;
  ASSERT_TRUE(eventually(
      [&] {
        screen = evaluate(kReadLastScreen);
        return screen.value("width", 0) > 0;
      },
      60s))
      << screen.dump(2);
  EXPECT_NE(screen["caption"].get<std::string>().find("e2e-page"), std::string::npos);
  json runs;
  ASSERT_TRUE(eventually(
      [&] {
        runs = evaluate(kReadRuns);
        for (const auto& row : runs)
          if (row["id"] == "e2e-page" &&
              row["text"].get<std::string>().find("¥649") != std::string::npos)
            return true;
        return false;
      },
      60s))
      << runs.dump(2);

  // The run's page, opened from the list in the same browser.
  browser->evaluate("document.querySelector('#runs tbody tr[data-run-id=\"e2e-page\"] a').click()");
  json run_page;
  ASSERT_TRUE(eventually(
      [&] {
        run_page = evaluate(kReadRunPage);
        return run_page.value("steps", 0) > 0 && run_page.value("screenshot", 0) > 0 &&
               run_page.value("price_boxes", 0) > 0;
      },
      60s))
      << run_page.dump(2);
  EXPECT_EQ(run_page["path"], "/runs/e2e-page");
  EXPECT_NE(run_page["price_label"].get<std::string>().find("¥899"), std::string::npos);

  // The attempt's archive, unpacked, is a folder the replay command reads as the phone was read.
  auto archive = client.Get("/runs/e2e-page/attempt_01.tar");
  ASSERT_TRUE(archive);
  ASSERT_EQ(archive->status, 200);
  std::ofstream(tmp.path() / "attempt.tar", std::ios::binary) << archive->body;
  const fs::path unpacked = tmp.path() / "unpacked";
  fs::create_directories(unpacked);
  ChildProcess untar({"/bin/sh", "-c",
                      "exec tar -xf '" + (tmp.path() / "attempt.tar").string() + "' -C '" +
                          unpacked.string() + "'"},
                     {}, tmp.path() / "tar.log");
  ASSERT_EQ(untar.wait(60s), std::optional<int>(0)) << untar.output();
  ChildProcess replay(
      {(testing::kNodeRunBin / "vtq-agent").string(), "replay", (unpacked / "attempt_01").string()},
      {}, tmp.path() / "replay.log");
  ASSERT_EQ(replay.wait(60s), std::optional<int>(0)) << replay.output();
  const std::string replayed = replay.output();
  const auto results = run.results();
  ASSERT_EQ(results.size(), 1u);
  // The log holds the snapshot (standard output) and nothing else for an attempt folder.
  EXPECT_EQ(json::parse(replayed), json(results[0]["body"]["snapshot"])) << replayed;

  node.signal(SIGTERM);
  EXPECT_EQ(node.wait(60s), std::optional<int>(0)) << node.output();
  EXPECT_EQ(node.output().find(kToken), std::string::npos) << "the token must never be printed";
}

// How the listening address decides start-up: a bare port is loopback and quiet, a named
// non-loopback host warns, a taken port or an unreadable address ends the node with status 1
// before the runner starts (no heartbeat reaches the cloud). A page that listens answers a
// request naming one of the machine's addresses (here through loopback), as a browser elsewhere
// on the network sends it.
TEST(StatusPageEndToEnd, ListeningAddressRulesAtStartUp) {
  ASSERT_TRUE(testing::node_run_programs_built());
  httplib::Server taken;
  const int taken_port = taken.bind_to_any_port("127.0.0.1");
  ASSERT_GT(taken_port, 0);

  const struct {
    std::string status;
    std::optional<int> exit_status;  // absent: the node keeps running
    std::string says;
    std::string never_says;
  } cases[] = {
      {"0", std::nullopt, "状态页 http://127.0.0.1:", "其他机器也能打开"},
      {"0.0.0.0:0", std::nullopt, "同一网络里的其他机器也能打开它", "状态页无法监听"},
      {std::to_string(taken_port), 1, "状态页无法监听 127.0.0.1:" + std::to_string(taken_port),
       "状态页 http"},
      {"localhost:99999", 1, "状态页地址不对：localhost:99999", "状态页 http"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    testing::TempDir tmp;
    NodeRun run = start_run(tmp.path(), ordered_json::array(), c.status);
    ChildProcess& node = run.node();
    if (c.exit_status) {
      EXPECT_EQ(node.wait(20s), c.exit_status) << node.output();
      EXPECT_FALSE(fs::exists(tmp.path() / "cloud" / "heartbeats.jsonl")) << "the runner started";
    } else {
      EXPECT_TRUE(
          eventually([&] { return fs::exists(tmp.path() / "cloud" / "heartbeats.jsonl"); }, 20s))
          << node.output();
      static const std::regex printed("状态页 http://[^ ]+:([0-9]+)/");
      std::smatch m;
      const std::string out = node.output();
      ASSERT_TRUE(std::regex_search(out, m, printed)) << out;
      httplib::Client client("127.0.0.1", std::stoi(m[1].str()));
      auto res = client.Get("/status.json", {{"Host", "192.0.2.7:" + m[1].str()}});
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200);
      node.signal(SIGTERM);
      EXPECT_EQ(node.wait(60s), std::optional<int>(0)) << node.output();
    }
    const std::string out = node.output();
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    EXPECT_EQ(out.find(c.never_says), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace vtq
