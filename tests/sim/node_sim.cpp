#include "sim/node_sim.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <utility>

#include "agent/entry/real_seams.h"
#include "agent/platform/file_identity.h"
#include "agent/runner/runner.h"
#include "agent/scrape/scrape_driver.h"
#include "agent/sources/default_sources.h"
#include "in_process_adb.h"
#include "scenario.h"
#include "support/fake_clock.h"
#include "support/stdout_to_file.h"

namespace vtq::nodesim {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// The scenario's product as the simulated phones show it: what every result must carry.
constexpr std::int64_t TRUE_LOWEST_PRICE = 64900;
constexpr std::size_t TRUE_SKUS = 3;
const std::string ENTRY_VALUE = "1009523";
// Heartbeats never come closer than this (virtual time).
constexpr auto HEARTBEAT_SPACING = 30s;
// Once the cloud's faults stop and the last task has ended on its phone, every outcome is taken
// within this much virtual time: a waiting outcome's back-off is at most ten minutes. (The
// phones' scripted faults do not stop: a task still running meets them as scripted.)
constexpr auto LIVENESS_LIMIT = 30min;
// Each wait of the presence loop passes this many times its length of virtual time.
constexpr double LOOP_WAIT_SCALE = 30;
// The data directory's budget; the scenario's screens make a run of some hundred kB.
constexpr std::uint64_t DATA_BUDGET = 2 << 20;
// Real time a run may take before it is judged stuck.
constexpr auto REAL_LIMIT = 180s;

// The classes with a rate: the cloud's, and adb's listing of the phones being slow (each slow
// listing takes up to the node's 20 s bound of virtual time).
const char* const RATED_CLASSES[] = {"post_5xx",     "post_unanswered", "poll_429",
                                     "poll_garbage", "heartbeat_5xx",   "slow_listing"};

// One phone fault class: the scenario fault it scripts on some commands of some phone.
struct PhoneClass {
  const char* name;
  const char* match;
  const char* effect;
};
const PhoneClass PHONE_CLASSES[] = {
    {"dump_idle_state", "uiautomator dump", "idle_state"},
    {"dump_null_root", "uiautomator dump", "null_root"},
    {"dump_fails", "uiautomator dump", "fail"},
    {"pull_fails", "pull", "fail"},
    {"input_fails", "input", "fail"},
};

std::string serial_of(int i) {
  char serial[16];
  std::snprintf(serial, sizeof serial, "SIM%03d", i + 1);
  return serial;
}

std::uint64_t tree_bytes(const std::vector<fs::path>& dirs) {
  std::uint64_t bytes = 0;
  std::set<FileIdentity> seen;
  for (const auto& dir : dirs) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code gone;
      const std::uintmax_t size = it->is_regular_file(gone) ? it->file_size(gone) : 0;
      if (gone) continue;
      const auto identity = shared_file_identity(it->path());
      if (identity && !seen.insert(*identity).second) continue;
      bytes += size;
    }
  }
  return bytes;
}

long thread_count() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Threads:")) return std::strtol(line.c_str() + 8, nullptr, 10);
  return 0;
}

// The cloud with its reference model: what it handed out, every posting, and the faults while
// they last. Every session of the node shares it.
struct SimCloud {
  explicit SimCloud(const FaultPlan& plan, testing::FakeClock& clock)
      : plan(plan), clock(clock), random(plan.seed ^ 0x9e3779b97f4a7c15ULL) {}

  const FaultPlan& plan;
  testing::FakeClock& clock;

  std::mutex mutex;  // guards every member below
  std::condition_variable changed;
  std::mt19937_64 random;
  bool faults_on = true;
  std::deque<Json> tasks;
  std::set<std::string> handed;  // run_ids handed out
  struct Run {
    std::set<std::string> keys;   // every key a posting of it carried
    std::set<std::string> taken;  // keys the cloud took (an outcome it holds)
    std::optional<bool> result;   // the outcome taken
    int postings = 0;
    std::optional<std::chrono::steady_clock::time_point> handed_at, taken_at;
  };
  std::map<std::string, Run> runs;
  // Each heartbeat's arrival, and the end of the listing the node made just before sending it.
  // The node sends after that listing, so the next arrival must come a whole interval after
  // it; the arrival itself may lag the send when another phone's pause passes the shared clock.
  struct Beat {
    std::chrono::steady_clock::time_point arrived, listed;
  };
  std::vector<Beat> heartbeats;
  std::chrono::steady_clock::time_point last_listed{};
  std::vector<std::string> violations;

