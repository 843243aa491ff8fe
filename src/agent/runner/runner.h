#pragma once
// The node's work: the presence loop (heartbeats, phone listing) on a background thread, and
// the task cycle that takes a task from the cloud, runs it on a phone and reports the outcome.
// By default the loop runs the task cycle itself with the first usable phone; in parallel mode
// every usable phone gets a worker thread of its own that runs the cycle for that phone.
// Outcomes that could not be posted at once wait for a posting thread of their own, never on
// the loop's or a phone's path.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/cloud/cloud_link.h"
#include "agent/cloud/host_resolver.h"
#include "agent/platform/clock.h"
#include "agent/platform/environment.h"
#include "agent/platform/process.h"
#include "agent/runner/data_budget.h"
#include "agent/runner/observable_state.h"
#include "agent/runner/outcome_store.h"
#include "agent/runner/phone_fitness.h"
#include "agent/runner/phone_service.h"
#include "agent/runner/run_index.h"
#include "agent/runner/stop_event.h"
#include "agent/runner/task_run.h"
#include "agent/scrape/app_probe.h"
#include "agent/shell/platform_support.h"

namespace vtq {

// Heartbeats go out on the first pass and then at least this far apart (in the default mode
// also a poll interval apart, since the loop waits a whole one when it has no task).
inline constexpr Clock::Seconds RUNNER_HEARTBEAT_INTERVAL{30.0};
inline constexpr double RUNNER_DEFAULT_POLL_SECONDS = 10.0;
inline constexpr double RUNNER_MIN_POLL_SECONDS = 5.0;
// A longer poll interval is an answer the node cannot use (seconds, not milliseconds): the
// interval stays as it was.
inline constexpr double RUNNER_MAX_POLL_SECONDS = 3600.0;
// The posting thread looks for outcomes that came due at least this often.
inline constexpr Clock::Seconds RUNNER_POSTING_SLICE{1.0};
inline constexpr double RUNNER_DEFAULT_STOP_TIMEOUT = 10.0;
// The main thread joins the loop thread, and the loop its workers, in slices of this length.
inline constexpr Clock::Seconds RUNNER_JOIN_SLICE{0.5};

// What the runner is built with.
struct RunnerOptions {
  std::string server;
  std::string token;
  std::string adb_path;
  std::filesystem::path output_root;
  std::string ime;
  std::string agent_version;
  bool insecure = false;
  // The proxy variables as read at start-up; every cloud session goes through the proxy they
  // name for the server.
  ProxySettings proxy;
  bool parallel = false;  // every usable phone collects at once, each on its worker
  // Screen sizes the page rules fit; a phone of another size gets no task.
  std::vector<ScreenSize> screen_sizes{DISPLAY_BUNDLED_SIZE};
  std::function<void()> on_change;  // called after every change, on the thread that made it
  // Called with the number of outcomes waiting for the cloud whenever it changes.
  std::function<void(std::size_t waiting)> on_outcomes_pending;
  // The limits of the data directory; the defaults follow its file system.
  DataLimits data_limits;
  // Called with each line the node's log gets about its data directory (a warning when
  // `warning`), on the thread that found it.
  std::function<void(bool warning, const std::string& line)> on_data_log;
  // Called with each line the node's log gets about a phone's fitness and service (a size that
  // does not fit, a check that failed, out of service, a pause, back in service), on the thread
  // that found it.
  std::function<void(bool warning, const std::string& serial, const std::string& line)>
      on_phone_log;
};

// The runner's ties to the outside world; each empty member means the real one. In parallel
// mode every member may be called from several threads at once.
struct RunnerSeams {
  Clock* clock = nullptr;  // system_clock() when null
  // Lists the attached phones; list_devices by default.
  std::function<std::vector<DeviceRecord>(const std::string& adb_path)> list_devices;
  // Makes a cloud session; a TolvekClient by default. The loop makes one, each phone worker
  // its own, and the posting thread its own.
  std::function<std::unique_ptr<CloudLink>(const std::string& server, const std::string& token,
                                           bool verify_tls)>
      make_client;
  // The name lookups every default cloud session shares; the runner makes one when null.
  std::shared_ptr<HostResolver> host_resolver;
  // One scrape of a task; run_scrape by default.
  ScrapeFunction scrape;
  // An idle wait on the stop event; returns whether a stop was requested. StopEvent::wait by
  // default.
  std::function<bool(StopEvent& stop, Clock::Seconds timeout)> idle_wait;
  // Where adb commands of a scrape run; the system's process runner when null.
  ProcessRunner* processes = nullptr;
  // Reads a listed phone's display; read_phone_display through `processes` by default.
  std::function<PhoneDisplay(const std::string& adb_path, const std::string& serial)> read_display;
  // The jitter factor of the outcomes' back-off; random in [0.8, 1.2] when empty.
  std::function<double()> jitter;
  // The posting thread's wait between passes over the waiting outcomes; returns whether a stop
  // was requested. StopEvent::wait by default.
  std::function<bool(StopEvent& stop, Clock::Seconds timeout)> posting_wait;
  // The data directory's file system; disk_space when empty.
  DataBudget::SpaceFunction disk_space;
  // Reads a phone's checks after adb_state (the doctor's check_phone through `processes` by
  // default); never during that phone's task.
  std::function<std::vector<CheckResult>(const std::string& serial)> phone_checks;
  // Starts the app on a phone out of service for a cause only the app shows and reads its first
  // page, without a task (probe_app of the system's sources through `processes` by default, its
  // screens in "probes/<serial>" of the data directory); never during that phone's task.
  std::function<AppProbeResult(const std::string& serial)> app_probe;
};

class Runner {
 public:
  // Builds the runner; starts nothing.
  explicit Runner(RunnerOptions options, RunnerSeams seams = {});
  // Asks a running loop to stop and waits for it.
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Starts the loop thread unless one is running; resets neither state nor exit code. Throws
  // std::system_error when the thread cannot be started.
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
  // The number of outcomes waiting to be taken by the cloud; callable from any thread.
  std::size_t outcomes_pending() const;
  // The index of the runs kept in the data directory; callable from any thread. It is rebuilt
  // from the disk on a thread of its own once the first heartbeat has gone out.
  const RunIndex& run_index() const { return runs_; }

