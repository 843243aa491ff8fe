// The task cycle: take a task from the cloud, run it on the chosen phone, report the outcome.

#include <string>
#include <utility>

#include "agent/runner/runner.h"

namespace vtq {

namespace {

// A cloud that answered and refused one outcome will refuse it again; anything else may pass.
bool worth_retrying(const ServerError& e) {
  const auto status = e.status();
  // A redirect is no delivery either: nothing was stored, and it is not followed.
  return !status || *status >= 500 || (*status >= 300 && *status < 400) || *status == 408 ||
         *status == 429;
}

}  // namespace

void Runner::rejected(const AgentRejected& rejection) {
  const std::string headline = rejection_headline(rejection);
  const std::string message = rejection.what();
  exit_code_.store(2);
  set_state([&](RunnerState& s) {
    s.connection = "error";
    s.headline = headline;
    s.last_error = message;
    s.stopping = true;
  });
  emit("err", "节点被拒绝：" + message);
  stop_event_.set();
}

void Runner::publish_outcomes_pending() {
  // Read and published under one lock, so a slower thread cannot publish an older count last.
  std::lock_guard lock(publish_mutex_);
  const std::size_t waiting = outcomes_.size();
  if (state_.set_outcomes_pending(waiting)) tell_host(options_.on_outcomes_pending, waiting);
}

bool Runner::task_cycle(CloudLink& client, const std::string& serial) {
  // A stopping node takes no new work. Outcomes waiting for the cloud are the posting thread's.
  if (stop_event_.is_set()) return true;
  if (!data_ready(serial)) return true;

  std::optional<Json> task;
  try {
    task = client.next_task();
  } catch (const AgentRejected& e) {
    set_state([](RunnerState& s) { ++s.counters.task_polls_error; });
    rejected(e);
    return false;
  } catch (const ServerError& e) {
    set_state([](RunnerState& s) { ++s.counters.task_polls_error; });
    emit("warn", std::string("拉取任务失败：") + e.what(), serial);
    idle_wait(poll_interval());
    return true;
  }
  if (!task || detail::is_no_task(*task)) {
    set_state([](RunnerState& s) { ++s.counters.task_polls_none; });
    idle_wait(poll_interval());
    return true;
  }
  set_state([](RunnerState& s) { ++s.counters.task_polls_task; });
  const std::string* run_id = detail::string_member(*task, "run_id");
  if (!run_id) {
    // Without a run_id there is nowhere to run it and nowhere to report it.
    const char* warning = !task->is_object()         ? "任务格式不对，已跳过"
                          : task->contains("run_id") ? "任务的 run_id 不是文本，已跳过"
                                                     : "任务缺少 run_id，已跳过";
    emit("warn", warning, serial);
    idle_wait(poll_interval());
    return true;
  }

  const std::string title = detail::display_title(*task);
  emit("info", "领到任务 · " + title, serial);
  set_state([&](RunnerState& s) {
    if (exit_code_.load() == 0) s.headline = "正在采集";
  });
  state_.set_busy(serial, title);
  state_.sync_devices(known_devices());

  runs_.run_started(*run_id, serial, title, clock_.wall_now());
  // Two runs of one run_id would write the same files in one folder: the second waits.
  TaskOutcome outcome;
  if (claim_run(*run_id, serial)) {
    const auto running = data_.mark_running(*run_id);
    outcome = run_task(
        *task, options_.adb_path, options_.output_root, serial, options_.ime, clock_, seams_.scrape,
        seams_.processes, options_.screen_sizes,
        [this](Clock::Seconds pause) { return idle_wait(pause); },
        [this] { return stop_event_.is_set(); },
        [this, &serial](const std::string& warning) { phone_log("warn", warning, serial); });
    release_run(*run_id);
  } else {
    outcome.error = "采集失败（重试 0 次）：节点正在停止，未开始采集";
  }

  runs_.run_ended(*run_id, outcome.snapshot,
                  outcome.error && !outcome.error->empty() ? *outcome.error : "未知错误",
                  clock_.wall_now());
  state_.record_task(outcome.snapshot.has_value(), outcome.duration_seconds);
  publish_service(serial, service_.record_task(serial, outcome.snapshot.has_value(),
                                               outcome.error.value_or("")));
  // adb lost the phone: the list is read again now, not at the next heartbeat, so the next task
  // goes to a phone that is there.
  if (!outcome.snapshot &&
      phone_failure_cause(outcome.error.value_or("")) == PhoneCause::kUnreachable) {
    try {
      refresh_devices();
    } catch (const std::exception& e) {
      emit("warn", e.what(), serial);
    }
  }

  PendingOutcome report_item;
  report_item.run_id = *run_id;
  report_item.serial = serial;
  Json payload = Json::object();
  if (outcome.snapshot) {
    report_item.is_result = true;
    report_item.message = "采集完成 · " + title + detail::price_suffix(*outcome.snapshot);
    payload["snapshot"] = std::move(*outcome.snapshot);
  } else {
    const std::string error =
        outcome.error && !outcome.error->empty() ? *outcome.error : "未知错误";
    report_item.is_result = false;
    report_item.message = "采集失败 · " + error;
    payload["error"] = error;
  }
  payload["device_serial"] = serial;
  payload["duration_seconds"] = outcome.duration_seconds;
  report_item.payload = std::move(payload);
  // Stored before its first posting, so that no crash between here and the cloud's answer
  // can lose it.
  if (const auto warning = outcomes_.store(report_item)) emit("warn", *warning, serial);
  runs_.outcome_stored(*run_id, report_item.file);
  const PostResult posted = post(client, report_item);
  outcomes_.settle(std::move(report_item), posted, poll_interval());
  publish_outcomes_pending();
  state_.clear_busy(serial);
  if (posted == PostResult::kRejected) {
    state_.sync_devices(known_devices());
    return false;
  }
  const std::string headline = resting_headline();
  set_state([&](RunnerState& s) {
    if (exit_code_.load() == 0) s.headline = headline;  // another worker's rejection stays
  });
  state_.sync_devices(known_devices());
  return true;
}

PostResult Runner::post(CloudLink& client, PendingOutcome& outcome) {
  try {
    if (outcome.is_result) {
      client.push_result(outcome.run_id, outcome.payload, outcome.id);
      set_state([](RunnerState& s) { ++s.completed_today; });
      emit("ok", outcome.message, outcome.serial);
    } else {
      client.push_failure(outcome.run_id, outcome.payload, outcome.id);
      emit("err", outcome.message, outcome.serial);
    }
    runs_.delivery_settled(outcome.run_id, RunDelivery::kDelivered);
    return PostResult::kPosted;
  } catch (const AgentRejected& e) {
    rejected(e);
    return PostResult::kRejected;
  } catch (const ServerError& e) {
    if (!worth_retrying(e)) {
      emit("warn", std::string("云端拒收上报，已放弃：") + e.what(), outcome.serial);
      runs_.delivery_settled(outcome.run_id, RunDelivery::kRefused);
      return PostResult::kDropped;
    }
    if (!outcome.warned) {
      emit("warn", std::string("上报失败，稍后重发：") + e.what(), outcome.serial);
      outcome.warned = true;
    }
    return e.status() ? PostResult::kKept : PostResult::kUnanswered;
  }
}

}  // namespace vtq
