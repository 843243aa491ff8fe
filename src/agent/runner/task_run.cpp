// One task executed on this machine.

#include "agent/runner/task_run.h"

#include <stdexcept>
#include <system_error>
#include <utility>

#include "agent/platform/console.h"
#include "agent/platform/durable_file.h"
#include "agent/platform/file_names.h"
#include "agent/sources/default_sources.h"

namespace vtq {

namespace fs = std::filesystem;

namespace {

// The member `name` of the task as text; a missing one fails with its quoted name.
std::string required_text(const Json& task, const char* name) {
  const auto it = task.find(name);
  // The quotes end up in the text the cloud receives: a task without entry_value yields
  // 'entry_value' as its whole error, because run_task catches this and keeps only what().
  if (it == task.end()) throw std::runtime_error(std::string("'") + name + "'");
  if (!it->is_string()) throw std::runtime_error(std::string("'") + name + "' 不是文本");
  return it->get<std::string>();
}

}  // namespace

namespace detail {

// A task value that stands for "no task": null, false, zero, "", [] or {}.
bool is_no_task(const Json& task) {
  if (task.is_null()) return true;
  if (task.is_boolean()) return !task.get<bool>();
  if (task.is_number()) return task.get<double>() == 0.0;
  if (task.is_string()) return task.get_ref<const std::string&>().empty();
  // Only arrays and objects are expected here, and they count as no task when they hold no
  // elements.
  return task.empty();
}

// The result points into `object`, so it is valid only while that JSON value lives and stays
// unmodified.
const std::string* string_member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::string price_suffix(const Json& snapshot) {
  if (!snapshot.is_object()) return "";
  const auto it = snapshot.find("lowest_price");
  if (it == snapshot.end() || !it->is_number_integer()) return "";
  bool negative = false;
  std::uint64_t fen;
  // Unsigned values are read as such, since one above the int64 maximum would not survive the
  // signed read below.
  if (it->is_number_unsigned()) {
    fen = it->get<std::uint64_t>();
  } else {
    const auto v = it->get<std::int64_t>();
    negative = v < 0;
    // The negation is done in unsigned arithmetic because the smallest int64 has no positive
    // counterpart; -5 becomes 5, and that smallest value becomes 2^63.
    fen = negative ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  }
  std::string text = std::to_string(fen / 100);
  const std::uint64_t cents = fen % 100;
  // Whole yuan get no decimals and a trailing zero is dropped: 30900 gives 309, 12350 gives 123.5,
  // and 5 gives 0.05 because the tens digit is written even when zero.
  if (cents != 0) {
    text += '.';
    text += static_cast<char>('0' + cents / 10);
    if (cents % 10 != 0) text += static_cast<char>('0' + cents % 10);
  }
  // The sign follows the currency symbol, so -12345 reads " ¥-123.45".
  return std::string(" \u00A5") + (negative ? "-" : "") + text;
}

std::string display_title(const Json& task) {
  for (const char* name : {"title", "entry_value"}) {
    const std::string* text = string_member(task, name);
    // An empty title counts as missing, so the entry_value gets its turn.
    if (text && !text->empty()) return *text;
  }
  return "商品";
}

}  // namespace detail

TaskOutcome run_task(const Json& task, const std::string& adb_path, const fs::path& output_root,
                     const std::optional<std::string>& device_serial, const std::string& ime,
                     Clock& clock, const ScrapeFunction& scrape, ProcessRunner* processes,
                     const std::vector<std::pair<int, int>>& accepted_sizes,
                     std::function<bool(Clock::Seconds)> pause_or_stop,
                     std::function<bool()> stop_requested,
                     std::function<void(const std::string&)> on_warning) {
  const std::string* run_id = detail::string_member(task, "run_id");
  if (!run_id) return {std::nullopt, "任务缺少 run_id", 0};
  // The id becomes a path component below, so it is checked before anything is created on disk.
  if (!is_valid_folder_name(*run_id))
    return {std::nullopt, "任务的 run_id 不能用作目录名，未执行", 0};

  const fs::path run_dir = output_root / "runs" / *run_id;
  try {
    // The run's files are only found again after a crash when the new folder's name is on the
    // disk too; a flush that fails leaves the folder usable, so the run goes on.
    if (const auto warning = create_directories_durably(run_dir)) print_line("[WARN] " + *warning);
  } catch (const fs::filesystem_error& e) {
    // This handler must precede the general one, as filesystem_error derives from std::exception;
    // the code's message gives the system's reason alone.
    return {std::nullopt, "无法创建运行目录：" + e.code().message(), 0};
  } catch (const std::exception& e) {
    return {std::nullopt, std::string("无法创建运行目录：") + e.what(), 0};
  }

  // Timing starts after the directory exists, so every earlier return reports 0 seconds; 2.9
  // seconds of scraping count as 2.
  const auto started = clock.now();
  const auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.now() - started).count();
  };
  try {
    ScrapeRequest request;
    // A missing or non-text member throws inside this try block and so becomes the outcome's error
    // before any scrape starts.
    request.entry_type = required_text(task, "entry_type");
    request.entry_value = required_text(task, "entry_value");
    request.output_dir = run_dir;
    request.device_id = device_serial;
    request.adb_program = adb_path;
    request.processes = processes;
    request.adb_keyboard_ime = ime;
    request.attempts = RUNNER_TASK_ATTEMPTS;
    request.accepted_sizes = accepted_sizes;
    request.pause_or_stop = std::move(pause_or_stop);
    request.stop_requested = std::move(stop_requested);
    request.on_warning = std::move(on_warning);
    const ProductSnapshot snapshot = scrape ? scrape(request, clock) : run_scrape(request, clock);
    // Converting inside the try block turns a failed conversion into an error outcome too.
    Json dict = snapshot_to_dict(snapshot);
    return {std::move(dict), std::nullopt, elapsed()};
  } catch (const std::exception& e) {
    return {std::nullopt, std::string(e.what()), elapsed()};
  } catch (...) {
    // Something other than a std::exception carries no text, yet the error is still set, if empty,
    // so that exactly one of snapshot and error is present.
    return {std::nullopt, std::string(), elapsed()};
  }
}

}  // namespace vtq
