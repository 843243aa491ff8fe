/*
 * Renders one snapshot of the node and its process as a Prometheus text page. metrics_text builds
 * the page from top to bottom in a single Families buffer: a family's HELP and TYPE lines go
 * first, its samples follow, and take() hands the string over at the end. Labels are built by
 * label(), which escapes their values, and sample values are written by number(). Nothing is kept
 * between calls, so every figure comes from the arguments.
 */
#include "agent/status/metrics_text.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>

#include "agent/doctor/phone_checks.h"

namespace vtq {
namespace {

// Whole numbers without a fraction; others in the shortest form that reads back the same.
std::string number(double value) {
  // printf would spell these "inf" and "nan"; the exposition format writes +Inf, -Inf and NaN, so
  // they must be caught before any formatting.
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (std::isnan(value)) return "NaN";
  char buf[32];
  // Below 1e15 a double holds whole numbers exactly, so "%.0f" prints true digits and fits the
  // buffer. Larger ones go to the loop, where 1e15 comes out as "1e+15".
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    std::snprintf(buf, sizeof buf, "%.0f", value);
    return buf;
  }
  // 2.5 gives "2" at precision 1, which reads back as 2, then "2.5" at precision 2, which matches
  // and stops the loop. 17 significant digits are enough for any double, so the last pass is right
  // even if no earlier one was.
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*g", precision, value);
    if (std::strtod(buf, nullptr) == value) break;
  }
  return buf;
}

// Only appends, so the order of calls is the order of the page. It does not check that a sample
// belongs to the family last opened: callers must write all samples of a family before opening the
// next, because the format wants them in one group.
class Families {
 public:
  // `help` goes in unescaped, so it must hold no line feed or backslash; the callers here pass
  // literals.
  void family(std::string_view name, std::string_view type, std::string_view help) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }
  // One sample; `labels` is "" or a list of name="escaped value" pairs without braces.
  void sample(std::string_view name, std::string_view labels, double value) {
    out_ += name;
    if (!labels.empty()) {
      out_ += '{';
      out_ += labels;
      out_ += '}';
    }
    out_ += ' ';
    out_ += number(value);
    out_ += '\n';
  }
  // For a family with exactly one sample and no labels.
  void single(std::string_view name, std::string_view type, std::string_view help, double value) {
    family(name, type, help);
    sample(name, "", value);
  }
  // Moves the buffer out, so this must be the last call on the object.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Gives one pair, such as state="idle". The name is not escaped; callers with two labels join the
// pairs with a comma themselves.
std::string label(std::string_view name, std::string_view value) {
  return std::string(name) + "=\"" + escape_label_value(value) + "\"";
}

}  // namespace

