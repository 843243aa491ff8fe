#include "agent/runner/outcome_poster.h"

#include <chrono>
#include <exception>
#include <string>
#include <utility>

namespace vtq {

namespace {

// A cloud that answered and refused one outcome will refuse it again; anything else may pass.
bool worth_retrying(const ServerError& e) {
  const auto status = e.status();
  // A redirect is no delivery either: nothing was stored, and it is not followed.
  return !status || *status >= 500 || (*status >= 300 && *status < 400) || *status == 408 ||
         *status == 429;
}

std::chrono::steady_clock::duration steady(Clock::Seconds seconds) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(seconds);
}

}  // namespace

OutcomePoster::OutcomePoster(OutcomeStore& outcomes, ObservableState& state, StopEvent& stop,
                             Clock& clock, OutcomePosterSetup setup)
    : outcomes_(outcomes), state_(state), stop_(stop), clock_(clock), setup_(std::move(setup)) {}

OutcomePoster::~OutcomePoster() {
  thread_.reset();
}

PostResult OutcomePoster::post(CloudLink& client, PendingOutcome& outcome) {
  const PostResult posted = post_once(client, outcome);
  if ((posted == PostResult::kPosted || posted == PostResult::kDropped) && setup_.on_posted)
    setup_.on_posted(outcome, posted);
  return posted;
}

PostResult OutcomePoster::post_once(CloudLink& client, PendingOutcome& outcome) {
  try {
    if (outcome.is_result) {
      client.push_result(outcome.run_id, outcome.payload, outcome.id);
      state_.update([](RunnerState& s) { ++s.completed_today; });
      state_.emit("ok", outcome.message, outcome.serial);
    } else {
      client.push_failure(outcome.run_id, outcome.payload, outcome.id);
      state_.emit("err", outcome.message, outcome.serial);
    }
    return PostResult::kPosted;
  } catch (const AgentRejected& e) {
    setup_.rejected(e);
    return PostResult::kRejected;
  } catch (const ServerError& e) {
    if (!worth_retrying(e)) {
      state_.emit("warn", std::string("云端拒收上报，已放弃：") + e.what(), outcome.serial);
      return PostResult::kDropped;
    }
    if (!outcome.warned) {
      state_.emit("warn", std::string("上报失败，稍后重发：") + e.what(), outcome.serial);
      outcome.warned = true;
    }
    return e.status() ? PostResult::kKept : PostResult::kUnanswered;
  }
}

void OutcomePoster::ensure_running() {
  if (thread_ && !thread_->done()) return;
  if (thread_) {
    thread_->join_for(Clock::Seconds(0));
    thread_.reset();
  }
  if (stop_.is_set()) return;
  try {
    thread_ = std::make_unique<WorkerThread>("vtq-outcomes", [this] { run(); });
  } catch (const std::exception& e) {
    state_.emit("warn", std::string("无法启动上报线程：") + e.what());
  }
}

void OutcomePoster::join() {
  if (!thread_) return;
  while (!thread_->join_for(RUNNER_JOIN_SLICE)) {
  }
  thread_.reset();
}

void OutcomePoster::final_try(CloudLink& client) {
  if (outcomes_.size() == 0) return;
  try {
    outcomes_.flush_all_until_kept([&](PendingOutcome& waiting) { return post(client, waiting); },
                                   setup_.poll_interval(), OUTCOME_FINAL_TRY_TIME);
  } catch (const std::exception& e) {
    state_.emit("warn", e.what());
  }
  publish_pending();
}

void OutcomePoster::publish_pending() {
  // Read and published under one lock, so a slower thread cannot publish an older count last.
  std::lock_guard lock(publish_mutex_);
  const std::size_t waiting = outcomes_.size();
  if (state_.set_outcomes_pending(waiting) && setup_.on_outcomes_pending) {
    try {
      setup_.on_outcomes_pending(waiting);
    } catch (...) {
      // The host's callback never disturbs the postings.
    }
  }
}

void OutcomePoster::run() {
  // Its own session, made at the first posting, so that no request of the loop or a phone
  // ever waits behind a posting.
  std::unique_ptr<CloudLink> client;
  // No pass starts before this (a cloud that did not answer is given a poll interval).
  std::chrono::steady_clock::time_point hold_until{};
  OutcomePassLimits limits;
  limits.stop = [&] { return stop_.is_set() || !setup_.may_post(); };
  bool rejected = false;
  // Outcomes found at start-up wait for the first slice, so that the first task comes first.
  while (!rejected && !setup_.posting_wait(stop_, RUNNER_POSTING_SLICE)) {
    // Passes follow each other at once while each ends at its limit; every pass looks at the
    // stop and, in the default mode, at a task that has begun.
    while (!stop_.is_set()) {
      const auto now = clock_.now();
      const auto due = outcomes_.next_due();
      if (!due || *due > now || hold_until > now || !setup_.may_post()) break;
      if (!client) {
        try {
          client = setup_.make_client();
        } catch (const std::exception& e) {
          state_.emit("warn", e.what());
          hold_until = now + steady(setup_.poll_interval());
          break;
        }
      }
      const auto flushed =
          outcomes_.flush_due([&](PendingOutcome& waiting) { return post(*client, waiting); },
                              setup_.poll_interval(), limits);
      publish_pending();
      if (flushed == OutcomeStore::FlushResult::kMore) continue;
      rejected = flushed == OutcomeStore::FlushResult::kRejected;
      if (flushed == OutcomeStore::FlushResult::kUnanswered)
        hold_until = clock_.now() + steady(setup_.poll_interval());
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

}  // namespace vtq
