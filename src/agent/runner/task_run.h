#pragma once
// One task executed on this machine: its run directory, the scrape with its attempts, and the
// outcome as the cloud will receive it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "agent/cloud/cloud_link.h"
#include "agent/platform/clock.h"
#include "agent/platform/process.h"
#include "agent/scrape/scrape_driver.h"

namespace vtq {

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
// then the scrape with three attempts, every adb command being `adb_path` started through
// `processes` (the system's when null), refusing a phone whose screen is not one of
// `accepted_sizes`. Never throws: every failure, including a run_id that
// is not a plain directory name and a missing member ("'entry_value'"), becomes the outcome's
// error text. `pause_or_stop` and `stop_requested` reach the scrape (see ScrapeRequest): a stop
// ends it before its next attempt. `on_warning` is told of the flows' warnings for the operator
// (see ScrapeRequest).
TaskOutcome run_task(const Json& task, const std::string& adb_path,
                     const std::filesystem::path& output_root,
                     const std::optional<std::string>& device_serial, const std::string& ime,
                     Clock& clock = system_clock(), const ScrapeFunction& scrape = {},
                     ProcessRunner* processes = nullptr,
                     const std::vector<std::pair<int, int>>& accepted_sizes = {{1080, 2400}},
                     std::function<bool(Clock::Seconds)> pause_or_stop = {},
                     std::function<bool()> stop_requested = {},
                     std::function<void(const std::string&)> on_warning = {});

namespace detail {

// " ¥<yuan>" for an integer `lowest_price` of the snapshot map (" ¥309", " ¥123.45",
// " ¥0.05"); empty otherwise.
std::string price_suffix(const Json& snapshot);

// The name a task is shown by: its title, else its entry_value, else "商品".
std::string display_title(const Json& task);

// A task value that stands for "no task": null, false, zero, "", [] or {}.
bool is_no_task(const Json& task);

// The member `name` of a JSON object when it is a string, else null.
const std::string* string_member(const Json& object, const char* name);

}  // namespace detail

}  // namespace vtq