std::string escape_label_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    // The backslash needs its own escape, or a value holding a backslash followed by the letter n
    // would read back as a line feed.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string metrics_text(const RunnerSnapshot& snapshot, const ProcessMetrics& process,
                         std::string_view version) {
  Families m;
  const auto optional_single = [&](std::string_view name, std::string_view type,
                                   std::string_view help, const std::optional<double>& value) {
    // An absent value drops the whole family, HELP and TYPE lines included, rather than reporting
    // a made-up 0.
    if (value) m.single(name, type, help, *value);
  };
  optional_single("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
                  process.resident_memory_bytes);
  optional_single("process_cpu_seconds_total", "counter",
                  "Total user and system CPU time spent in seconds.", process.cpu_seconds);
  optional_single("process_start_time_seconds", "gauge",
                  "Start time of the process since unix epoch in seconds.",
                  process.start_time_seconds);
  optional_single("process_open_fds", "gauge", "Number of open file descriptors.",
                  process.open_fds);

  m.family("vtq_build_info", "gauge", "The node's version; always 1.");
  // The value is constant; the information is in the label.
  m.sample("vtq_build_info", label("version", version), 1);

  m.family("vtq_connection_state", "gauge",
           "Connection to the cloud: 1 for the current state, 0 for the others.");
  // All four states are written each time, so a series goes to 0 instead of vanishing when the
  // state changes. A connection text outside the four leaves them all at 0.
  for (std::string_view state : {"idle", "connecting", "online", "error"})
    m.sample("vtq_connection_state", label("state", state), snapshot.connection == state ? 1 : 0);

  // The zeros keep these series present when no phone is in that state; another state name adds
  // its own entry through operator[]. Two idle phones and one busy give busy 1, idle 2, offline 0,
  // skipped 0, in the map's sorted order.
  std::map<std::string, int> by_state = {{"idle", 0}, {"busy", 0}, {"offline", 0}, {"skipped", 0}};
  // Starts empty, unlike its neighbours, so the family has no samples until some phone is in such
  // a state.
  std::map<std::string, int> unusable;
  std::map<std::string, int> unfit = {{"screen_size", 0}, {"duplicate_serial", 0}};
  // The three counts are independent: one phone can add to each of them.
  for (const auto& d : snapshot.devices) {
    ++by_state[d.state];
    if (!d.unfit_kind.empty()) ++unfit[d.unfit_kind];
    if (!d.adb_state.empty() && d.adb_state != "online") ++unusable[d.adb_state];
  }
  m.family("vtq_phones", "gauge", "Listed phones by the node's state of them.");
  for (const auto& [state, count] : by_state) m.sample("vtq_phones", label("state", state), count);
  m.family("vtq_phones_unusable", "gauge",
           "Listed phones adb reports in a state the node cannot use, by that state.");
  for (const auto& [state, count] : unusable)
    m.sample("vtq_phones_unusable", label("adb_state", state), count);
  m.family("vtq_phones_unfit", "gauge",
           "Online phones given no task because a check of the node failed, by that check.");
  for (const auto& [reason, count] : unfit)
    m.sample("vtq_phones_unfit", label("reason", reason), count);

  // Phone service and checks: one series per phone and check, read between that phone's tasks.
  m.family("vtq_phone_out_of_service", "gauge",
           "1 while the phone gets no tasks because it cannot serve, with the reason.");
  // A phone in service gets no sample, so its series disappears on recovery instead of falling to
  // 0.
  for (const auto& d : snapshot.devices) {
    if (d.service.out_of_service)
      m.sample("vtq_phone_out_of_service",
               label("serial", d.serial) + "," + label("reason", d.service.reason), 1);
  }
  m.family("vtq_phone_paused", "gauge",
           "1 while the phone's battery level or temperature holds back new tasks.");
  // `paused` is both the flag and the reason: empty means not paused.
  for (const auto& d : snapshot.devices) {
    if (!d.service.paused.empty())
      m.sample("vtq_phone_paused",
               label("serial", d.serial) + "," + label("reason", d.service.paused), 1);
  }
  m.family("vtq_phone_check_status", "gauge",
           "The phone's latest check: 0 ok, 1 warning, 2 failure.");
  for (const auto& d : snapshot.devices) {
    for (const auto& check : d.service.checks)
      m.sample("vtq_phone_check_status", label("serial", d.serial) + "," + label("check", check.id),
               check.status == CheckStatus::kOk        ? 0
               : check.status == CheckStatus::kWarning ? 1
                                                       : 2);
  }
  m.family("vtq_phone_checks_unanswered", "gauge",
           "Reads in a row of the phone's checks that the phone left unanswered (0: answered).");
  for (const auto& d : snapshot.devices) {
    // With no checked_at there is no sample, since 0 would claim an answered read.
    if (!d.service.checked_at.empty())
      m.sample("vtq_phone_checks_unanswered", label("serial", d.serial),
               d.service.unanswered_reads);
  }
  // Writes one family from the checks with the given id, one sample per matching check. A check
  // without a value is skipped, but the family's HELP and TYPE lines are written regardless.
  const auto check_gauge = [&](std::string_view name, std::string_view help, std::string_view id) {
    m.family(name, "gauge", help);
    for (const auto& d : snapshot.devices) {
      for (const auto& check : d.service.checks)
        if (check.id == id && check.value) m.sample(name, label("serial", d.serial), *check.value);
    }
  };
  check_gauge("vtq_phone_battery_level_percent", "The phone's battery level in percent.",
              CHECK_BATTERY_LEVEL);
  check_gauge("vtq_phone_battery_temperature_celsius", "The phone's battery temperature in °C.",
              CHECK_BATTERY_TEMPERATURE);

  const RunnerCounters& c = snapshot.counters;
  m.family("vtq_task_polls_total", "counter", "Task requests by the cloud's answer.");
  m.sample("vtq_task_polls_total", label("answer", "task"), double(c.task_polls_task));
  m.sample("vtq_task_polls_total", label("answer", "none"), double(c.task_polls_none));
  m.sample("vtq_task_polls_total", label("answer", "error"), double(c.task_polls_error));
  m.family("vtq_tasks_finished_total", "counter", "Tasks run to an outcome, by outcome.");
  m.sample("vtq_tasks_finished_total", label("outcome", "result"), double(c.tasks_result));
  m.sample("vtq_tasks_finished_total", label("outcome", "failure"), double(c.tasks_failure));

  m.family("vtq_task_duration_seconds", "histogram", "Time a task's scrape took in seconds.");
  // The counters hold a separate count per bucket, while Prometheus wants each `le` bucket to
  // include all smaller ones, hence the running sum. With two bounds and counts 3, 2, 1 the
  // samples are 3, 5 and, for +Inf, 6.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < TASK_DURATION_BUCKETS.size(); ++i) {
    cumulative += c.task_duration_buckets[i];
    m.sample("vtq_task_duration_seconds_bucket", label("le", number(TASK_DURATION_BUCKETS[i])),
             double(cumulative));
  }
  // The last slot counts tasks longer than the largest bound. This relies on the counters having
  // one slot more than TASK_DURATION_BUCKETS; with equal sizes the last bucket would be added
  // twice.
  cumulative += c.task_duration_buckets.back();
  m.sample("vtq_task_duration_seconds_bucket", label("le", "+Inf"), double(cumulative));
  m.sample("vtq_task_duration_seconds_sum", "", c.task_duration_sum);
  // Uses the same total as the +Inf bucket, as the format requires the two to be equal.
  m.sample("vtq_task_duration_seconds_count", "", double(cumulative));

  m.single("vtq_heartbeats_sent_total", "counter", "Heartbeats sent to the cloud.",
           double(c.heartbeats_sent));
  m.single("vtq_heartbeats_failed_total", "counter", "Heartbeats that got no usable answer.",
           double(c.heartbeats_failed));
  m.single("vtq_outcomes_pending", "gauge", "Outcomes stored and waiting for the cloud.",
           double(snapshot.outcomes_pending));
  m.single("vtq_data_bytes", "gauge", "Bytes the run folders and stored outcomes take.",
           double(snapshot.data_bytes));
  m.single("vtq_data_budget_bytes", "gauge",
           "Bytes the run folders may take before the oldest go; 0 for no budget.",
           double(snapshot.data_budget_bytes));
  // No sample while the file system has not told: a guessed 0 would read as a full disk.
  m.family("vtq_data_free_bytes", "gauge",
           "Bytes free to the node on the data directory's file system, as its last pruning "
           "pass left them; under the free-space floor, run folders are removed and no task is "
           "taken.");
  if (snapshot.data_free_bytes)
    m.sample("vtq_data_free_bytes", "", double(*snapshot.data_free_bytes));
  m.single("vtq_runs_pruned_total", "counter",
           "Run folders removed to keep the data directory within its limits.",
           double(c.runs_pruned));
  m.single("vtq_tasks_completed_today", "gauge", "Results the cloud took since local midnight.",
           double(snapshot.completed_today));
  return m.take();
}

}  // namespace vtq
