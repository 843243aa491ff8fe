// The status page's cost. One full deeplink task runs through the runner on an in-process
// simulated phone (no device latency) with real pauses, twice: first without the page, then with
// the page on, one client holding /events open and another polling the runs list and the run's
// page every second, as the open pages do. Each run's scrape time is set against the pauses the
// flows asked for (task_vs_pauses, as bench/task), and the resident memory as the result comes in
// is compared between the two (page_rss_delta_mb). Then /status.json is fetched STATUS_REQUESTS
// times on loopback (median and 95th percentile), and /runs.json over the runs index of
// bench/prune's 10,000 delivered runs (runs_index_rebuild_ms_10000: the index read from the disk;
// runs_json_ms_10000: the median answer, the newest page of 50). Prints one `name value` line per
// figure.
//
//   bench_status [SCENARIO_DIR]     default: tests/data/dewu of the source tree

#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/entry/real_seams.h"
#include "agent/runner/runner.h"
#include "agent/scrape/scrape_driver.h"
#include "agent/sources/default_sources.h"
#include "agent/status/status_page_server.h"
#include "in_process_adb.h"
#include "resident_memory.h"
#include "run_folders.h"
#include "scenario.h"
#include "summing_clock.h"
#include "support/stdout_to_file.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int STATUS_REQUESTS = 500;
constexpr int RUNS_REQUESTS = 200;
constexpr int INDEXED_RUNS = 10000;
constexpr auto RUN_LIMIT = 600s;
// How often the open runs list and run page ask the node again.
constexpr auto PAGE_POLL = 1s;

// One task, then none; the result's arrival is announced.
struct BenchCloud {
  std::mutex mutex;  // guards every member below
  std::condition_variable posted;
  bool task_taken = false;
  int outcomes = 0;
  bool failed = false;
};

class BenchLink : public vtq::CloudLink {
 public:
  explicit BenchLink(BenchCloud& cloud) : cloud_(cloud) {}
  void close() override {}
  std::optional<vtq::Json> heartbeat(const vtq::Json&) override { return vtq::Json{{"ok", true}}; }
  std::optional<vtq::Json> next_task() override {
    std::lock_guard lock(cloud_.mutex);
    if (cloud_.task_taken) return std::nullopt;
    cloud_.task_taken = true;
    return vtq::Json{{"run_id", "bench-status"},
                     {"entry_type", "deeplink"},
                     {"entry_value", "1009523"},
                     {"title", "晨雾"}};
  }
  void push_result(const std::string&, const vtq::Json&, const std::string&) override {
    done(false);
  }
  void push_failure(const std::string&, const vtq::Json&, const std::string&) override {
    done(true);
  }
  void push_logs(const std::string&, const vtq::Json&) override {}

 private:
  void done(bool failed) {
    std::lock_guard lock(cloud_.mutex);
    ++cloud_.outcomes;
    cloud_.failed = cloud_.failed || failed;
    cloud_.posted.notify_all();
  }
  BenchCloud& cloud_;
};

