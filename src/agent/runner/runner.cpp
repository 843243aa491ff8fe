#include "agent/runner/runner.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "agent/platform/thread.h"
#include "agent/runner/run_lease.h"
#include "agent/shell/logging.h"

namespace vtq {

namespace detail {

std::string headline_for(const std::vector<DeviceRecord>& devices) {
  const bool usable = std::any_of(devices.begin(), devices.end(), is_usable);
  return usable ? "正在待命" : "没有可用手机";
}

std::string host_of(const std::string& server) {
  const auto scheme_end = server.find("://");
  const std::size_t start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  // The authority runs up to the path, query or fragment.
  const std::size_t end = server.find_first_of("/?#", start);
  std::string authority =
      server.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // Credentials are never part of the label.
  if (const auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  // Host names are case-insensitive; the label shows them lower-cased, ports stay as given.
  std::transform(authority.begin(), authority.end(), authority.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  // An empty host (e.g. ":8080" or "https:///x") leaves no usable label.
  std::string host = authority;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    host = close == std::string::npos ? host : host.substr(0, close + 1);
  } else if (const auto colon = host.find(':'); colon != std::string::npos) {
    host = host.substr(0, colon);
  }
  if (host.empty()) return server;
  // A port separator without digits is no port.
  if (!authority.empty() && authority.back() == ':') authority.pop_back();
  return authority;
}

}  // namespace detail

Runner::Runner(RunnerOptions options, RunnerSeams seams)
    : options_(std::move(options)),
      seams_(complete(std::move(seams))),
      clock_(seams_.clock ? *seams_.clock : system_clock()),
      state_(clock_, options_.on_change, detail::host_of(options_.server)),
      outcomes_(options_.output_root, clock_, seams_.jitter),
      data_(options_.output_root, options_.data_limits, clock_, seams_.disk_space),
      runs_(options_.output_root),
      care_(clock_, state_, stop_event_,
            PhoneCareSeams{seams_.phone_checks,
                           [this](const std::string& serial) {
                             return seams_.app_probe(serial, [this](Clock::Seconds pause) {
                               return pause_or_stop(pause);
                             });
                           }},
            [this](const std::string& level, const std::string& message,
                   const std::string& serial) { phone_log(level, message, serial); }),
      presence_(PresenceSetup{options_.adb_path, options_.agent_version, options_.screen_sizes,
                              seams_.list_devices, seams_.read_display,
                              [this](const AgentRejected& rejection) { rejected(rejection); },
                              [this] { return exit_code_.load() != 0; },
                              [this] { return resting_headline(); }},
                clock_, state_, care_,
                [this](const std::string& level, const std::string& message,
                       const std::string& serial) { phone_log(level, message, serial); }),
      poster_(outcomes_, state_, stop_event_, clock_,
              OutcomePosterSetup{[this] { return make_client(); }, seams_.posting_wait,
                                 [this] { return presence_.poll_interval(); },
                                 // In the default mode no posting starts while a task runs.
                                 [this] { return options_.parallel || !state_.any_busy(); },
                                 [this](const AgentRejected& rejection) { rejected(rejection); },
                                 options_.on_outcomes_pending,
                                 [this](const PendingOutcome& outcome, PostResult posted) {
                                   if (posted == PostResult::kPosted)
                                     runs_.delivery_settled(outcome.run_id,
                                                            RunDelivery::kDelivered);
                                   if (posted == PostResult::kDropped)
                                     runs_.delivery_settled(outcome.run_id, RunDelivery::kRefused);
                                 }}),
      workers_([this](const std::string& serial) { work_on(serial); },
               [this](const std::string& serial, const std::string& why) {
                 // Tried again on the next pass.
                 state_.emit("warn", "无法为手机启动采集线程：" + why, serial);
               }) {
  data_.on_pruned([this](const std::string& run_id, bool whole) { runs_.pruned(run_id, whole); });
}

RunnerSeams Runner::complete(RunnerSeams seams) {
  const std::pair<bool, const char*> required[] = {{!seams.make_client, "make_client"},
                                                   {!seams.scrape, "scrape"},
                                                   {!seams.phone_checks, "phone_checks"},
                                                   {!seams.app_probe, "app_probe"}};
  for (const auto& [missing, name] : required) {
    if (missing) throw std::invalid_argument(std::string("the runner needs its ") + name + " seam");
  }
  if (!seams.list_devices) {
    seams.list_devices = [](const std::string& adb_path) {
      return try_list_devices(adb_path, agent_logger());
    };
  }
  const auto stop_wait = [](StopEvent& stop, Clock::Seconds timeout) { return stop.wait(timeout); };
  if (!seams.idle_wait) seams.idle_wait = stop_wait;
  if (!seams.posting_wait) seams.posting_wait = stop_wait;
  if (!seams.read_display) {
    seams.read_display = [processes = seams.processes](const std::string& adb_path,
                                                       const std::string& serial) {
      return read_phone_display(processes ? *processes : system_process_runner(), adb_path, serial);
    };
  }
  return seams;
}

Runner::~Runner() {
  stop_event_.set();
  join_for(std::nullopt);
}

void Runner::start() {
  std::lock_guard join_lock(join_mutex_);
  if (running_.load()) return;
  if (thread_.joinable()) thread_.join();  // a loop that has already ended
  stop_event_.clear();
  {
    std::lock_guard lock(done_mutex_);
    done_ = false;
  }
  running_.store(true);
  try {
    thread_ = std::thread([this] {
      name_current_thread("vtq-runner");
      try {
        run();
      } catch (...) {
        // run() handles its own errors; nothing may escape a thread.
      }
      running_.store(false);
      {
        std::lock_guard lock(done_mutex_);
        done_ = true;
      }
      done_cv_.notify_all();
    });
  } catch (...) {
    // No thread: the runner is not running, and nobody must wait for it.
    running_.store(false);
    {
      std::lock_guard lock(done_mutex_);
      done_ = true;
    }
    throw;
  }
}

bool Runner::join_for(std::optional<Clock::Seconds> timeout) {
  {
    std::unique_lock lock(done_mutex_);
    if (timeout) {
      if (!done_cv_.wait_for(lock, *timeout, [this] { return done_; })) return false;
    } else {
      done_cv_.wait(lock, [this] { return done_; });
    }
  }
  std::lock_guard join_lock(join_mutex_);
  if (thread_.joinable()) thread_.join();
  return true;
}

int Runner::stop(double timeout) {
  state_.update([](RunnerState& s) { s.stopping = true; });
  stop_event_.set();
  join_for(Clock::Seconds(std::max(0.0, timeout)));
  return exit_code_.load();
}

bool Runner::is_running() const {
  return running_.load();
}

int Runner::wait() {
  while (!join_for(RUNNER_JOIN_SLICE)) {
  }
  return exit_code_.load();
}

RunnerSnapshot Runner::snapshot() const {
  return state_.snapshot();
}

std::size_t Runner::outcomes_pending() const {
  return outcomes_.size();
}

std::unique_ptr<CloudLink> Runner::make_client() {
  auto client = seams_.make_client(options_.server, options_.token, !options_.insecure);
  // A stop ends a request in flight within a second; what was not posted stays stored.
  if (client) client->set_stop_source([this] { return stop_event_.is_set(); });
  return client;
}

bool Runner::idle_wait(Clock::Seconds timeout) {
  return seams_.idle_wait(stop_event_, timeout);
}

Clock::Seconds Runner::loop_wait() const {
  // In parallel mode the loop asks the cloud for no task: its wait is only the spacing of the
  // heartbeats and listings, which a long poll interval must not stretch. The default mode's
  // loop also polls for tasks, so it waits the whole interval.
  const Clock::Seconds poll = presence_.poll_interval();
  return options_.parallel ? std::min(poll, RUNNER_HEARTBEAT_INTERVAL) : poll;
}

std::string Runner::resting_headline() const {
  if (const auto blocked = data_.blocked()) return "暂停领任务：" + *blocked;
  return state_.any_busy() ? "正在采集" : detail::headline_for(presence_.known_devices());
}

bool Runner::pause_or_stop(Clock::Seconds duration) {
  // The machine's clock waits on the stop itself; a clock put in its place passes its own time.
  if (&clock_ == &system_clock()) return stop_event_.wait(duration);
  clock_.sleep(duration);
  return stop_event_.is_set();
}

void Runner::phone_log(const std::string& level, const std::string& message,
                       const std::string& serial) {
  state_.emit(level, message, serial);
  if (!options_.on_phone_log) return;
  try {
    options_.on_phone_log(level != "info" && level != "ok", serial, message);
  } catch (...) {
    // The host's callback never disturbs the runner.
  }
}

void Runner::rejected(const AgentRejected& rejection) {
  const std::string headline = rejection_headline(rejection);
  const std::string message = rejection.what();
  exit_code_.store(2);
  state_.update([&](RunnerState& s) {
    s.connection = "error";
    s.headline = headline;
    s.last_error = message;
    s.stopping = true;
  });
  state_.emit("err", "节点被拒绝：" + message);
  stop_event_.set();
}

void Runner::work_on(const std::string& serial) {
  if (stop_event_.is_set()) return;  // started as the node was stopping
  std::unique_ptr<CloudLink> client;
  try {
    client = make_client();
  } catch (const std::exception& e) {
    state_.emit("warn", e.what(), serial);
    return;
  }
  while (!stop_event_.is_set()) {
    const auto devices = presence_.known_devices();
    const bool listed = std::any_of(devices.begin(), devices.end(), [&](const DeviceRecord& d) {
      return d.serial == serial && detail::is_usable(d);
    });
    if (!listed) break;  // the phone left; a new worker starts when it is back
    try {
      care_.check_if_due(serial, devices);
      if (!care_.serves(serial)) {
        idle_wait(presence_.poll_interval());
        continue;
      }
      if (!task_cycle(*client, serial)) break;
    } catch (const std::exception& e) {
      state_.emit("warn", e.what(), serial);
      idle_wait(presence_.poll_interval());
    } catch (...) {
      state_.emit("warn", "未知错误", serial);
      idle_wait(presence_.poll_interval());
    }
  }
  try {
    client->close();
  } catch (...) {
  }
}

void Runner::ensure_indexed() {
  if (indexer_ && !indexer_->done()) return;
  if (indexer_) {
    indexer_->join_for(Clock::Seconds(0));
    indexer_.reset();
  }
  if (stop_event_.is_set() || runs_.complete()) return;
  try {
    indexer_ = std::make_unique<WorkerThread>(
        "vtq-runs", [this] { runs_.rebuild([this] { return stop_event_.is_set(); }); });
  } catch (const std::exception& e) {
    state_.emit("warn", std::string("无法启动运行记录索引线程：") + e.what());
  }
}

void Runner::report_interrupted_runs() {
  std::vector<InterruptedRun> runs;
  try {
    runs = find_interrupted_runs(options_.output_root);
  } catch (const std::exception& e) {
    state_.emit("warn", e.what());
    return;
  }
  for (const InterruptedRun& run : runs) {
    if (!run.outcome_stored) {
      // Stored like any outcome, so the start-up's load queues it and nothing may lose it.
      PendingOutcome report;
      report.run_id = run.run_id;
      report.serial = run.serial;
      report.is_result = false;
      const std::string error = interrupted_run_error(run.attempts);
      report.message = "采集失败 · " + error;
      Json payload = Json::object();
      payload["error"] = error;
      payload["device_serial"] = run.serial;
      payload["duration_seconds"] = run.duration_seconds;
      report.payload = std::move(payload);
      if (const auto warning = outcomes_.store(report)) {
        // Not on the disk: the lease stays for the next start, which tries again.
        state_.emit("warn", *warning, run.serial);
        continue;
      }
      state_.emit("warn", "上次退出时任务 " + run.run_id + " 正在采集，已按失败补报", run.serial);
    }
    end_run_lease(run.dir);
  }
}

void Runner::run() {
  state_.update([](RunnerState& s) {
    s.connection = "connecting";
    s.headline = "正在连接…";
    s.stopping = false;
  });
  presence_.reset();
  std::optional<std::chrono::steady_clock::time_point> last_beat;
  report_interrupted_runs();
  try {
    for (const auto& warning : outcomes_.load()) state_.emit("warn", warning);
  } catch (const std::exception& e) {
    state_.emit("warn", e.what());
  }
  poster_.publish_pending();

  std::unique_ptr<CloudLink> client;
  try {
    client = make_client();
  } catch (const std::exception& e) {
    state_.emit("warn", e.what());
  }

  while (client && !stop_event_.is_set()) {
    try {
      state_.roll_day();
      poster_.ensure_running();
      const auto now = clock_.now();
      if (!last_beat || now - *last_beat >= RUNNER_HEARTBEAT_INTERVAL) {
        bool accepted_or_failed;
        try {
          accepted_or_failed = presence_.heartbeat(*client);
        } catch (...) {
          // An unusable answer still counts as an attempt.
          last_beat = presence_.sent_at().value_or(now);
          throw;
        }
        if (!accepted_or_failed) break;
        // The next one is due a whole interval after this one went out.
        last_beat = presence_.sent_at().value_or(now);
      }
      // Only now: reading every run folder must not hold up the first heartbeat.
      ensure_indexed();
      tend_data();
      const std::vector<DeviceRecord> devices = presence_.known_devices();
      std::vector<DeviceRecord> usable;
      std::copy_if(devices.begin(), devices.end(), std::back_inserter(usable), detail::is_usable);
      if (options_.parallel) {
        workers_.reconcile(usable, stop_event_.is_set());
        idle_wait(loop_wait());
        continue;
      }
      // Checks run here, between tasks, so none overlaps a task on its phone; the first phone
      // in service takes the task.
      std::vector<DeviceRecord> serving;
      for (const auto& device : usable) {
        care_.check_if_due(device.serial, presence_.known_devices());
        if (care_.serves(device.serial)) serving.push_back(device);
      }
      const std::optional<std::string> serial = pick_device(serving);
      if (!serial) {
        idle_wait(presence_.poll_interval());
        continue;
      }
      if (!task_cycle(*client, *serial)) break;
    } catch (const std::exception& e) {
      // The node is unattended: an unexpected error ends the pass, never the loop.
      state_.emit("warn", e.what());
      idle_wait(loop_wait());
    } catch (...) {
      state_.emit("warn", "未知错误");
      idle_wait(loop_wait());
    }
  }

  // Every running task is finished and reported before the node ends, and outcomes still
  // waiting get one last, short try (a request has a second once a stop is requested).
  state_.update([](RunnerState& s) { s.stopping = true; });
  stop_event_.set();
  workers_.join_all();
  poster_.join();
  if (indexer_) {
    while (!indexer_->join_for(RUNNER_JOIN_SLICE)) {
    }
    indexer_.reset();
  }
  if (client && exit_code_.load() == 0) poster_.final_try(*client);
  if (client) {
    try {
      client->close();
    } catch (...) {
    }
  }
  if (exit_code_.load() == 0) {
    state_.update([](RunnerState& s) {
      s.connection = "idle";
      s.headline = "已停止";
    });
  }
}

}  // namespace vtq
