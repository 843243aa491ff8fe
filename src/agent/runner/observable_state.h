#pragma once
// Everything a host can observe of the runner (connection state, headline, phone rows, daily
// counter, last error and the activity stream), kept under one lock and shared by the presence
// loop, the phone workers and any host.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/cloud/cloud_link.h"
#include "agent/platform/clock.h"
#include "agent/runner/phone_service.h"
#include "agent/shell/platform_support.h"

namespace vtq {

inline constexpr std::size_t MAX_EVENTS = 300;
inline constexpr double ESTIMATED_RUN_SECONDS = 80.0;
// Progress shown for a busy phone never goes beyond this fraction.
inline constexpr double RUNNER_MAX_PROGRESS = 0.95;

// Upper bounds, in seconds, of the task-duration histogram's buckets (an implicit +Inf follows).
inline constexpr std::array<double, 8> TASK_DURATION_BUCKETS = {10, 20, 40, 60, 80, 120, 300, 600};

// Running totals since the runner was built, for monitoring.
struct RunnerCounters {
  std::uint64_t tasks_result = 0;   // tasks whose scrape gave a snapshot
  std::uint64_t tasks_failure = 0;  // tasks whose scrape failed
  // Tasks per duration bucket (not cumulative); the last slot holds those beyond every bound.
  std::array<std::uint64_t, TASK_DURATION_BUCKETS.size() + 1> task_duration_buckets{};
  double task_duration_sum = 0;  // seconds
  std::uint64_t heartbeats_sent = 0;
  std::uint64_t heartbeats_failed = 0;
  std::uint64_t runs_pruned = 0;  // run folders removed to keep the data directory's limits
  // Task requests by the cloud's answer: a task, none, or an error (no usable answer).
  std::uint64_t task_polls_task = 0;
  std::uint64_t task_polls_none = 0;
  std::uint64_t task_polls_error = 0;
};

// One entry of the activity stream.
struct Event {
  std::string at;       // local time "%H:%M"
  std::string level;    // "info", "ok", "warn", "err"
  std::string message;  // a short sentence for people
  std::string serial;   // the phone it concerns; empty for node-wide events
};

// One row per listed phone.
struct DeviceView {
  std::string serial;
  std::string label;
  std::string state;  // "idle", "busy", "offline", "skipped"
  std::string detail;
  std::string adb_state;  // the listing's connection status ("online", "offline", ...)
  std::optional<std::chrono::steady_clock::time_point> started_at;  // when it became busy
  std::string display{};     // what the phone said of its display, when read
  std::string unfit_kind{};  // why it gets no task ("screen_size", "duplicate_serial"), or empty

  // Fraction of an estimated run done at `now`: absent unless busy with a start time,
  // otherwise elapsed / ESTIMATED_RUN_SECONDS capped at 0.95.
  std::optional<double> progress(std::chrono::steady_clock::time_point now) const;
};

// The runner's observable state as a plain record.
struct RunnerState {
  std::string connection = "idle";  // "idle", "connecting", "online", "error"
  std::string headline = "未连接";
  std::string server_label;
  std::vector<DeviceView> devices;
  std::deque<Event> events;  // newest first, at most MAX_EVENTS
  int completed_today = 0;
  std::string last_error;
  std::size_t outcomes_pending = 0;     // outcomes waiting for the cloud
  std::uint64_t data_bytes = 0;         // what run folders and stored outcomes take
  std::uint64_t data_budget_bytes = 0;  // what they may take; 0: no budget
  // Free on the data directory's file system as the last pruning pass left it, the figure the
  // floor is kept by; absent before the first pass and while the file system cannot tell.
  std::optional<std::uint64_t> data_free_bytes;
  RunnerCounters counters;
  bool stopping = false;  // a stop has begun; running tasks finish before the end
  std::map<std::string, PhoneServiceView> service;  // by serial: checks and being in service
};

// A phone row as a host sees it, with its progress at the moment of the snapshot.
struct DeviceSnapshot {
  std::string serial;
  std::string label;
  std::string state;
  std::string detail;
  std::optional<double> progress;
  std::string adb_state;  // the listing's connection status; empty for a phone no longer listed
  std::optional<double> elapsed_seconds;  // since it became busy, while busy
  std::string display{};                  // what the phone said of its display, when read
  std::string unfit_kind{};               // why it gets no task, or empty
  PhoneServiceView service{};             // its checks and whether it is in service
};

// A deep copy of the state, taken as one unit.
struct RunnerSnapshot {
  std::string connection;
  std::string headline;
  std::string server;
  int completed_today = 0;
  std::string last_error;
  std::size_t outcomes_pending = 0;
  std::uint64_t data_bytes = 0;
  std::uint64_t data_budget_bytes = 0;
  std::optional<std::uint64_t> data_free_bytes;
  bool stopping = false;
  std::vector<DeviceSnapshot> devices;
  std::vector<Event> events;  // newest first
  RunnerCounters counters;

  // The snapshot as a map with the keys connection, headline, server, completed_today,
  // last_error, devices (serial, label, state, detail, progress) and events (at, level,
  // message, serial), in that order; an absent progress is null.
  Json to_json() const;
};

// The state record with its lock and its change notification. Every method may be called from
// any thread; the change callback runs on the calling thread, never under the lock.
class ObservableState {
 public:
  ObservableState(Clock& clock, std::function<void()> on_change, std::string server_label);

  // A deep copy of the state.
  RunnerSnapshot snapshot() const;
  // Adds an event at the front of the stream (dropping the oldest beyond MAX_EVENTS), then
  // notifies.
  void emit(std::string_view level, std::string_view message, std::string_view serial = {});
  // Applies `change` to the record as one unit under the lock, then notifies.
  void update(const std::function<void(RunnerState&)>& change);
  // Calls the change callback, swallowing anything it throws.
  void notify();
  // Resets the daily counter, without a notification, when the local date has changed.
  void roll_day();
  // Sets the number of outcomes waiting for the cloud; notifies, and answers true, only when it
  // changed.
  bool set_outcomes_pending(std::size_t waiting);
  // Replaces the phones' service views, then notifies.
  void set_service(std::map<std::string, PhoneServiceView> service);
  // Counts a finished task (a result when `result`) that took `seconds`, then notifies.
  void record_task(bool result, double seconds);

  // Marks `serial` busy with `detail` (its start time is taken at the next sync), or idle.
  void set_busy(const std::string& serial, const std::string& detail);
  void clear_busy(const std::string& serial);
  // Replaces every busy mark at once.
  void replace_busy(std::map<std::string, std::string> busy);
  // True while any phone is marked busy.
  bool any_busy() const;
  // Rebuilds the phone rows from `raw` and the busy marks; a phone that stays busy keeps its
  // start time, and a busy phone missing from `raw` keeps its row until it is idle. Then
  // notifies.
  void sync_devices(const std::vector<DeviceRecord>& raw);

 private:
  Clock& clock_;
  std::function<void()> on_change_;

  mutable std::mutex mutex_;  // guards state_, busy_ and day_
  RunnerState state_;
  std::map<std::string, std::string> busy_;  // serial -> what it is doing
  std::string day_;                          // local date the daily counter belongs to
};

namespace detail {

// Local wall-clock time `at` formatted with strftime's `format`.
std::string local_time_text(std::chrono::system_clock::time_point at, const char* format);

}  // namespace detail

}  // namespace vtq
