#include "agent/runner/runner.h"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <utility>

#include "agent/cloud/tolvek_client.h"
#include "agent/doctor/phone_checks.h"
#include "agent/platform/environment.h"
#include "agent/platform/thread.h"
#include "agent/sources/default_sources.h"

namespace vtq {

namespace {

// A serial as a folder name: adb's network serials hold ':', which some file systems refuse.
std::string folder_of(const std::string& serial) {
  std::string out = serial;
  for (char& c : out) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.';
    if (!plain) c = '_';
  }
  if (out.empty() || out == "." || out == "..") out = "_" + out;
  return out;
}

}  // namespace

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

std::optional<double> unusable_poll_interval(const std::optional<Json>& answer) {
  if (!answer || !answer->is_object()) return std::nullopt;
  const auto it = answer->find("poll_interval_seconds");
  if (it == answer->end() || !it->is_number()) return std::nullopt;
  const double seconds = it->get<double>();
  if (std::isnan(seconds) || seconds > RUNNER_MAX_POLL_SECONDS) return seconds;
  return std::nullopt;
}

Clock::Seconds poll_interval_from(const std::optional<Json>& answer, Clock::Seconds current) {
  double seconds = current.count();
  if (answer && answer->is_object() && !unusable_poll_interval(answer)) {
    const auto it = answer->find("poll_interval_seconds");
    if (it != answer->end() && it->is_number()) seconds = it->get<double>();
  }
  return Clock::Seconds(std::max(RUNNER_MIN_POLL_SECONDS, std::trunc(seconds)));
}

Json device_json(const DeviceRecord& device) {
  Json out = Json::object();
  out["serial"] = device.serial;
  out["connection_status"] = device.connection_status;
  out["model"] = device.model ? Json(*device.model) : Json(nullptr);
  out["is_emulator"] = device.is_emulator;
  return out;
}

bool is_usable(const DeviceRecord& device) {
  return device.connection_status == "online" && !device.is_emulator && device.unfit.empty();
}

}  // namespace detail

// A thread of the runner: a phone's task cycles or the postings of waiting outcomes. Its stop
// request is the runner's stop event; the runner joins it in bounded slices.
class Runner::Worker {
 public:
  // Starts the thread named `name` on `body`; throws std::system_error when it cannot start.
  Worker(const char* name, std::function<void()> body) : body_(std::move(body)) {
    thread_ = std::thread([this, name] {
      name_current_thread(name);
      try {
        body_();
      } catch (...) {
        // The bodies handle their own errors; nothing may escape a thread.
      }
      {
        std::lock_guard lock(mutex_);
        done_ = true;
      }
      cv_.notify_all();
    });
  }
  ~Worker() {
    if (thread_.joinable()) thread_.join();
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  bool done() const {
    std::lock_guard lock(mutex_);
    return done_;
  }
  // Waits up to `timeout` for the thread to end, then joins it; returns whether it ended.
  bool join_for(Clock::Seconds timeout) {
    {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, timeout, [this] { return done_; })) return false;
    }
    if (thread_.joinable()) thread_.join();
    return true;
  }

 private:
  const std::function<void()> body_;
  mutable std::mutex mutex_;  // guards done_
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;  // started last, once every other member is ready
};