  // State helpers of the loop and the task cycle; callable from any thread.

  // Adds an event (about phone `serial`, or the node when empty), then notifies.
  void emit(std::string_view level, std::string_view message, std::string_view serial = {});
  // An event about a phone's fitness or service that the node's log also gets.
  void phone_log(const std::string& level, const std::string& message, const std::string& serial);
  // Calls a host's callback when it is set; whatever it throws never disturbs the runner.
  template <typename Callback, typename... Args>
  static void tell_host(const Callback& callback, Args&&... args) {
    if (!callback) return;
    try {
      callback(std::forward<Args>(args)...);
    } catch (...) {
    }
  }
  // Applies `change` to the state as one unit under its lock, then notifies.
  void set_state(const std::function<void(RunnerState&)>& change);
  // Calls the change callback, swallowing anything it throws.
  void notify();
  // Resets the daily counter, without a notification, when the local date has changed.
  void roll_day();
  // Rebuilds the phone rows from `raw`, marking `busy_serial` busy with `busy_detail` and
  // every other phone idle; a phone that stays busy keeps its start time. Then notifies.
  void sync_devices(const std::vector<DeviceRecord>& raw,
                    const std::optional<std::string>& busy_serial = std::nullopt,
                    const std::string& busy_detail = "");

 private:
  class Worker;

