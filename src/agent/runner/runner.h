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
#include "agent/platform/clock.h"
#include "agent/platform/environment.h"
#include "agent/platform/process.h"
#include "agent/runner/data_budget.h"
#include "agent/runner/observable_state.h"
#include "agent/runner/outcome_poster.h"
#include "agent/runner/outcome_store.h"
#include "agent/runner/phone_care.h"
#include "agent/runner/phone_fitness.h"
#include "agent/runner/phone_workers.h"
#include "agent/runner/presence.h"
#include "agent/runner/run_claims.h"
#include "agent/runner/run_index.h"
#include "agent/runner/stop_event.h"
#include "agent/runner/task_run.h"
#include "agent/scrape/app_probe.h"
#include "agent/shell/platform_support.h"

namespace vtq {

inline constexpr double RUNNER_DEFAULT_STOP_TIMEOUT = 10.0;

// What the runner is built with.
struct RunnerOptions {
  std::string server;
  std::string token;
  std::string adb_path;
  std::filesystem::path output_root;
  std::string ime;
  std::string agent_version;
  bool insecure = false;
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

// The runner's ties to the outside world. In parallel mode every member may be called from
// several threads at once. An empty member of the machine's own (clock, waits, listing, display,
// disk) means the machine's; the cloud session, the scrape, the phone checks and the look at the
// app are the node's real work, bound in by the caller (with_real_seams in the node's entry), and
// the runner refuses to be built without them.
struct RunnerSeams {
  Clock* clock = nullptr;  // system_clock() when null
  // Lists the attached phones; nothing (or a throw) when the listing failed. try_list_devices by
  // default.
  std::function<std::optional<std::vector<DeviceRecord>>(const std::string& adb_path)> list_devices;
  // Makes a cloud session. The loop makes one, each phone worker its own, and the posting thread
  // its own; the runner gives each its stop signal. Required.
  std::function<std::unique_ptr<CloudLink>(const std::string& server, const std::string& token,
                                           bool verify_tls)>
      make_client;
  // One scrape of a task. Required.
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
  // Reads a phone's checks after adb_state; never during that phone's task. Required.
  std::function<std::vector<CheckResult>(const std::string& serial)> phone_checks;
  // Starts the app on a phone out of service for a cause only the app shows and reads its first
  // page, without a task, pausing through `pause_or_stop` (a pause a stop ends; true when a stop
  // was requested); never during that phone's task. Required.
  std::function<AppProbeResult(const std::string& serial,
                               const std::function<bool(Clock::Seconds)>& pause_or_stop)>
      app_probe;
};

// The node's work, composed of its parts: presence (listing and heartbeat), phone care (checks,
// probes, service), the phone workers of the parallel mode, the outcome poster, the run claims
// and the data directory's budget. The runner owns their lifecycle and the loop, and runs each
// task cycle.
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

 private:
  // Fills the machine's empty seams with the machine's own; throws std::invalid_argument when a
  // required one is missing.
  static RunnerSeams complete(RunnerSeams seams);
  void run();
  // The body of a phone worker: task cycles on `serial` until a stop, a rejection, or the
  // phone leaves the list.
  void work_on(const std::string& serial);
  // A pause of the runner's clock that a stop ends; returns whether a stop was requested.
  bool pause_or_stop(Clock::Seconds duration);
  // One task cycle with the chosen phone; returns false when the node must end.
  bool task_cycle(CloudLink& client, const std::string& serial);
  // The data directory's hooks (runner_data.cpp). Before a task is asked for: true when its run
  // folder can be written; otherwise says why, waits one poll interval and answers false.
  bool data_ready();
  // Between tasks, on the loop thread: a pruning pass when one is due, with its log line.
  void tend_data();
  void data_log(bool warning, const std::string& line);
  // At start-up, before the stored outcomes are loaded: every run whose lease an earlier node
  // left without storing its outcome is stored as failed, to be posted like any outcome.
  void report_interrupted_runs();
  // Starts the rebuild of the runs index unless it is complete or under way; a thread that
  // cannot start is tried again on the next pass.
  void ensure_indexed();
  // Exit code 2, the error state with the refusal's headline, the rejection event, and a stop
  // request so that every worker ends after its running task.
  void rejected(const AgentRejected& rejection);
  // An event about a phone (the node when `serial` is empty) that the node's log also gets.
  void phone_log(const std::string& level, const std::string& message, const std::string& serial);
  bool idle_wait(Clock::Seconds timeout);
  // Waits up to `timeout` for the loop thread to end, then joins it; returns whether it ended.
  bool join_for(std::optional<Clock::Seconds> timeout);
  // The loop's idle wait: the poll interval, at most RUNNER_HEARTBEAT_INTERVAL in parallel mode.
  Clock::Seconds loop_wait() const;
  // The resting headline: "正在采集" while a phone is busy, else headline_for(known).
  std::string resting_headline() const;
  // Makes a cloud session that a stop cuts short.
  std::unique_ptr<CloudLink> make_client();

  RunnerOptions options_;
  RunnerSeams seams_;
  Clock& clock_;
  StopEvent stop_event_;
  std::atomic<int> exit_code_{0};

  // The parts; each keeps its own state under its own lock (ARCHITECTURE.md).
  ObservableState state_;
  OutcomeStore outcomes_;
  DataBudget data_;
  RunIndex runs_;  // the runs kept in the data directory; its lock is taken last
  RunClaims claims_;
  PhoneCare care_;
  Presence presence_;
  OutcomePoster poster_;
  PhoneWorkers workers_;                   // the loop thread's
  std::unique_ptr<WorkerThread> indexer_;  // the runs index's rebuild; the loop thread's

  // The loop thread's lifecycle.
  std::thread thread_;
  std::mutex join_mutex_;  // one joiner at a time
  std::mutex done_mutex_;
  std::condition_variable done_cv_;
  bool done_ = true;  // the loop thread has ended (or never started); under done_mutex_
  std::atomic<bool> running_{false};
};

namespace detail {

// The resting headline for a device list: "正在待命" with a usable phone, else "没有可用手机".
std::string headline_for(const std::vector<DeviceRecord>& devices);

// The server label: host and port of the address read as a URL ("https://" assumed when it
// has no "://"), or the address itself when that part is empty.
std::string host_of(const std::string& server);

}  // namespace detail

}  // namespace vtq