Runner::Runner(RunnerOptions options, RunnerSeams seams)
    : options_(std::move(options)),
      seams_(std::move(seams)),
      clock_(seams_.clock ? *seams_.clock : system_clock()),
      state_(clock_, options_.on_change, detail::host_of(options_.server)),
      outcomes_(options_.output_root, clock_, seams_.jitter),
      data_(options_.output_root, options_.data_limits, clock_, seams_.disk_space),
      service_(clock_),
      runs_(options_.output_root) {
  data_.on_pruned([this](const std::string& run_id, bool whole) { runs_.pruned(run_id, whole); });
  if (!seams_.list_devices) {
    seams_.list_devices = [](const std::string& adb_path) { return list_devices(adb_path); };
  }
  if (!seams_.host_resolver) seams_.host_resolver = std::make_shared<HostResolver>();
  if (!seams_.make_client) {
    seams_.make_client = [this](const std::string& server, const std::string& token, bool verify) {
      auto client = std::make_unique<TolvekClient>(server, token, verify, ClientLimits{},
                                                   seams_.host_resolver, options_.proxy);
      // A stop ends a request in flight within a second; what was not posted stays stored.
      client->set_stop_source([this] { return stop_event_.is_set(); });
      return client;
    };
  }
  if (!seams_.idle_wait) {
    seams_.idle_wait = [](StopEvent& stop, Clock::Seconds timeout) { return stop.wait(timeout); };
  }
  if (!seams_.phone_checks) {
    seams_.phone_checks = [this](const std::string& serial) {
      return check_phone(seams_.processes ? *seams_.processes : system_process_runner(),
                         options_.adb_path, serial, options_.ime, options_.screen_sizes);
    };
  }
  if (!seams_.app_probe) {
    seams_.app_probe = [this](const std::string& serial) {
      AppProbeRequest request;
      request.device_id = serial;
      request.output_dir = options_.output_root / "probes" / folder_of(serial);
      request.adb_program = options_.adb_path;
      request.processes = seams_.processes;
      request.adb_keyboard_ime = options_.ime;
      request.accepted_sizes = options_.screen_sizes;
      request.pause_or_stop = [this](Clock::Seconds pause) { return pause_or_stop(pause); };
      return probe_app(request, clock_);
    };
  }
  if (!seams_.posting_wait) {
    seams_.posting_wait = [](StopEvent& stop, Clock::Seconds timeout) {
      return stop.wait(timeout);
    };
  }
  if (!seams_.read_display) {
    seams_.read_display = [this](const std::string& adb_path, const std::string& serial) {
      return read_phone_display(seams_.processes ? *seams_.processes : system_process_runner(),
                                adb_path, serial);
    };
  }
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
  set_state([](RunnerState& s) { s.stopping = true; });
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

void Runner::emit(std::string_view level, std::string_view message, std::string_view serial) {
  state_.emit(level, message, serial);
}

void Runner::set_state(const std::function<void(RunnerState&)>& change) {
  state_.update(change);
}

void Runner::notify() {
  state_.notify();
}

void Runner::roll_day() {
  state_.roll_day();
}

void Runner::sync_devices(const std::vector<DeviceRecord>& raw,
                          const std::optional<std::string>& busy_serial,
                          const std::string& busy_detail) {
  std::map<std::string, std::string> busy;
  if (busy_serial) busy[*busy_serial] = busy_detail;
  state_.replace_busy(std::move(busy));
  state_.sync_devices(raw);
}

bool Runner::idle_wait(Clock::Seconds timeout) {
  return seams_.idle_wait(stop_event_, timeout);
}

Clock::Seconds Runner::poll_interval() const {
  std::lock_guard lock(presence_mutex_);
  return poll_interval_;
}

Clock::Seconds Runner::loop_wait() const {
  // In parallel mode the loop asks the cloud for no task: its wait is only the spacing of the
  // heartbeats and listings, which a long poll interval must not stretch. The default mode's
  // loop also polls for tasks, so it waits the whole interval.
  const Clock::Seconds poll = poll_interval();
  return options_.parallel ? std::min(poll, RUNNER_HEARTBEAT_INTERVAL) : poll;
}

std::vector<DeviceRecord> Runner::known_devices() const {
  std::lock_guard lock(presence_mutex_);
  return known_devices_;
}

std::string Runner::resting_headline() const {
  if (const auto blocked = data_.blocked()) return "暂停领任务：" + *blocked;
  return state_.any_busy() ? "正在采集" : detail::headline_for(known_devices());
}

std::vector<DeviceRecord> Runner::refresh_devices() {
  std::lock_guard listing(listing_mutex_);
  std::vector<DeviceRecord> devices = seams_.list_devices(options_.adb_path);
  for (const auto& note : fitness_->review(devices))
    phone_log(note.level, note.message, note.serial);
  {
    std::lock_guard lock(presence_mutex_);
    known_devices_ = devices;
  }
  service_.seen(devices);
  return devices;
}

bool Runner::heartbeat(CloudLink& client) {
  const std::vector<DeviceRecord> devices = refresh_devices();

  Json payload = Json::object();
  payload["version"] = options_.agent_version;
  payload["platform"] = platform_name();
  payload["platform_release"] = platform_release();
  Json listed = Json::array();
  for (const auto& d : devices) {
    if (!d.local_only) listed.push_back(detail::device_json(d));
  }
  payload["devices"] = std::move(listed);
  payload["last_error"] = last_heartbeat_error_ ? Json(*last_heartbeat_error_) : Json(nullptr);

  // Every attempt that ends, in whatever way, is counted together with what it showed, so a
  // host can tell exactly when the first one is over.
  const auto count_failed = [](RunnerState& s) {
    ++s.counters.heartbeats_sent;
    ++s.counters.heartbeats_failed;
  };
  std::optional<Json> answer;
  try {
    answer = client.heartbeat(payload);
  } catch (const AgentRejected& e) {
    set_state(count_failed);
    rejected(e);
    return false;
  } catch (const ServerError& e) {
    const std::string message = e.what();
    last_heartbeat_error_ = message;
    set_state([&](RunnerState& s) {
      count_failed(s);
      s.connection = "error";
      s.headline = "连不上服务器";
      s.last_error = message;
    });
    emit("warn", "心跳失败，稍后重试：" + message);
    return true;
  } catch (...) {
    // An unusable answer; the loop reports it.
    set_state(count_failed);
    throw;
  }
  if (const auto unusable = detail::unusable_poll_interval(answer)) {
    if (warned_poll_seconds_ != *unusable) {
      emit("warn", "云端给的轮询间隔 " + Json(*unusable).dump() + " 秒超过 " +
                       std::to_string(static_cast<int>(RUNNER_MAX_POLL_SECONDS)) +
                       " 秒，无法使用，沿用原来的间隔");
    }
    warned_poll_seconds_ = *unusable;
  } else {
    warned_poll_seconds_.reset();
  }
  {
    std::lock_guard lock(presence_mutex_);
    poll_interval_ = detail::poll_interval_from(answer, poll_interval_);
  }
  last_heartbeat_error_.reset();
  const std::string headline = resting_headline();
  set_state([&](RunnerState& s) {
    ++s.counters.heartbeats_sent;
    if (exit_code_.load() != 0) return;  // a worker's rejection has the last word
    s.connection = "online";
    s.headline = headline;
    s.last_error.clear();
  });
  state_.sync_devices(devices);
  if (first_beat_) {
    const auto ready = std::count_if(devices.begin(), devices.end(), detail::is_usable);
    emit("ok", "已连接 · " + std::to_string(ready) + " 台手机就绪");
    first_beat_ = false;
  }
  return true;
}

void Runner::reconcile_workers() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->second->done()) {
      it->second->join_for(Clock::Seconds(0));
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  if (stop_event_.is_set()) return;
  for (const auto& device : known_devices()) {
    if (!detail::is_usable(device) || workers_.count(device.serial) != 0) continue;
    try {
      const std::string serial = device.serial;
      workers_.emplace(serial,
                       std::make_unique<Worker>("vtq-phone", [this, serial] { work_on(serial); }));
    } catch (const std::exception& e) {
      // Tried again on the next pass.
      emit("warn", std::string("无法为手机启动采集线程：") + e.what(), device.serial);
    }
  }
}

