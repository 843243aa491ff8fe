#pragma once
// Postings of outcomes to the cloud: the first posting of a fresh outcome (on the thread that
// ran its task) and a thread of its own for the outcomes that wait, so that no posting ever
// holds up the loop or a phone. It publishes the number of outcomes waiting.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "agent/cloud/cloud_link.h"
#include "agent/platform/clock.h"
#include "agent/runner/observable_state.h"
#include "agent/runner/outcome_store.h"
#include "agent/runner/stop_event.h"
#include "agent/runner/worker_thread.h"

namespace vtq {

// The posting thread looks for outcomes that came due at least this often.
inline constexpr Clock::Seconds RUNNER_POSTING_SLICE{1.0};

// What the postings are built with.
struct OutcomePosterSetup {
  // Makes the posting thread's own cloud session.
  std::function<std::unique_ptr<CloudLink>()> make_client;
  // The wait between passes over the waiting outcomes; returns whether a stop was requested.
  std::function<bool(StopEvent& stop, Clock::Seconds timeout)> posting_wait;
  // The base of the outcomes' back-off, and the hold after a cloud that did not answer.
  std::function<Clock::Seconds()> poll_interval;
  // False while waiting outcomes must not be posted (a task runs in the default mode).
  std::function<bool()> may_post;
  // The cloud refused the node (a posting answered so).
  std::function<void(const AgentRejected&)> rejected;
  // Called with the number of outcomes waiting whenever it changes.
  std::function<void(std::size_t waiting)> on_outcomes_pending;
  // Told of every posting that the cloud answered (kPosted, kDropped); any thread.
  std::function<void(const PendingOutcome& outcome, PostResult posted)> on_posted;
};

class OutcomePoster {
 public:
  OutcomePoster(OutcomeStore& outcomes, ObservableState& state, StopEvent& stop, Clock& clock,
                OutcomePosterSetup setup);
  // Joins the posting thread.
  ~OutcomePoster();
  OutcomePoster(const OutcomePoster&) = delete;
  OutcomePoster& operator=(const OutcomePoster&) = delete;

  // Posts one outcome with its events; kKept when the cloud cannot take it now, kDropped when
  // it answered that it never will. Any thread.
  PostResult post(CloudLink& client, PendingOutcome& outcome);
  // Starts the posting thread unless it runs; a thread that cannot start is tried again on the
  // next call. Loop thread only.
  void ensure_running();
  // Waits for the posting thread to end, after a stop. Loop thread only.
  void join();
  // The last, short try at the waiting outcomes as the node ends, on `client`.
  void final_try(CloudLink& client);
  // Publishes the number of waiting outcomes to the observable state and the host. Any thread.
  void publish_pending();

 private:
  // The posting thread's body: bounded passes over the waiting outcomes until a stop or a
  // refusal.
  void run();
  // One posting and its events.
  PostResult post_once(CloudLink& client, PendingOutcome& outcome);

  OutcomeStore& outcomes_;
  ObservableState& state_;
  StopEvent& stop_;
  Clock& clock_;
  const OutcomePosterSetup setup_;
  std::mutex publish_mutex_;              // one publication of the waiting count at a time
  std::unique_ptr<WorkerThread> thread_;  // the loop thread's
};

}  // namespace vtq