  bool chance_locked(const std::string& name) {
    const double rate = faults_on ? plan.rate(name) : 0;
    return rate > 0 && std::uniform_real_distribution<double>(0, 1)(random) < rate;
  }

  void post(const std::string& run_id, bool result, const Json& payload, const std::string& key) {
    std::lock_guard lock(mutex);
    Run& run = runs[run_id];
    ++run.postings;
    run.keys.insert(key);
    if (!handed.count(run_id)) violations.push_back("posted a run never handed out: " + run_id);
    if (chance_locked("post_5xx")) throw ServerError("服务器暂时不可用", 503);
    // A time-out: the request may or may not have reached the cloud; either way no answer.
    const bool unanswered = chance_locked("post_unanswered");
    if (!unanswered || random() % 2 == 0) take(run, run_id, result, payload, key);
    changed.notify_all();
    if (unanswered) throw ServerError("请求超时");
  }

  void take(Run& run, const std::string& run_id, bool result, const Json& payload,
            const std::string& key) {
    if (result) {
      // The phone knows the truth: a result is the price of the product it showed.
      const Json snapshot = payload.value("snapshot", Json::object());
      const Json lowest = snapshot.value("lowest_price", Json());
      const std::size_t skus = snapshot.value("skus", Json::array()).size();
      if (lowest != Json(TRUE_LOWEST_PRICE) || skus != TRUE_SKUS)
        violations.push_back("wrong product posted for " + run_id + ": lowest_price " +
                             lowest.dump() + ", " + std::to_string(skus) + " capacities");
    }
    run.taken.insert(key);
    if (!run.taken_at) run.taken_at = clock.now();
    if (run.result && *run.result != result)
      violations.push_back("two different outcomes taken for " + run_id);
    run.result = result;
  }
};

class SimLink : public CloudLink {
 public:
  explicit SimLink(SimCloud& cloud) : cloud_(cloud) {}
  void close() override {}
  std::optional<Json> heartbeat(const Json&) override {
    std::lock_guard lock(cloud_.mutex);
    cloud_.heartbeats.push_back({cloud_.clock.now(), cloud_.last_listed});
    if (cloud_.chance_locked("heartbeat_5xx")) throw ServerError("服务器暂时不可用", 503);
    return Json{{"ok", true}};
  }
  std::optional<Json> next_task() override {
    std::lock_guard lock(cloud_.mutex);
    if (cloud_.tasks.empty()) return std::nullopt;
    if (cloud_.chance_locked("poll_429")) throw ServerError("请求太频繁", 429);
    if (cloud_.chance_locked("poll_garbage")) {
      if (cloud_.random() % 2 == 0) throw ResponseFormatError("答复不是 JSON");
      return Json::array({"run_id", cloud_.tasks.front()["run_id"]});
    }
    Json next = std::move(cloud_.tasks.front());
    cloud_.tasks.pop_front();
    cloud_.handed.insert(next["run_id"].get<std::string>());
    cloud_.runs[next["run_id"].get<std::string>()].handed_at = cloud_.clock.now();
    // The last task is out: the faults stop, and everything due must now end.
    if (cloud_.tasks.empty()) cloud_.faults_on = false;
    cloud_.changed.notify_all();
    return next;
  }
  void push_result(const std::string& run_id, const Json& payload,
                   const std::string& key) override {
    cloud_.post(run_id, true, payload, key);
  }
  void push_failure(const std::string& run_id, const Json& payload,
                    const std::string& key) override {
    cloud_.post(run_id, false, payload, key);
  }
  void push_logs(const std::string&, const Json&) override {}

 private:
  SimCloud& cloud_;
};

// Who is scraping what now: no phone runs two attempts at once, no run runs on two phones.
struct Occupancy {
  std::mutex mutex;  // guards every member below
  std::map<std::string, int> by_phone;
  std::map<std::string, int> by_run;
  std::vector<std::string> violations;
  std::atomic<int> scraping{0};                      // tasks on the phones now
  std::chrono::steady_clock::time_point last_end{};  // when the last task ended, virtual

  void enter(const std::string& serial, const std::string& run) {
    ++scraping;
    std::lock_guard lock(mutex);
    if (++by_phone[serial] > 1) violations.push_back("two tasks at once on " + serial);
    if (++by_run[run] > 1) violations.push_back("run " + run + " on two phones at once");
  }
  void leave(const std::string& serial, const std::string& run,
             std::chrono::steady_clock::time_point now) {
    {
      std::lock_guard lock(mutex);
      last_end = std::max(last_end, now);
      --by_phone[serial];
      --by_run[run];
    }
    --scraping;
  }
};

}  // namespace