void Runner::ensure_poster() {
  if (poster_ && !poster_->done()) return;
  if (poster_) {
    poster_->join_for(Clock::Seconds(0));
    poster_.reset();
  }
  if (stop_event_.is_set()) return;
  try {
    poster_ = std::make_unique<Worker>("vtq-outcomes", [this] { post_waiting(); });
  } catch (const std::exception& e) {
    emit("warn", std::string("无法启动上报线程：") + e.what());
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
    indexer_ = std::make_unique<Worker>(
        "vtq-runs", [this] { runs_.rebuild([this] { return stop_event_.is_set(); }); });
  } catch (const std::exception& e) {
    emit("warn", std::string("无法启动运行记录索引线程：") + e.what());
  }
}

void Runner::post_waiting() {
  // Its own session, made at the first posting, so that no request of the loop or a phone
  // ever waits behind a posting.
  std::unique_ptr<CloudLink> client;
  // No pass starts before this (a cloud that did not answer is given a poll interval).
  std::chrono::steady_clock::time_point hold_until{};
  const auto my_turn = [this] { return options_.parallel || !state_.any_busy(); };
  OutcomePassLimits limits;
  limits.stop = [&] { return stop_event_.is_set() || !my_turn(); };
  bool rejected = false;
  // Outcomes found at start-up wait for the first slice, so that the first task comes first.
  while (!rejected && !seams_.posting_wait(stop_event_, RUNNER_POSTING_SLICE)) {
    // Passes follow each other at once while each ends at its limit; every pass looks at the
    // stop and, in the default mode, at a task that has begun.
    while (!stop_event_.is_set()) {
      const auto now = clock_.now();
      const auto due = outcomes_.next_due();
      if (!due || *due > now || hold_until > now || !my_turn()) break;
      if (!client) {
        try {
          client = seams_.make_client(options_.server, options_.token, !options_.insecure);
        } catch (const std::exception& e) {
          emit("warn", e.what());
          hold_until = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 poll_interval());
          break;
        }
      }
      const auto flushed = outcomes_.flush_due(
          [&](PendingOutcome& waiting) { return post(*client, waiting); }, poll_interval(), limits);
      publish_outcomes_pending();
      if (flushed == OutcomeStore::FlushResult::kMore) continue;
      rejected = flushed == OutcomeStore::FlushResult::kRejected;
      if (flushed == OutcomeStore::FlushResult::kUnanswered)
        hold_until = clock_.now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        poll_interval());
      break;
    }
  }
  if (client) {
    try {
      client->close();
    } catch (...) {
    }
  }
}

