// `vtq-metrics-sample`: the node's /metrics text for a snapshot in which every series has a
// sample, so that the text names every metric the node can export. scripts/check-monitoring
// reads the names the fleet's rules and dashboard may use from it; a family printed without any
// sample means this snapshot misses something the node can now report, and that check fails.

#include <cstdio>
#include <string>

#include "agent/doctor/phone_checks.h"
#include "agent/runner/data_budget.h"
#include "agent/status/metrics_text.h"

namespace {

vtq::RunnerSnapshot every_series() {
  vtq::RunnerSnapshot s;
  s.connection = "online";
  s.completed_today = 3;
  s.outcomes_pending = 1;
  s.data_bytes = 3 * vtq::DATA_GIB;
  s.data_budget_bytes = 20 * vtq::DATA_GIB;
  s.data_free_bytes = 40 * vtq::DATA_GIB;

  // One phone in each of the node's states, and each way of being held back.
  vtq::PhoneServiceView healthy;
  healthy.checks = {vtq::check_ok(vtq::CHECK_BATTERY_LEVEL, "85%", 85),
                    vtq::check_ok(vtq::CHECK_BATTERY_TEMPERATURE, "31 °C", 31)};
  healthy.checked_at = "10:00";
  vtq::PhoneServiceView out;
  out.out_of_service = true;
  out.reason = std::string(vtq::CHECK_SCREEN_LOCK);
  out.checks = {vtq::check_failure(vtq::CHECK_SCREEN_LOCK, "locked", "unlock")};
  vtq::PhoneServiceView hot;
  hot.paused = "too_hot";
  hot.checks = {vtq::check_warning(vtq::CHECK_BATTERY_TEMPERATURE, "41 °C", "cool", 41)};
  hot.checked_at = "10:00";
  hot.unanswered_reads = 1;  // its last read went unanswered
  s.devices = {
      {"PH1", "PH1", "busy", "", 0.5, "online", 40.0, "", "", healthy},
      {"PH2", "PH2", "idle", "", std::nullopt, "online", std::nullopt, "", "", hot},
      {"PH3", "PH3", "offline", "", std::nullopt, "unauthorized", std::nullopt, "", "", out},
      {"PH4", "PH4", "skipped", "", std::nullopt, "online", std::nullopt, "", "screen_size"},
  };

  vtq::RunnerCounters& c = s.counters;
  c.tasks_result = 5;
  c.tasks_failure = 1;
  c.task_duration_buckets[2] = 6;
  c.task_duration_sum = 180;
  c.heartbeats_sent = 20;
  c.heartbeats_failed = 1;
  c.runs_pruned = 2;
  c.task_polls_task = 6;
  c.task_polls_none = 10;
  c.task_polls_error = 1;
  return s;
}

}  // namespace

int main() {
  vtq::ProcessMetrics process;
  process.resident_memory_bytes = 20e6;
  process.cpu_seconds = 1.5;
  process.start_time_seconds = 1.7e9;
  process.open_fds = 12;
  const std::string text = vtq::metrics_text(every_series(), process, "0.0.0");
  std::fwrite(text.data(), 1, text.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
