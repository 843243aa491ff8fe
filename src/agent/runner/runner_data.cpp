// The runner's hooks into the data directory's budget: the write check before a task is asked
// for, and the pruning pass between tasks.

#include <optional>
#include <string>

#include "agent/runner/runner.h"

namespace vtq {

void Runner::data_log(bool warning, const std::string& line) {
  emit(warning ? "warn" : "info", line);
  tell_host(options_.on_data_log, warning, line);
}

bool Runner::data_ready(const std::string& serial) {
  const DataCheck check = data_.check();
  if (check.changed) {
    // Logged only on a change, so a directory that stays blocked does not repeat its line at every
    // poll.
    if (check.blocked) {
      data_log(true, "暂停领任务，稍后重试：" + *check.blocked);
    } else {
      data_log(false, "数据目录恢复可写，继续领任务");
    }
    const std::string headline = resting_headline();
    set_state([&](RunnerState& s) {
      // After a rejection the exit code is no longer 0, and the refusal's headline must stay.
      if (exit_code_.load() == 0) s.headline = headline;
    });
  }
  if (!check.blocked) return true;
  (void)serial;
  // task_cycle simply returns true after a false answer, so this pause is what keeps a blocked
  // directory from being checked in a tight loop.
  idle_wait(poll_interval());
  return false;
}

void Runner::tend_data() {
  std::optional<PruneReport> report;
  try {
    report = data_.pass_if_due();
  } catch (const std::exception& e) {
    emit("warn", std::string("清理数据目录失败：") + e.what());
    return;
  }
  if (!report) return;
  set_state([&](RunnerState& s) {
    s.data_bytes = report->used;
    s.data_budget_bytes = report->budget;
    s.data_free_bytes =
        report->space_read ? std::optional<std::uint64_t>(report->available) : std::nullopt;
    // Adds up over the passes, while the sizes above are replaced by the latest ones.
    s.counters.runs_pruned += report->removed;
  });
  // The figures above are published for a pass that did not act too, but it leaves no log line.
  if (!report->acted) return;
  std::string line = "清理数据目录：删除 " + std::to_string(report->removed) + " 个运行目录";
  if (report->stripped != 0)
    line += "、" + std::to_string(report->stripped) + " 个待上报运行的尝试目录";
  line += "，腾出 " + size_text(report->freed) + "；现用 " + size_text(report->used);
  if (report->budget != 0) line += " / 上限 " + size_text(report->budget);
  line += "，磁盘剩余 " + size_text(report->available);
  if (report->short_by != 0) line += "，仍差 " + size_text(report->short_by);
  // A pass that still ends short is logged as a warning.
  data_log(report->short_by != 0, line);
}

}  // namespace vtq