bool Runner::claim_run(const std::string& run_id, const std::string& serial) {
  std::unique_lock lock(runs_mutex_);
  if (running_runs_.count(run_id) != 0) {
    lock.unlock();
    emit("info", "同一任务正在另一台手机上运行，等它结束后再开始", serial);
    lock.lock();
    // Bounded by the other phone's task; the stop is looked at between slices.
    while (running_runs_.count(run_id) != 0) {
      if (stop_event_.is_set()) return false;
      runs_cv_.wait_for(lock, RUNNER_JOIN_SLICE);
    }
  }
  running_runs_.insert(run_id);
  return true;
}

void Runner::release_run(const std::string& run_id) {
  {
    std::lock_guard lock(runs_mutex_);
    running_runs_.erase(run_id);
  }
  runs_cv_.notify_all();
}

void Runner::check_if_due(const std::string& serial) {
  if (stop_event_.is_set()) return;
  const auto devices = known_devices();
  const auto device = std::find_if(devices.begin(), devices.end(),
                                   [&](const DeviceRecord& d) { return d.serial == serial; });
  if (device == devices.end()) return;
  if (service_.checks_due(serial)) {
    const bool shared = std::count_if(devices.begin(), devices.end(), [&](const DeviceRecord& d) {
                          return d.serial == serial;
                        }) > 1;
    std::vector<CheckResult> checks = {check_adb_state(*device, shared)};
    try {
      for (auto& c : seams_.phone_checks(serial)) checks.push_back(std::move(c));
    } catch (const std::exception& e) {
      // The reading commands never throw for what the phone answers; this is the machine's side.
      emit("warn", std::string("读取手机状态失败：") + e.what(), serial);
    }
    publish_service(serial, service_.record_checks(serial, std::move(checks)));
  }
  if (stop_event_.is_set() || !service_.app_probe_due(serial)) return;
  AppProbeResult result;
  try {
    result = seams_.app_probe(serial);
  } catch (const std::exception& e) {
    result = {AppProbeVerdict::kFailed, e.what()};
  }
  // A look cut short by a stop shows nothing; the phone stays as it was.
  if (stop_event_.is_set()) return;
  publish_service(serial, service_.record_app_probe(serial, result));
}

bool Runner::pause_or_stop(Clock::Seconds duration) {
  // The machine's clock waits on the stop itself; a clock put in its place passes its own time.
  if (&clock_ == &system_clock()) return stop_event_.wait(duration);
  clock_.sleep(duration);
  return stop_event_.is_set();
}

void Runner::publish_service(const std::string& serial, const std::vector<ServiceChange>& changes) {
  state_.set_service(service_.views());
  for (const auto& change : changes) phone_log(change.level, change.message, serial);
}

void Runner::phone_log(const std::string& level, const std::string& message,
                       const std::string& serial) {
  emit(level, message, serial);
  tell_host(options_.on_phone_log, level != "info" && level != "ok", serial, message);
}

void Runner::join_workers() {
  for (auto& [serial, worker] : workers_) {
    while (!worker->join_for(RUNNER_JOIN_SLICE)) {
    }
  }
  workers_.clear();
}

