#pragma once
// The node's work loop on one background thread, and everything a host can observe of it:
// connection state, headline, phone rows, daily counter, last error and the activity stream.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/cloud/tolvek_client.h"
#include "agent/platform/clock.h"
#include "agent/scrape/scrape_driver.h"
#include "agent/shell/platform_support.h"

namespace vtq {

inline constexpr std::size_t MAX_EVENTS = 300;
inline constexpr double ESTIMATED_RUN_SECONDS = 80.0;
// Progress shown for a busy phone never goes beyond this fraction.
inline constexpr double RUNNER_MAX_PROGRESS = 0.95;
// Heartbeats go out on the first pass and then at least this far apart.
inline constexpr Clock::Seconds RUNNER_HEARTBEAT_INTERVAL{30.0};
inline constexpr double RUNNER_DEFAULT_POLL_SECONDS = 10.0;
inline constexpr double RUNNER_MIN_POLL_SECONDS = 5.0;
inline constexpr double RUNNER_DEFAULT_STOP_TIMEOUT = 10.0;
// The main thread joins the loop thread in slices of this length.
inline constexpr Clock::Seconds RUNNER_JOIN_SLICE{0.5};

// One entry of the activity stream.
struct Event {
  std::string at;       // local time "%H:%M"
  std::string level;    // "info", "ok", "warn", "err"
  std::string message;  // a short sentence for people
};

// One row per listed phone.
struct DeviceView {
  std::string serial;
  std::string label;
  std::string state;  // "idle", "busy", "offline", "skipped"
  std::string detail;
  std::optional<std::chrono::steady_clock::time_point> started_at;  // when it became busy

  // Fraction of an estimated run done at `now`: absent unless busy with a start time,
  // otherwise elapsed / ESTIMATED_RUN_SECONDS capped at 0.95.
  std::optional<double> progress(std::chrono::steady_clock::time_point now) const;
};

// The runner's observable state; every read and write happens under the runner's mutex.
struct RunnerState {
  std::string connection = "idle";  // "idle", "connecting", "online", "error"
  std::string headline = "未连接";
  std::string server_label;
  std::vector<DeviceView> devices;
  std::deque<Event> events;  // newest first, at most MAX_EVENTS
  int completed_today = 0;
  std::string last_error;
};

// A phone row as a host sees it, with its progress at the moment of the snapshot.
struct DeviceSnapshot {
  std::string serial;
  std::string label;
  std::string state;
  std::string detail;
  std::optional<double> progress;
};

// A deep copy of the state, taken as one unit.
struct RunnerSnapshot {
  std::string connection;
  std::string headline;
  std::string server;
  int completed_today = 0;
  std::string last_error;
  std::vector<DeviceSnapshot> devices;
  std::vector<Event> events;  // newest first

  // The snapshot as a map with the keys connection, headline, server, completed_today,
  // last_error, devices (serial, label, state, detail, progress) and events (at, level,
  // message), in that order; an absent progress is null.
  Json to_json() const;
};

// A flag that can be set, cleared and waited on with a time-out.
class StopEvent {
 public:
  void set();
  void clear();
  bool is_set() const;
  // Waits until the flag is set or `timeout` has passed; returns whether it is set.
  bool wait(Clock::Seconds timeout);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool flag_ = false;
};

// Attempts of the scrape driver per task.
inline constexpr int RUNNER_TASK_ATTEMPTS = 3;

// The outcome of one task: exactly one of `snapshot` and `error` is present.
struct TaskOutcome {
  std::optional<Json> snapshot;  // the snapshot map, with lowest_price
  std::optional<std::string> error;
  std::int64_t duration_seconds = 0;  // whole seconds the scrape took, truncated
};

// One scrape as the task cycle calls it; run_scrape by default.
using ScrapeFunction = std::function<ProductSnapshot(const ScrapeRequest&, Clock&)>;

// Executes one task on this machine: the run directory "runs/<run_id>" under `output_root`,
// ADB_PATH set to `adb_path` only when it is unset, then the scrape with three attempts.
// Never throws: every failure, including a run_id that is not a plain directory name and a
// missing member ("'entry_value'"), becomes the outcome's error text.
TaskOutcome run_task(const Json& task, const std::string& adb_path,
                     const std::filesystem::path& output_root,
                     const std::optional<std::string>& device_serial, const std::string& ime,
                     Clock& clock = system_clock(), const ScrapeFunction& scrape = {});

// An outcome whose posting failed; kept beside the run until the cloud has taken it.
struct PendingOutcome {
  std::string run_id;
  bool is_result = true;  // a result, else a failure
  Json payload;
  std::string message;                        // the event shown once it is posted
  std::optional<std::filesystem::path> file;  // where it is kept across restarts
  bool warned = false;                        // the operator was already told it is pending
};

// What the runner is built with.
struct RunnerOptions {
  std::string server;
  std::string token;
  std::string adb_path;
  std::filesystem::path output_root;
  std::string ime;
  std::string agent_version;
  bool insecure = false;
  std::function<void()> on_change;  // called after every change, on the runner thread
};

// The runner's ties to the outside world; each empty member means the real one.
struct RunnerSeams {
  Clock* clock = nullptr;  // system_clock() when null
  // Lists the attached phones; list_devices by default.
  std::function<std::vector<DeviceRecord>(const std::string& adb_path)> list_devices;
  // Makes the loop's cloud client; a TolvekClient by default.
  std::function<std::unique_ptr<TolvekClient>(const std::string& server, const std::string& token,
                                              bool verify_tls)>
      make_client;
  // One scrape of a task; run_scrape by default.
  ScrapeFunction scrape;
  // An idle wait of the loop on its stop event; returns whether a stop was requested.
  // StopEvent::wait by default.
  std::function<bool(StopEvent& stop, Clock::Seconds timeout)> idle_wait;
};

class Runner {
 public:
  // Builds the runner; starts nothing.
  explicit Runner(RunnerOptions options, RunnerSeams seams = {});
  // Asks a running loop to stop and waits for it.
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Starts the loop thread unless one is running; resets neither state nor exit code.
  void start();
  // Asks the loop to end and waits for its thread at most `timeout` seconds; returns the
  // exit code current at that moment.
  int stop(double timeout = RUNNER_DEFAULT_STOP_TIMEOUT);
  // True while the loop thread exists and has not ended.
  bool is_running() const;
  // Blocks until the loop thread has ended; returns the exit code (0 after a stop, 2 after
  // a rejection). Returns at once when the loop was never started.
  int wait();
  // A deep copy of the state; callable from any thread.
  RunnerSnapshot snapshot() const;

