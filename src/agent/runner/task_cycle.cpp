// The task cycle: take a task from the cloud, run it on the chosen phone, report the outcome.

#include <string>
#include <utility>

#include "agent/runner/run_lease.h"
#include "agent/runner/runner.h"

namespace vtq {

bool Runner::task_cycle(CloudLink& client, const std::string& serial) {
  // A stopping node takes no new work. Outcomes waiting for the cloud are the posting thread's.
  if (stop_event_.is_set()) return true;
  if (!data_ready()) return true;

  std::optional<Json> task;
  try {
    task = client.next_task();
  } catch (const AgentRejected& e) {
    state_.update([](RunnerState& s) { ++s.counters.task_polls_error; });
    rejected(e);
    return false;
  } catch (const ServerError& e) {
    state_.update([](RunnerState& s) { ++s.counters.task_polls_error; });
    state_.emit("warn", std::string("拉取任务失败：") + e.what(), serial);
    idle_wait(presence_.poll_interval());
    return true;
  }
  if (!task || detail::is_no_task(*task)) {
    state_.update([](RunnerState& s) { ++s.counters.task_polls_none; });
    idle_wait(presence_.poll_interval());
    return true;
  }
  state_.update([](RunnerState& s) { ++s.counters.task_polls_task; });
  const std::string* run_id = detail::string_member(*task, "run_id");
  if (!run_id) {
    // Without a run_id there is nowhere to run it and nowhere to report it.
    const char* warning = !task->is_object()         ? "任务格式不对，已跳过"
                          : task->contains("run_id") ? "任务的 run_id 不是文本，已跳过"
                                                     : "任务缺少 run_id，已跳过";
    state_.emit("warn", warning, serial);
    idle_wait(presence_.poll_interval());
    return true;
  }

  const std::string title = detail::display_title(*task);
  state_.emit("info", "领到任务 · " + title, serial);
  state_.update([&](RunnerState& s) {
    if (exit_code_.load() == 0) s.headline = "正在采集";
  });
  state_.set_busy(serial, title);
  state_.sync_devices(presence_.known_devices());

  runs_.run_started(*run_id, serial, title, clock_.wall_now());
  // Two runs of one run_id would write the same files in one folder: the second waits. The
  // claim and the folder's running mark last until the outcome is stored, so that no pruning
  // pass and no other run of this run_id touches the folder before its record is there.
  struct Claim {
    RunClaims& claims;
    std::optional<std::string> run_id;
    std::optional<DataBudget::RunningMark> running;
    void end() {
      running.reset();
      if (run_id) claims.release(*run_id);
      run_id.reset();
    }
    ~Claim() { end(); }
  } claim{claims_, {}, {}};
  TaskOutcome outcome;
  const bool claimed = claims_.claim(*run_id, stop_event_, [&] {
    state_.emit("info", "同一任务正在另一台手机上运行，等它结束后再开始", serial);
  });
  if (claimed) {
    claim.run_id = *run_id;
    claim.running.emplace(data_, *run_id);
    outcome = run_task(
        *task, options_.adb_path, options_.output_root, serial, options_.ime, clock_, seams_.scrape,
        seams_.processes, options_.screen_sizes,
        [this](Clock::Seconds pause) { return idle_wait(pause); },
        [this] { return stop_event_.is_set(); },
        [this, &serial](const std::string& warning) { phone_log("warn", warning, serial); });
  } else {
    outcome.error = "采集失败（重试 0 次）：节点正在停止，未开始采集";
  }

  runs_.run_ended(*run_id, outcome.snapshot,
                  outcome.error && !outcome.error->empty() ? *outcome.error : "未知错误",
                  clock_.wall_now());
  state_.record_task(outcome.snapshot.has_value(), outcome.duration_seconds);
  care_.record_task(serial, outcome.snapshot.has_value(), outcome.error.value_or(""));
  // adb lost the phone: the list is read again now, not at the next heartbeat, so the next task
  // goes to a phone that is there.
  if (!outcome.snapshot &&
      phone_failure_cause(outcome.error.value_or("")) == PhoneCause::kUnreachable) {
    try {
      presence_.refresh();
    } catch (const std::exception& e) {
      state_.emit("warn", e.what(), serial);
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
  if (const auto warning = outcomes_.store(report_item)) state_.emit("warn", *warning, serial);
  runs_.outcome_stored(*run_id, report_item.file);
  if (!outcome.run_dir.empty()) end_run_lease(outcome.run_dir);
  claim.end();
  const PostResult posted = poster_.post(client, report_item);
  outcomes_.settle(std::move(report_item), posted, presence_.poll_interval());
  poster_.publish_pending();
  state_.clear_busy(serial);
  if (posted == PostResult::kRejected) {
    state_.sync_devices(presence_.known_devices());
    return false;
  }
  const std::string headline = resting_headline();
  state_.update([&](RunnerState& s) {
    if (exit_code_.load() == 0) s.headline = headline;  // another worker's rejection stays
  });
  state_.sync_devices(presence_.known_devices());
  return true;
}

}  // namespace vtq