  void run();
  // One pass of the parallel presence loop after its heartbeat: reaps the workers that have
  // ended and starts one for every usable phone that has none.
  void reconcile_workers();
  // Waits for every worker to end (each finishes its running task first).
  void join_workers();
  // The body of a phone worker: task cycles on `serial` until a stop, a rejection, or the
  // phone leaves the list.
  void work_on(const std::string& serial);
  // Reads the phone's checks when they are due (it appeared, PHONE_CHECK_INTERVAL passed in
  // service, or its probe came), then looks at its app when that is its probe; called between
  // that phone's tasks only.
  void check_if_due(const std::string& serial);
  // A pause of the runner's clock that a stop ends; returns whether a stop was requested.
  bool pause_or_stop(Clock::Seconds duration);
  // Shows the service's changes of `serial` in the activity stream and the views on the rows.
  void publish_service(const std::string& serial, const std::vector<ServiceChange>& changes);
  // One task cycle with the chosen phone; returns false when the node must end.
  bool task_cycle(CloudLink& client, const std::string& serial);
  // Posts one outcome with its events; kKept when the cloud cannot take it now, kDropped when
  // it answered that it never will.
  PostResult post(CloudLink& client, PendingOutcome& outcome);
  // The body of the posting thread: bounded passes over the waiting outcomes until a stop or a
  // rejection. In the default mode no posting starts while a task runs.
  void post_waiting();
  // Starts the posting thread unless it runs; a thread that cannot start is tried again on the
  // next pass.
  void ensure_poster();
  // Marks `run_id` as running on this node, first waiting while another phone runs it (bounded
  // by that task); false, claiming nothing, when a stop comes first.
  bool claim_run(const std::string& run_id, const std::string& serial);
  void release_run(const std::string& run_id);
  // The data directory's hooks (runner_data.cpp). Before a task is asked for: true when its run
  // folder can be written; otherwise says why, waits one poll interval and answers false.
  bool data_ready(const std::string& serial);
  // Between tasks, on the loop thread: a pruning pass when one is due, with its log line.
  void tend_data();
  void data_log(bool warning, const std::string& line);
  // Starts the rebuild of the runs index unless it is complete or under way; a thread that
  // cannot start is tried again on the next pass.
  void ensure_indexed();
  // Publishes the number of waiting outcomes to the observable state.
  void publish_outcomes_pending();
  // Exit code 2, the error state with the refusal's headline, the rejection event, and a stop
  // request so that every worker ends after its running task.
  void rejected(const AgentRejected& rejection);
  // Runs the heartbeat section; returns false when the cloud rejected the node.
  bool heartbeat(CloudLink& client);
  // Lists the phones again, reviews their fitness and makes the list the known one; answers it.
  // Called by each heartbeat, and by a task cycle as soon as adb lost its phone, so that no
  // further task goes to a phone that is gone.
  std::vector<DeviceRecord> refresh_devices();
  bool idle_wait(Clock::Seconds timeout);
  // Waits up to `timeout` for the loop thread to end, then joins it; returns whether it ended.
  bool join_for(std::optional<Clock::Seconds> timeout);
  // The heartbeat's findings, read by the workers.
  Clock::Seconds poll_interval() const;
  // The loop's idle wait: the poll interval, at most RUNNER_HEARTBEAT_INTERVAL in parallel mode.
  Clock::Seconds loop_wait() const;
  std::vector<DeviceRecord> known_devices() const;
  // The resting headline: "正在采集" while a phone is busy, else headline_for(known).
  std::string resting_headline() const;

  RunnerOptions options_;
  RunnerSeams seams_;
  Clock& clock_;
  ObservableState state_;
  OutcomeStore outcomes_;
  DataBudget data_;
  PhoneService service_;  // which phones get tasks; own lock
  RunIndex runs_;         // the runs kept in the data directory; own lock, taken last

  StopEvent stop_event_;
  std::thread thread_;
  std::mutex join_mutex_;  // one joiner at a time
  std::mutex done_mutex_;
  std::condition_variable done_cv_;
  bool done_ = true;  // the loop thread has ended (or never started); under done_mutex_
  std::atomic<bool> running_{false};
  std::atomic<int> exit_code_{0};

  std::mutex publish_mutex_;  // one publication of the waiting count at a time

  mutable std::mutex presence_mutex_;  // guards poll_interval_ and known_devices_
  Clock::Seconds poll_interval_{RUNNER_DEFAULT_POLL_SECONDS};
  std::vector<DeviceRecord> known_devices_;

  std::mutex listing_mutex_;  // guards fitness_: one listing and its review at a time
  std::unique_ptr<PhoneFitness> fitness_;

  std::mutex runs_mutex_;  // guards running_runs_
  std::condition_variable runs_cv_;
  std::set<std::string> running_runs_;  // run_ids a phone is running now

  // Loop variables, owned by the loop thread.
  std::optional<std::string> last_heartbeat_error_;
  std::optional<double> warned_poll_seconds_;  // the unusable poll interval last warned about
  bool first_beat_ = true;
  std::map<std::string, std::unique_ptr<Worker>> workers_;  // by phone serial
  std::unique_ptr<Worker> poster_;                          // the posting thread
  std::unique_ptr<Worker> indexer_;                         // the runs index's rebuild
};

namespace detail {

// The resting headline for a device list: "正在待命" with a usable phone, else "没有可用手机".
std::string headline_for(const std::vector<DeviceRecord>& devices);

// The server label: host and port of the address read as a URL ("https://" assumed when it
// has no "://"), or the address itself when that part is empty.
std::string host_of(const std::string& server);

// The new poll interval from a heartbeat answer: max(5, trunc(poll_interval_seconds)), or
// max(5, trunc(current)) when the answer is not an object or the member is not a number, or
// when it is above RUNNER_MAX_POLL_SECONDS.
Clock::Seconds poll_interval_from(const std::optional<Json>& answer, Clock::Seconds current);

// The answer's poll_interval_seconds when it is a number above RUNNER_MAX_POLL_SECONDS.
std::optional<double> unusable_poll_interval(const std::optional<Json>& answer);

// A device record as the cloud receives it: serial, connection_status, model (or null),
// is_emulator.
Json device_json(const DeviceRecord& device);

// True for a phone that can collect: online and not an emulator.
bool is_usable(const DeviceRecord& device);

}  // namespace detail

}  // namespace vtq