void Runner::work_on(const std::string& serial) {
  if (stop_event_.is_set()) return;  // started as the node was stopping
  std::unique_ptr<CloudLink> client;
  try {
    client = seams_.make_client(options_.server, options_.token, !options_.insecure);
  } catch (const std::exception& e) {
    emit("warn", e.what(), serial);
    return;
  }
  while (!stop_event_.is_set()) {
    const auto devices = known_devices();
    const bool listed = std::any_of(devices.begin(), devices.end(), [&](const DeviceRecord& d) {
      return d.serial == serial && detail::is_usable(d);
    });
    if (!listed) break;  // the phone left; a new worker starts when it is back
    try {
      check_if_due(serial);
      if (!service_.serves(serial)) {
        idle_wait(poll_interval());
        continue;
      }
      if (!task_cycle(*client, serial)) break;
    } catch (const std::exception& e) {
      emit("warn", e.what(), serial);
      idle_wait(poll_interval());
    } catch (...) {
      emit("warn", "未知错误", serial);
      idle_wait(poll_interval());
    }
  }
  try {
    client->close();
  } catch (...) {
  }
}

void Runner::run() {
  set_state([](RunnerState& s) {
    s.connection = "connecting";
    s.headline = "正在连接…";
    s.stopping = false;
  });
  {
    std::lock_guard lock(presence_mutex_);
    poll_interval_ = Clock::Seconds(RUNNER_DEFAULT_POLL_SECONDS);
    known_devices_.clear();
  }
  last_heartbeat_error_.reset();
  first_beat_ = true;
  {
    std::lock_guard listing(listing_mutex_);
    fitness_ =
        std::make_unique<PhoneFitness>(options_.screen_sizes, [this](const std::string& serial) {
          return seams_.read_display(options_.adb_path, serial);
        });
  }
  std::optional<std::chrono::steady_clock::time_point> last_beat;
  try {
    for (const auto& warning : outcomes_.load()) emit("warn", warning);
  } catch (const std::exception& e) {
    emit("warn", e.what());
  }
  publish_outcomes_pending();

  std::unique_ptr<CloudLink> client;
  try {
    client = seams_.make_client(options_.server, options_.token, !options_.insecure);
  } catch (const std::exception& e) {
    emit("warn", e.what());
  }

  while (client && !stop_event_.is_set()) {
    try {
      roll_day();
      ensure_poster();
      const auto now = clock_.now();
      if (!last_beat || now - *last_beat >= RUNNER_HEARTBEAT_INTERVAL) {
        bool accepted_or_failed;
        try {
          accepted_or_failed = heartbeat(*client);
        } catch (...) {
          last_beat = now;  // an unusable answer still counts as an attempt
          throw;
        }
        if (!accepted_or_failed) break;
        last_beat = now;
      }
      // Only now: reading every run folder must not hold up the first heartbeat.
      ensure_indexed();
      tend_data();
      if (options_.parallel) {
        reconcile_workers();
        idle_wait(loop_wait());
        continue;
      }
      // Checks run here, between tasks, so none overlaps a task on its phone; the first phone
      // in service takes the task.
      std::vector<DeviceRecord> serving;
      for (const auto& device : known_devices()) {
        if (!detail::is_usable(device)) continue;
        check_if_due(device.serial);
        if (service_.serves(device.serial)) serving.push_back(device);
      }
      const std::optional<std::string> serial = pick_device(serving);
      if (!serial) {
        idle_wait(poll_interval());
        continue;
      }
      if (!task_cycle(*client, *serial)) break;
    } catch (const std::exception& e) {
      // The node is unattended: an unexpected error ends the pass, never the loop.
      emit("warn", e.what());
      idle_wait(loop_wait());
    } catch (...) {
      emit("warn", "未知错误");
      idle_wait(loop_wait());
    }
  }

  // Every running task is finished and reported before the node ends, and outcomes still
  // waiting get one last, short try (a request has a second once a stop is requested).
  set_state([](RunnerState& s) { s.stopping = true; });
  stop_event_.set();
  join_workers();
  if (poster_) {
    while (!poster_->join_for(RUNNER_JOIN_SLICE)) {
    }
    poster_.reset();
  }
  if (indexer_) {
    while (!indexer_->join_for(RUNNER_JOIN_SLICE)) {
    }
    indexer_.reset();
  }
  if (client && exit_code_.load() == 0 && outcomes_.size() != 0) {
    try {
      outcomes_.flush_all_until_kept(
          [&](PendingOutcome& waiting) { return post(*client, waiting); }, poll_interval(),
          OUTCOME_FINAL_TRY_TIME);
    } catch (const std::exception& e) {
      emit("warn", e.what());
    }
    publish_outcomes_pending();
  }
  if (client) {
    try {
      client->close();
    } catch (...) {
    }
  }
  if (exit_code_.load() == 0) {
    set_state([](RunnerState& s) {
      s.connection = "idle";
      s.headline = "已停止";
    });
  }
}

}  // namespace vtq