// One task through the runner; with `page`, the page is fed by the runner's change callback,
// reads its snapshot and has one client on /events (the snapshots it received are counted in
// `pushed`). Answers the scrape's wall time over its pauses; `rss_at_result` is the resident
// memory in kB once the result is in.
double run_task(const vtq::sim::Scenario& scenario, const fs::path& output_root,
                vtq::StatusPageServer* page, long* rss_at_result, int* pushed = nullptr) {
  BenchCloud cloud;
  vtq::bench::SummingClock clock;
  vtq::sim::InProcessAdb adb(scenario, {"SIM001"}, /*apply_latency=*/false);
  double scrape_seconds = 0, scrape_pauses = 0;

  vtq::RunnerOptions options;
  options.server = "http://127.0.0.1:9/api";  // never dialled: the session is in memory
  options.token = "bench";
  options.adb_path = "adb";
  options.output_root = output_root;
  options.ime = std::string(vtq::SCRAPE_DEFAULT_IME);
  options.agent_version = "bench";
  if (page) options.on_change = [page] { page->notify_change(); };
  vtq::RunnerSeams seams;
  seams.clock = &clock;
  seams.list_devices = [](const std::string&) {
    return std::vector<vtq::DeviceRecord>{{"SIM001", "online", std::string("M2012K11AC"), false}};
  };
  seams.make_client = [&cloud](const std::string&, const std::string&, bool) {
    return std::make_unique<BenchLink>(cloud);
  };
  seams.processes = &adb;
  seams.scrape = [&](const vtq::ScrapeRequest& request, vtq::Clock& c) {
    const double paused_before = clock.paused();
    const auto start = std::chrono::steady_clock::now();
    vtq::ProductSnapshot snapshot = vtq::run_scrape(request, c);
    scrape_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    scrape_pauses = clock.paused() - paused_before;
    return snapshot;
  };

  vtq::Runner runner(options, vtq::with_real_seams(options, {}, std::move(seams)));
  std::atomic<bool> reading{true};
  std::atomic<int> received{0};
  std::thread events;
  std::thread pages;
  if (page) {
    page->start([&runner] { return runner.snapshot(); }, &runner.run_index());
    pages = std::thread([&, port = page->port()] {
      httplib::Client client("127.0.0.1", port);
      while (reading.load()) {
        client.Get("/runs.json?limit=20");
        client.Get("/runs/bench-status");
        client.Get("/runs/bench-status/detail.json");
        std::this_thread::sleep_for(PAGE_POLL);
      }
    });
    events = std::thread([&, port = page->port()] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(60s);
      client.Get("/events", [&](const char* data, std::size_t size) {
        if (std::string_view(data, size).find("data: ") != std::string_view::npos) ++received;
        return reading.load();
      });
    });
  }
  runner.start();
  bool ok;
  {
    std::unique_lock lock(cloud.mutex);
    ok =
        cloud.posted.wait_for(lock, RUN_LIMIT, [&] { return cloud.outcomes > 0; }) && !cloud.failed;
  }
  if (rss_at_result) *rss_at_result = vtq::bench::resident_kb();
  runner.stop(30);
  if (page) {
    reading = false;
    page->stop();  // ends the stream; the page must not outlive the runner it reads
    events.join();
    pages.join();
    if (pushed) *pushed = received.load();
  }
  if (!ok) throw std::runtime_error("the task did not end with a result");
  return scrape_pauses > 0 ? scrape_seconds / scrape_pauses : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path scenario_dir = argc > 1 ? argv[1] : VTQ_BENCH_SOURCE_DIR "/tests/data/dewu";
  const fs::path work =
      fs::temp_directory_path() / ("vtq_bench_status_" + std::to_string(getpid()));
  fs::remove_all(work);
  fs::create_directories(work);
  const fs::path log = work / "scrape.log";
  try {
    const vtq::sim::Scenario scenario = vtq::sim::load_scenario(scenario_dir);
    double off = 0, on = 0;
    long rss_without_page = 0, rss_with_page = 0;
    {
      const vtq::testing::StdoutToFile quiet(log);
      off = run_task(scenario, work / "off", nullptr, &rss_without_page);
    }
    std::printf("task_vs_pauses_page_off %.4f\n", off);
    std::fflush(stdout);

    vtq::StatusPageServer page(vtq::parse_status_address("0"), "bench");
    int pushed = 0;
    {
      const vtq::testing::StdoutToFile quiet(log);
      on = run_task(scenario, work / "on", &page, &rss_with_page, &pushed);
    }
    std::printf("task_vs_pauses %.4f\n", on);
    std::printf("events_pushed %d\n", pushed);
    // Both taken as the result came in; the second run also had the page and its client.
    std::printf("page_rss_delta_mb %.2f\n", (rss_with_page - rss_without_page) / 1024.0);

    // Answer times over a snapshot as large as the runner's can get (a full event stream).
    vtq::StatusPageServer timed(vtq::parse_status_address("0"), "bench");
    vtq::RunnerSnapshot snap;
    snap.connection = "online";
    snap.headline = "正在采集";
    // The phone row carries all its checks, as a running node shows them.
    vtq::PhoneServiceView service;
    for (const char* id :
         {"adb_state", "android_version", "app", "adb_keyboard", "display", "font_scale",
          "screen_lock", "stay_awake", "battery_level", "battery_temperature", "storage"})
      service.checks.push_back(vtq::check_ok(id, "正常", 50.0));
    service.checked_at = "10:00";
    snap.devices = {
        {"SIM001", "M2012K11AC", "busy", "晨雾", 0.5, "online", 40.0, "1080x2400", "", service}};
    for (int i = 0; i < 300; ++i)
      snap.events.push_back({"10:00", "info", "领到任务 · 晨雾", "SIM001"});
    timed.start([&snap] { return snap; });
    httplib::Client client("127.0.0.1", timed.port());
    std::vector<double> ms;
    for (int i = 0; i < STATUS_REQUESTS; ++i) {
      const auto start = std::chrono::steady_clock::now();
      auto res = client.Get("/status.json");
      if (!res || res->status != 200) throw std::runtime_error("/status.json did not answer");
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("status_json_median_ms %.3f\n", ms[ms.size() / 2]);
    std::printf("status_json_p95_ms %.3f\n", ms[ms.size() * 95 / 100]);
    timed.stop();
    std::fflush(stdout);

    // The runs list over a node's worth of runs, answered from the index.
    const fs::path many = work / "many";
    vtq::bench::write_delivered_runs(many, INDEXED_RUNS);
    vtq::RunIndex index(many);
    const auto rebuild_start = std::chrono::steady_clock::now();
    index.rebuild();
    const double rebuild_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - rebuild_start)
            .count();
    if (index.page(std::nullopt, 1).total != INDEXED_RUNS)
      throw std::runtime_error("the index does not hold every run");
    vtq::StatusPageServer listed(vtq::parse_status_address("0"), "bench");
    listed.start([] { return vtq::RunnerSnapshot{}; }, &index);
    httplib::Client runs_client("127.0.0.1", listed.port());
    ms.clear();
    for (int i = 0; i < RUNS_REQUESTS; ++i) {
      const auto start = std::chrono::steady_clock::now();
      auto res = runs_client.Get("/runs.json");
      if (!res || res->status != 200) throw std::runtime_error("/runs.json did not answer");
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("runs_index_rebuild_ms_10000 %.1f\n", rebuild_ms);
    std::printf("runs_json_ms_10000 %.3f\n", ms[ms.size() / 2]);
    std::printf("runs_json_p95_ms_10000 %.3f\n", ms[ms.size() * 95 / 100]);
    listed.stop();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_status: %s (progress lines kept in %s)\n", error.what(),
                 log.c_str());
    return 1;
  }
  if (std::getenv("VTQ_BENCH_KEEP") == nullptr) fs::remove_all(work);
  return 0;
}
