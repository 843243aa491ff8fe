/*
 * Keeps the runner's observable record under one mutex and hands out copies of it. Writers change
 * the record inside a short locked block and, where hosts should hear of it, call the change
 * callback after that block ends, so the callback may take a snapshot itself. Busy marks live
 * apart from the phone rows: setting or clearing one shows nothing until the next device sync
 * merges the marks with the adb listing. Progress and elapsed time are not stored but worked out
 * from a row's start time at each snapshot.
 */
#include "agent/runner/observable_state.h"

#include <algorithm>
#include <ctime>
#include <utility>

#include "agent/platform/environment.h"

namespace vtq {

namespace detail {

std::string local_time_text(std::chrono::system_clock::time_point at, const char* format) {
  const std::tm local = local_time(at);
  char buf[64];
  // strftime returns 0 when the text does not fit in the 64 bytes, so an overlong format gives an
  // empty string.
  const std::size_t n = std::strftime(buf, sizeof buf, format, &local);
  return std::string(buf, n);
}

}  // namespace detail

std::optional<double> DeviceView::progress(std::chrono::steady_clock::time_point now) const {
  if (state != "busy" || !started_at) return std::nullopt;
  const double elapsed = std::chrono::duration<double>(now - *started_at).count();
  // With an estimate of 80 s, 40 s gives 0.5; from 76 s on the value stays at 0.95, however long
  // the task runs.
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
    item["serial"] = e.serial;
    events_json.push_back(std::move(item));
  }
  out["events"] = std::move(events_json);
  return out;
}

ObservableState::ObservableState(Clock& clock, std::function<void()> on_change,
                                 std::string server_label)
    : clock_(clock), on_change_(std::move(on_change)) {
  state_.server_label = std::move(server_label);
  // Without this starting date the first roll_day() would see a change of day and reset the
  // counter.
  day_ = detail::local_time_text(clock_.wall_now(), "%Y-%m-%d");
}

RunnerSnapshot ObservableState::snapshot() const {
  std::lock_guard lock(mutex_);
  // One reading serves all rows, so their progress and elapsed times refer to the same moment.
  const auto now = clock_.now();
  RunnerSnapshot snap;
  snap.connection = state_.connection;
  snap.headline = state_.headline;
  snap.server = state_.server_label;
  snap.completed_today = state_.completed_today;
  snap.last_error = state_.last_error;
  snap.outcomes_pending = state_.outcomes_pending;
  snap.data_bytes = state_.data_bytes;
  snap.data_budget_bytes = state_.data_budget_bytes;
  snap.data_free_bytes = state_.data_free_bytes;
  snap.stopping = state_.stopping;
  snap.counters = state_.counters;
  snap.devices.reserve(state_.devices.size());
  for (const auto& d : state_.devices) {
    std::optional<double> elapsed;
    // Unlike progress, the elapsed time has no cap, so an overlong run stays visible here.
    if (d.state == "busy" && d.started_at)
      elapsed = std::chrono::duration<double>(now - *d.started_at).count();
    const auto service = state_.service.find(d.serial);
    snap.devices.push_back(
        {d.serial, d.label, d.state, d.detail, d.progress(now), d.adb_state, elapsed, d.display,
         d.unfit_kind, service == state_.service.end() ? PhoneServiceView{} : service->second});
  }
  snap.events.assign(state_.events.begin(), state_.events.end());
  return snap;
}

void ObservableState::set_service(std::map<std::string, PhoneServiceView> service) {
  {
    std::lock_guard lock(mutex_);
    state_.service = std::move(service);
  }
  notify();
}

void ObservableState::emit(std::string_view level, std::string_view message,
                           std::string_view serial) {
  // Built before the lock is taken, so formatting the time and copying the strings hold up no
  // other thread.
  Event event{detail::local_time_text(clock_.wall_now(), "%H:%M"), std::string(level),
              std::string(message), std::string(serial)};
  {
    std::lock_guard lock(mutex_);
    state_.events.push_front(std::move(event));
    while (state_.events.size() > MAX_EVENTS) state_.events.pop_back();
  }
  notify();
}

void ObservableState::update(const std::function<void(RunnerState&)>& change) {
  {
    std::lock_guard lock(mutex_);
    // Runs with mutex_ held, and the mutex is not recursive: `change` must not call back into this
    // object, not even snapshot() or emit().
    change(state_);
  }
  notify();
}