  // State helpers of the loop and the task cycle.

  // Adds an event at the front of the stream (dropping the oldest beyond MAX_EVENTS), then
  // notifies.
  void emit(std::string_view level, std::string_view message);
  // Applies `change` to the state as one unit under the mutex, then notifies.
  void set_state(const std::function<void(RunnerState&)>& change);
  // Calls the change callback, swallowing anything it throws.
  void notify();
  // Resets the daily counter, without a notification, when the local date has changed.
  void roll_day();
  // Rebuilds the phone rows from `raw`, marking `busy_serial` busy with `busy_detail`; a
  // phone that stays busy keeps its start time. Then notifies.
  void sync_devices(const std::vector<DeviceRecord>& raw,
                    const std::optional<std::string>& busy_serial = std::nullopt,
                    const std::string& busy_detail = "");

 private:
  void run();
  // One task cycle with the chosen phone; returns false when the loop must end.
  bool task_cycle(TolvekClient& client, const std::string& serial);
  enum class FlushResult { kDone, kBlocked, kRejected };
  // Posts the kept outcomes, oldest first.
  FlushResult flush_pending(TolvekClient& client);
  enum class PostResult { kPosted, kKept, kDropped, kRejected };
  // Posts one outcome with its events; kKept when the cloud cannot take it now, kDropped when
  // it answered that it never will.
  PostResult post(TolvekClient& client, PendingOutcome& outcome);
  // Queues an outcome for a later pass, stored in its run directory when it has one.
  void keep_pending(PendingOutcome outcome);
  void load_pending();
  // Exit code 2, the error state with `headline`, and the rejection event.
  void rejected(const std::string& headline, const std::string& message);
  // Runs the heartbeat section; returns false when the cloud rejected the node.
  bool heartbeat(TolvekClient& client);
  bool idle_wait(Clock::Seconds timeout);
  // Waits up to `timeout` for the loop thread to end, then joins it; returns whether it ended.
  bool join_for(std::optional<Clock::Seconds> timeout);
  std::string today() const;

  RunnerOptions options_;
  RunnerSeams seams_;
  Clock& clock_;

  mutable std::mutex mutex_;
  RunnerState state_;

  StopEvent stop_event_;
  std::thread thread_;
  std::mutex join_mutex_;  // one joiner at a time
  std::mutex done_mutex_;
  std::condition_variable done_cv_;
  bool done_ = true;  // the loop thread has ended (or never started); under done_mutex_
  std::atomic<bool> running_{false};
  std::atomic<int> exit_code_{0};
  std::string remembered_day_;

  // Loop variables, owned by the runner thread.
  Clock::Seconds poll_interval_{RUNNER_DEFAULT_POLL_SECONDS};
  std::vector<DeviceRecord> known_devices_;
  std::optional<std::string> last_heartbeat_error_;
  bool first_beat_ = true;
  std::vector<PendingOutcome> pending_;  // oldest first
  std::uint64_t pending_seq_ = 0;
};

namespace detail {

// " ¥<yuan>" for an integer `lowest_price` of the snapshot map (" ¥309", " ¥123.45",
// " ¥0.05"); empty otherwise.
std::string price_suffix(const Json& snapshot);

// The name a task is shown by: its title, else its entry_value, else "商品".
std::string display_title(const Json& task);

// True when `name` can be used as one directory name: not empty, ".", "..", and without a
// path separator, drive colon or NUL.
bool is_plain_dir_name(const std::string& name);

// The resting headline for a device list: "正在待命" with a usable phone, else "没有可用手机".
std::string headline_for(const std::vector<DeviceRecord>& devices);

// The server label: host and port of the address read as a URL ("https://" assumed when it
// has no "://"), or the address itself when that part is empty.
std::string host_of(const std::string& server);

// The new poll interval from a heartbeat answer: max(5, trunc(poll_interval_seconds)), or
// max(5, trunc(current)) when the answer is not an object or the member is not a number.
Clock::Seconds poll_interval_from(const std::optional<Json>& answer, Clock::Seconds current);

// A device record as the cloud receives it: serial, connection_status, model (or null),
// is_emulator.
Json device_json(const DeviceRecord& device);

// Local wall-clock time `at` formatted with strftime's `format`.
std::string local_time_text(std::chrono::system_clock::time_point at, const char* format);

}  // namespace detail

}  // namespace vtq
