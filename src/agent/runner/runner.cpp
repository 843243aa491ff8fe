#include "agent/runner/runner.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <utility>

#include "agent/platform/environment.h"
#include "agent/platform/thread.h"

namespace vtq {

namespace detail {

std::string local_time_text(std::chrono::system_clock::time_point at, const char* format) {
  const std::tm local = local_time(at);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, format, &local);
  return std::string(buf, n);
}

std::string headline_for(const std::vector<DeviceRecord>& devices) {
  const bool usable = std::any_of(devices.begin(), devices.end(), [](const DeviceRecord& d) {
    return d.connection_status == "online" && !d.is_emulator;
  });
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

Clock::Seconds poll_interval_from(const std::optional<Json>& answer, Clock::Seconds current) {
  double seconds = current.count();
  if (answer && answer->is_object()) {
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

}  // namespace detail

std::optional<double> DeviceView::progress(std::chrono::steady_clock::time_point now) const {
  if (state != "busy" || !started_at) return std::nullopt;
  const double elapsed = std::chrono::duration<double>(now - *started_at).count();
  return std::min(RUNNER_MAX_PROGRESS, elapsed / ESTIMATED_RUN_SECONDS);
}

Json RunnerSnapshot::to_json() const {
  Json out = Json::object();
  out["connection"] = connection;
  out["headline"] = headline;
  out["server"] = server;
  out["completed_today"] = completed_today;
  out["last_error"] = last_error;
  Json rows = Json::array();
  for (const auto& d : devices) {
    Json row = Json::object();
    row["serial"] = d.serial;
    row["label"] = d.label;
    row["state"] = d.state;
    row["detail"] = d.detail;
    row["progress"] = d.progress ? Json(*d.progress) : Json(nullptr);
    rows.push_back(std::move(row));
  }
  out["devices"] = std::move(rows);
  Json events_json = Json::array();
  for (const auto& e : events) {
    Json item = Json::object();
    item["at"] = e.at;
    item["level"] = e.level;
    item["message"] = e.message;
    events_json.push_back(std::move(item));
  }
  out["events"] = std::move(events_json);
  return out;
}

void StopEvent::set() {
  {
    std::lock_guard lock(mutex_);
    flag_ = true;
  }
  cv_.notify_all();
}

void StopEvent::clear() {
  std::lock_guard lock(mutex_);
  flag_ = false;
}

bool StopEvent::is_set() const {
  std::lock_guard lock(mutex_);
  return flag_;
}

bool StopEvent::wait(Clock::Seconds timeout) {
  // Waits in bounded slices so that a huge time-out cannot overflow the deadline arithmetic.
  constexpr Clock::Seconds slice{3600.0};
  std::unique_lock lock(mutex_);
  double remaining = timeout.count();
  while (!flag_ && remaining > 0) {
    const Clock::Seconds step = std::min(slice, Clock::Seconds(remaining));
    const auto begin = std::chrono::steady_clock::now();
    cv_.wait_for(lock, step, [this] { return flag_; });
    remaining -= std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  }
  return flag_;
}

Runner::Runner(RunnerOptions options, RunnerSeams seams)
    : options_(std::move(options)),
      seams_(std::move(seams)),
      clock_(seams_.clock ? *seams_.clock : system_clock()) {
  if (!seams_.list_devices) {
    seams_.list_devices = [](const std::string& adb_path) { return list_devices(adb_path); };
  }
  if (!seams_.make_client) {
    seams_.make_client = [](const std::string& server, const std::string& token, bool verify) {
      return std::make_unique<TolvekClient>(server, token, verify);
    };
  }
  if (!seams_.idle_wait) {
    seams_.idle_wait = [](StopEvent& stop, Clock::Seconds timeout) { return stop.wait(timeout); };
  }
  state_.server_label = detail::host_of(options_.server);
  remembered_day_ = today();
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
  std::lock_guard lock(mutex_);
  const auto now = clock_.now();
  RunnerSnapshot snap;
  snap.connection = state_.connection;
  snap.headline = state_.headline;
  snap.server = state_.server_label;
  snap.completed_today = state_.completed_today;
  snap.last_error = state_.last_error;
  snap.devices.reserve(state_.devices.size());
  for (const auto& d : state_.devices)
    snap.devices.push_back({d.serial, d.label, d.state, d.detail, d.progress(now)});
  snap.events.assign(state_.events.begin(), state_.events.end());
  return snap;
}

void Runner::emit(std::string_view level, std::string_view message) {
  Event event{detail::local_time_text(clock_.wall_now(), "%H:%M"), std::string(level),
              std::string(message)};
  {
    std::lock_guard lock(mutex_);
    state_.events.push_front(std::move(event));
    while (state_.events.size() > MAX_EVENTS) state_.events.pop_back();
  }
  notify();
}

void Runner::set_state(const std::function<void(RunnerState&)>& change) {
  {
    std::lock_guard lock(mutex_);
    change(state_);
  }
  notify();
}

void Runner::notify() {
  if (!options_.on_change) return;
  try {
    options_.on_change();
  } catch (...) {
    // A host's callback must never disturb the loop.
  }
}

std::string Runner::today() const {
  return detail::local_time_text(clock_.wall_now(), "%Y-%m-%d");
}

void Runner::roll_day() {
  const std::string now_day = today();
  if (now_day == remembered_day_) return;
  remembered_day_ = now_day;
  std::lock_guard lock(mutex_);
  state_.completed_today = 0;
}

void Runner::sync_devices(const std::vector<DeviceRecord>& raw,
                          const std::optional<std::string>& busy_serial,
                          const std::string& busy_detail) {
  std::vector<DeviceView> rows;
  rows.reserve(raw.size());
  for (const auto& record : raw) {
    DeviceView row;
    row.serial = record.serial;
    row.label = record.model && !record.model->empty() ? *record.model : record.serial;
    if (record.is_emulator) {
      row.state = "skipped";
      row.detail = "模拟器采不到价格";
    } else if (record.connection_status != "online") {
      row.state = "offline";
      row.detail = "未授权或已断开";
    } else if (busy_serial && record.serial == *busy_serial) {
      row.state = "busy";
      row.detail = busy_detail;
      row.started_at = clock_.now();
    } else {
      row.state = "idle";
    }
    rows.push_back(std::move(row));
  }
  {
    std::lock_guard lock(mutex_);
    for (auto& row : rows) {
      if (row.state != "busy") continue;
      for (const auto& old : state_.devices) {
        if (old.serial == row.serial && old.state == "busy") {
          row.started_at = old.started_at;
          break;
        }
      }
    }
    state_.devices = std::move(rows);
  }
  notify();
}

bool Runner::idle_wait(Clock::Seconds timeout) {
  return seams_.idle_wait(stop_event_, timeout);
}

bool Runner::heartbeat(TolvekClient& client) {
  known_devices_ = seams_.list_devices(options_.adb_path);

  Json payload = Json::object();
  payload["version"] = options_.agent_version;
  payload["platform"] = platform_name();
  payload["platform_release"] = platform_release();
  Json devices = Json::array();
  for (const auto& d : known_devices_) devices.push_back(detail::device_json(d));
  payload["devices"] = std::move(devices);
  payload["last_error"] = last_heartbeat_error_ ? Json(*last_heartbeat_error_) : Json(nullptr);

  try {
    const std::optional<Json> answer = client.heartbeat(payload);
    poll_interval_ = detail::poll_interval_from(answer, poll_interval_);
    last_heartbeat_error_.reset();
    const std::string headline = detail::headline_for(known_devices_);
    set_state([&](RunnerState& s) {
      s.connection = "online";
      s.headline = headline;
      s.last_error.clear();
    });
    sync_devices(known_devices_);
    if (first_beat_) {
      const auto ready = std::count_if(
          known_devices_.begin(), known_devices_.end(),
          [](const DeviceRecord& d) { return d.connection_status == "online" && !d.is_emulator; });
      emit("ok", "已连接 · " + std::to_string(ready) + " 台手机就绪");
      first_beat_ = false;
    }
  } catch (const AgentRejected& e) {
    rejected("令牌被拒绝", e.what());
    return false;
  } catch (const ServerError& e) {
    const std::string message = e.what();
    last_heartbeat_error_ = message;
    set_state([&](RunnerState& s) {
      s.connection = "error";
      s.headline = "连不上服务器";
      s.last_error = message;
    });
    emit("warn", "心跳失败，稍后重试：" + message);
  }
  return true;
}

void Runner::run() {
  set_state([](RunnerState& s) {
    s.connection = "connecting";
    s.headline = "正在连接…";
  });
  poll_interval_ = Clock::Seconds(RUNNER_DEFAULT_POLL_SECONDS);
  known_devices_.clear();
  last_heartbeat_error_.reset();
  first_beat_ = true;
  std::optional<std::chrono::steady_clock::time_point> last_beat;
  try {
    load_pending();
  } catch (const std::exception& e) {
    emit("warn", e.what());
  }

  std::unique_ptr<TolvekClient> client;
  try {
    client = seams_.make_client(options_.server, options_.token, !options_.insecure);
  } catch (const std::exception& e) {
    emit("warn", e.what());
  }

  while (client && !stop_event_.is_set()) {
    try {
      roll_day();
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
      const std::optional<std::string> serial = pick_device(known_devices_);
      if (!serial) {
        idle_wait(poll_interval_);
        continue;
      }
      if (!task_cycle(*client, *serial)) break;
    } catch (const std::exception& e) {
      // The node is unattended: an unexpected error ends the pass, never the loop.
      emit("warn", e.what());
      idle_wait(poll_interval_);
    } catch (...) {
      emit("warn", "未知错误");
      idle_wait(poll_interval_);
    }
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