void ObservableState::notify() {
  if (!on_change_) return;
  try {
    on_change_();
  } catch (...) {
    // A host's callback must never disturb the loop.
  }
}

void ObservableState::roll_day() {
  const std::string now_day = detail::local_time_text(clock_.wall_now(), "%Y-%m-%d");
  std::lock_guard lock(mutex_);
  // Any difference counts, so a wall clock set back to an earlier date resets the counter too.
  if (now_day == day_) return;
  day_ = now_day;
  state_.completed_today = 0;
}

bool ObservableState::set_outcomes_pending(std::size_t waiting) {
  {
    std::lock_guard lock(mutex_);
    if (state_.outcomes_pending == waiting) return false;
    state_.outcomes_pending = waiting;
  }
  notify();
  return true;
}

void ObservableState::record_task(bool result, double seconds) {
  {
    std::lock_guard lock(mutex_);
    RunnerCounters& c = state_.counters;
    ++(result ? c.tasks_result : c.tasks_failure);
    std::size_t bucket = 0;
    // Bounds are inclusive: 20 s stops at index 1 (the 20 s bucket), 20.5 s goes to index 2, and
    // 700 s passes all eight bounds and lands in the extra slot, index 8.
    while (bucket < TASK_DURATION_BUCKETS.size() && seconds > TASK_DURATION_BUCKETS[bucket])
      ++bucket;
    ++c.task_duration_buckets[bucket];
    c.task_duration_sum += seconds;
  }
  notify();
}

void ObservableState::set_busy(const std::string& serial, const std::string& detail) {
  std::lock_guard lock(mutex_);
  busy_[serial] = detail;
}

void ObservableState::clear_busy(const std::string& serial) {
  std::lock_guard lock(mutex_);
  busy_.erase(serial);
}

void ObservableState::replace_busy(std::map<std::string, std::string> busy) {
  std::lock_guard lock(mutex_);
  busy_ = std::move(busy);
}

bool ObservableState::any_busy() const {
  std::lock_guard lock(mutex_);
  return !busy_.empty();
}

void ObservableState::sync_devices(const std::vector<DeviceRecord>& raw) {
  {
    std::lock_guard lock(mutex_);
    const auto now = clock_.now();
    std::vector<DeviceView> rows;
    rows.reserve(raw.size());
    // Starts as a copy of all busy marks and loses each serial the listing contains; what remains
    // are busy phones that left the list.
    std::map<std::string, std::string> unlisted_busy = busy_;
    for (const auto& record : raw) {
      DeviceView row;
      row.serial = record.serial;
      row.adb_state = record.connection_status;
      row.display = record.display;
      row.label = record.model && !record.model->empty() ? *record.model : record.serial;
      const auto busy = busy_.find(record.serial);
      // The order decides which state wins: a lost connection hides a busy mark, though the mark
      // stays in busy_, and a busy phone shows as busy even when it is unfit for further tasks.
      if (record.is_emulator) {
        row.state = "skipped";
        row.detail = "模拟器采不到价格";
      } else if (record.local_only) {
        row.state = "offline";
        row.detail = "adb 状态：" + record.connection_status;
      } else if (record.connection_status != "online") {
        row.state = "offline";
        row.detail = "未授权或已断开";
      } else if (busy != busy_.end()) {
        row.state = "busy";
        row.detail = busy->second;
      } else if (!record.unfit.empty()) {
        row.state = "skipped";
        row.detail = record.unfit;
        row.unfit_kind = record.unfit_kind;
      } else {
        row.state = "idle";
      }
      // Done whatever state the row got, otherwise a marked phone shown as offline would get a
      // second row below.
      unlisted_busy.erase(record.serial);
      rows.push_back(std::move(row));
    }
    // A phone that left the list in the middle of a task is still working on it.
    for (const auto& [serial, detail] : unlisted_busy)
      rows.push_back({serial, serial, "busy", detail, "", std::nullopt, "", ""});
    for (auto& row : rows) {
      if (row.state != "busy") continue;
      row.started_at = now;
      // Reads the previous rows, so this must come before they are replaced. A phone that was
      // already busy keeps its old start time; one that was idle, offline or absent starts at
      // `now`.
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

}  // namespace vtq