std::optional<Profile> profile_named(const std::string& name) {
  if (name == "single") return Profile{"single", 1, 16, false};
  if (name == "fleet") return Profile{"fleet", 3, 40, true};
  return std::nullopt;
}

double FaultPlan::rate(const std::string& name) const {
  for (const auto& c : cloud)
    if (c.name == name) return c.rate;
  return 0;
}

Json FaultPlan::to_json() const {
  Json j = Json::object();
  j["seed"] = seed;
  Json classes = Json::object();
  for (const auto& c : cloud) classes[c.name] = c.rate;
  j["cloud"] = classes;
  j["phone_faults"] = phone_faults;
  j["wall_start_ms"] = wall_start_ms;
  return j;
}

FaultPlan FaultPlan::from_json(const Json& j) {
  FaultPlan plan;
  plan.seed = j.at("seed").get<std::uint64_t>();
  for (const auto& [name, rate] : j.at("cloud").items())
    plan.cloud.push_back({name, rate.get<double>()});
  plan.phone_faults = j.at("phone_faults");
  plan.wall_start_ms = j.at("wall_start_ms").get<std::int64_t>();
  return plan;
}

FaultPlan draw_faults(std::uint64_t seed, const Profile& profile) {
  std::mt19937_64 random(seed);
  const auto uniform = [&](double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(random);
  };
  const auto between = [&](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
  };
  FaultPlan plan;
  plan.seed = seed;
  // Each class is on with probability 1/2, then gets a rate from its range.
  const std::map<std::string, std::pair<double, double>> ranges = {
      {"post_5xx", {0.05, 0.3}},     {"post_unanswered", {0.02, 0.15}},
      {"poll_429", {0.05, 0.3}},     {"poll_garbage", {0.02, 0.1}},
      {"heartbeat_5xx", {0.1, 0.5}}, {"slow_listing", {0.1, 0.5}}};
  for (const char* name : RATED_CLASSES) {
    const bool on = random() % 2 == 0;
    const auto [low, high] = ranges.at(name);
    const double rate = uniform(low, high);
    plan.cloud.push_back({name, on ? rate : 0});
  }
  // A phone class scripts a few of its commands on one phone to misbehave.
  const int commands_per_phone = 40 * profile.tasks / profile.phones;
  for (const auto& c : PHONE_CLASSES) {
    if (random() % 2 != 0) continue;
    const int faults = between(1, 4);
    for (int i = 0; i < faults; ++i) {
      Json fault = Json::object();
      fault["match"] = c.match;
      fault["effect"] = c.effect;
      fault["skip"] = between(0, commands_per_phone);
      fault["times"] = between(1, 3);
      fault["serials"] = Json::array({serial_of(between(0, profile.phones - 1))});
      fault["class"] = c.name;
      plan.phone_faults.push_back(std::move(fault));
    }
  }
  // A starting wall time anywhere in two years.
  plan.wall_start_ms = 1767225600000LL + static_cast<std::int64_t>(uniform(0, 2 * 365.0 * 86400e3));
  return plan;
}

std::string replay_line(std::uint64_t seed, const Profile& profile) {
  char line[96];
  std::snprintf(line, sizeof line, "vtq-node-sim --seed 0x%016llx --profile %s",
                static_cast<unsigned long long>(seed), profile.name.c_str());
  return line;
}

Report run(const Profile& profile, const FaultPlan& plan, const fs::path& work) {
  Report report;
  report.replay = replay_line(plan.seed, profile);
  fs::create_directories(work);
  const fs::path data = work / "data";

  sim::Scenario scenario = sim::load_scenario(fs::path(VTQ_TEST_DATA_DIR) / "dewu");
  for (const auto& j : plan.phone_faults) {
    sim::Fault fault;
    fault.match = {j.at("match").get<std::string>()};
    fault.effect = j.at("effect").get<std::string>();
    fault.skip = j.at("skip").get<int>();
    fault.times = j.at("times").get<int>();
    fault.serials = j.at("serials").get<std::vector<std::string>>();
    scenario.faults.push_back(std::move(fault));
  }
  std::vector<std::string> serials;
  for (int i = 0; i < profile.phones; ++i) serials.push_back(serial_of(i));
  sim::InProcessAdb adb(scenario, serials);

  testing::FakeClock clock{/*record_sleeps=*/false};
  clock.set_wall(
      std::chrono::system_clock::time_point(std::chrono::milliseconds(plan.wall_start_ms)));
  SimCloud cloud(plan, clock);
  for (int k = 1; k <= profile.tasks; ++k) {
    cloud.tasks.push_back(Json{{"run_id", "sim-" + std::to_string(k)},
                               {"entry_type", "deeplink"},
                               {"entry_value", ENTRY_VALUE},
                               {"title", "晨雾淡香水 " + std::to_string(k)}});
  }
  std::vector<DeviceRecord> devices;
  for (const auto& serial : serials) devices.push_back({serial, "online", "M2012K11AC", false});
  Occupancy occupancy;
  std::mt19937_64 jitter_random(plan.seed ^ 0x5bd1e995ULL);
  std::mutex jitter_mutex;  // guards jitter_random

  RunnerOptions options;
  options.server = "http://127.0.0.1:9/api";  // never dialled: the sessions are in memory
  options.token = "sim-token";
  options.adb_path = "adb";
  options.output_root = data;
  options.ime = std::string(SCRAPE_DEFAULT_IME);
  options.agent_version = "0.1.1";
  options.parallel = profile.parallel;
  options.data_limits = {DATA_BUDGET, std::nullopt};
  std::atomic<std::thread::id> loop_thread{};
  RunnerSeams seams;
  seams.clock = &clock;
  seams.list_devices = [&](const std::string&) {
    loop_thread = std::this_thread::get_id();  // only the presence loop lists the phones
    std::lock_guard lock(cloud.mutex);
    if (cloud.chance_locked("slow_listing"))
      clock.advance(Clock::Seconds(std::uniform_real_distribution<double>(1, 20)(cloud.random)));
    cloud.last_listed = clock.now();
    return devices;
  };
  seams.make_client = [&](const std::string&, const std::string&, bool) {
    return std::make_unique<SimLink>(cloud);
  };
  seams.scrape = [&](const ScrapeRequest& request, Clock& c) {
    const std::string serial = request.device_id.value_or("");
    const std::string run = request.output_dir.lexically_relative(data).generic_string();
    occupancy.enter(serial, run);
    struct Leave {
      Occupancy& occupancy;
      const std::string &serial, &run;
      Clock& clock;
      ~Leave() { occupancy.leave(serial, run, clock.now()); }
    } leave{occupancy, serial, run, c};
    return run_scrape(request, c);
  };
  seams.idle_wait = [&](StopEvent& stop, Clock::Seconds timeout) {
    // The loop's waits pass virtual time while no task runs (a task passes its own time, in
    // its pauses); a worker waiting for a task only yields.
    if (std::this_thread::get_id() == loop_thread && occupancy.scraping == 0)
      clock.advance(timeout * LOOP_WAIT_SCALE);
    return stop.wait(std::chrono::duration_cast<Clock::Seconds>(1ms)) || stop.is_set();
  };
  seams.posting_wait = [](StopEvent& stop, Clock::Seconds) {
    return stop.wait(std::chrono::duration_cast<Clock::Seconds>(1ms)) || stop.is_set();
  };
  seams.processes = &adb;
  seams.disk_space = [](const fs::path&) { return DiskSpace{std::uint64_t{1} << 40, 1ull << 39}; };
  seams.jitter = [&] {
    std::lock_guard lock(jitter_mutex);
    return std::uniform_real_distribution<double>(0.8, 1.2)(jitter_random);
  };

  // A sanitizer starts a helper thread of its own along with the first thread; let it be there
  // before the count.
  std::thread([] {}).join();
  const long threads_before = thread_count();
  const auto started = clock.now();
  std::optional<std::chrono::steady_clock::time_point> faults_off_at;
  std::optional<std::chrono::steady_clock::time_point> settled_at;
  int exit_code = -1;
  bool ended = false;
  {
    Runner runner(options, with_real_seams(options, {}, std::move(seams)));
    const testing::StdoutToFile quiet(work / "progress.log");
    runner.start();
    const auto all_taken = [&] {
      if (!cloud.tasks.empty()) return false;
      for (const auto& run_id : cloud.handed) {
        const auto it = cloud.runs.find(run_id);
        if (it == cloud.runs.end() || it->second.taken.empty()) return false;
      }
      return true;
    };
    const auto real_limit = std::chrono::steady_clock::now() + REAL_LIMIT;
    {
      std::unique_lock lock(cloud.mutex);
      cloud.changed.wait_until(lock, real_limit, [&] { return !cloud.faults_on; });
      if (!cloud.faults_on) faults_off_at = clock.now();
    }
    // Liveness: everything due ends once the faults have stopped.
    while (std::chrono::steady_clock::now() < real_limit) {
      bool done;
      {
        std::lock_guard lock(cloud.mutex);
        done = all_taken();
      }
      if (done && runner.outcomes_pending() == 0) {
        settled_at = clock.now();
        std::lock_guard lock(occupancy.mutex);
        // Liveness counts from the later of the faults' end and the last task's end.
        if (faults_off_at) faults_off_at = std::max(*faults_off_at, occupancy.last_end);
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
    exit_code = runner.stop(30);
    ended = !runner.is_running();
    if (runner.outcomes_pending() != 0)
      report.violations.push_back("outcomes still waiting at the end: " +
                                  std::to_string(runner.outcomes_pending()));
  }
  report.node_days = std::chrono::duration<double>(clock.now() - started).count() / 86400;

  std::vector<std::string>& v = report.violations;
  if (!ended || exit_code != 0)
    v.push_back("the node did not stop cleanly: exit " + std::to_string(exit_code));
  if (thread_count() != threads_before)
    v.push_back("threads " + std::to_string(threads_before) + " before, " +
                std::to_string(thread_count()) + " after the stop");
  if (!faults_off_at) {
    v.push_back("the tasks were not all handed out in " + std::to_string(REAL_LIMIT.count()) +
                " s of real time");
  } else if (!settled_at) {
    v.push_back("liveness: not everything due ended after the faults stopped");
  } else if (*settled_at - *faults_off_at > LIVENESS_LIMIT) {
    std::string last;
    std::chrono::steady_clock::time_point latest{};
    {
      std::lock_guard lock(cloud.mutex);
      for (const auto& [run_id, r] : cloud.runs) {
        if (r.taken_at && *r.taken_at >= latest) {
          latest = *r.taken_at;
          last =
              run_id + " (handed out " +
              std::to_string(static_cast<long>(
                  std::chrono::duration<double>(r.handed_at.value_or(started) - started).count())) +
              " s in, taken " +
              std::to_string(
                  static_cast<long>(std::chrono::duration<double>(*r.taken_at - started).count())) +
              " s in, " + std::to_string(r.postings) + " postings; faults off " +
              std::to_string(static_cast<long>(
                  std::chrono::duration<double>(*faults_off_at - started).count())) +
              " s in)";
        }
      }
    }
    v.push_back("liveness: the last outcome taken was " + last + "; everything due took " +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::seconds>(*settled_at - *faults_off_at)
                        .count()) +
                " s of virtual time after the faults stopped");
  }
  std::lock_guard lock(cloud.mutex);
  report.tasks_handed = static_cast<int>(cloud.handed.size());
  for (const auto& run_id : cloud.handed) {
    const auto it = cloud.runs.find(run_id);
    if (it == cloud.runs.end() || it->second.taken.empty()) {
      v.push_back("no outcome for " + run_id);
      continue;
    }
    const auto& run = it->second;
    if (run.keys.size() != 1)
      v.push_back(run_id + " posted under " + std::to_string(run.keys.size()) + " keys");
    (*run.result ? report.results : report.failures) += 1;
  }
  for (std::size_t i = 1; i < cloud.heartbeats.size(); ++i) {
    const auto gap = cloud.heartbeats[i].arrived - cloud.heartbeats[i - 1].listed;
    if (gap < HEARTBEAT_SPACING) {
      v.push_back("a heartbeat arrived " +
                  std::to_string(std::chrono::duration<double>(gap).count()) +
                  " s after the listing that preceded the one before it");
      break;
    }
  }
  v.insert(v.end(), cloud.violations.begin(), cloud.violations.end());
  {
    std::lock_guard occupied(occupancy.mutex);
    v.insert(v.end(), occupancy.violations.begin(), occupancy.violations.end());
  }
  const std::uint64_t used = tree_bytes({data / "runs", data / "outcomes"});
  if (used > DATA_BUDGET + (1 << 20))
    v.push_back("the data directory holds " + std::to_string(used) + " bytes, over its budget of " +
                std::to_string(DATA_BUDGET));
  return report;
}

}  // namespace vtq::nodesim
