// The task cycle: take a task from the cloud, run it on the chosen phone, report the outcome.

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "agent/runner/runner.h"
#include "agent/sources/default_sources.h"

namespace vtq {

namespace fs = std::filesystem;

namespace {

constexpr const char* PENDING_SUFFIX = ".pending.json";
constexpr const char* POSTED_SUFFIX = ".posted.json";
constexpr const char* REFUSED_SUFFIX = ".refused.json";
constexpr const char* OUTCOME_PREFIX = "outcome-";

// A task value that stands for "no task": null, false, zero, "", [] or {}.
bool is_no_task(const Json& task) {
  if (task.is_null()) return true;
  if (task.is_boolean()) return !task.get<bool>();
  if (task.is_number()) return task.get<double>() == 0.0;
  if (task.is_string()) return task.get_ref<const std::string&>().empty();
  return task.empty();
}

const std::string* string_member(const Json& task, const char* name) {
  if (!task.is_object()) return nullptr;
  const auto it = task.find(name);
  return it != task.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The member `name` of the task as text; a missing one fails with its quoted name.
std::string required_text(const Json& task, const char* name) {
  const auto it = task.find(name);
  if (it == task.end()) throw std::runtime_error(std::string("'") + name + "'");
  if (!it->is_string()) throw std::runtime_error(std::string("'") + name + "' 不是文本");
  return it->get<std::string>();
}

// A cloud that answered and refused one outcome will refuse it again; anything else may pass.
bool worth_retrying(const ServerError& e) {
  const auto status = e.status();
  return !status || *status >= 500 || *status == 408 || *status == 429;
}

fs::path with_suffix(const fs::path& pending, const char* suffix) {
  std::string name = pending.filename().string();
  name.resize(name.size() - std::string_view(PENDING_SUFFIX).size());
  return pending.parent_path() / (name + suffix);
}

// Marks a kept outcome as settled; the file itself stays on disk.
void settle(const PendingOutcome& outcome, const char* suffix) {
  if (!outcome.file) return;
  std::error_code ec;
  fs::rename(*outcome.file, with_suffix(*outcome.file, suffix), ec);
  if (ec) fs::remove(*outcome.file, ec);  // it must never be posted twice
}

}  // namespace

namespace detail {

std::string price_suffix(const Json& snapshot) {
  if (!snapshot.is_object()) return "";
  const auto it = snapshot.find("lowest_price");
  if (it == snapshot.end() || !it->is_number_integer()) return "";
  bool negative = false;
  std::uint64_t fen;
  if (it->is_number_unsigned()) {
    fen = it->get<std::uint64_t>();
  } else {
    const auto v = it->get<std::int64_t>();
    negative = v < 0;
    fen = negative ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  }
  std::string text = std::to_string(fen / 100);
  const std::uint64_t cents = fen % 100;
  if (cents != 0) {
    text += '.';
    text += static_cast<char>('0' + cents / 10);
    if (cents % 10 != 0) text += static_cast<char>('0' + cents % 10);
  }
  return std::string(" \u00A5") + (negative ? "-" : "") + text;
}

std::string display_title(const Json& task) {
  for (const char* name : {"title", "entry_value"}) {
    const std::string* text = string_member(task, name);
    if (text && !text->empty()) return *text;
  }
  return "商品";
}

bool is_plain_dir_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string("/\\:\0", 4)) == std::string::npos;
}

}  // namespace detail

TaskOutcome run_task(const Json& task, const std::string& adb_path, const fs::path& output_root,
                     const std::optional<std::string>& device_serial, const std::string& ime,
                     Clock& clock, const ScrapeFunction& scrape) {
  const std::string* run_id = string_member(task, "run_id");
  if (!run_id) return {std::nullopt, "任务缺少 run_id", 0};
  if (!detail::is_plain_dir_name(*run_id))
    return {std::nullopt, "任务的 run_id 不能用作目录名，未执行", 0};

  const fs::path run_dir = output_root / "runs" / *run_id;
  std::error_code ec;
  fs::create_directories(run_dir, ec);
  if (ec) return {std::nullopt, "无法创建运行目录：" + ec.message(), 0};

  const auto started = clock.now();
  const auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.now() - started).count();
  };
  try {
    ScrapeRequest request;
    request.entry_type = required_text(task, "entry_type");
    request.entry_value = required_text(task, "entry_value");
    request.output_dir = run_dir;
    request.device_id = device_serial;
    request.adb_program = adb_path;
    request.adb_keyboard_ime = ime;
    request.attempts = RUNNER_TASK_ATTEMPTS;
    const ProductSnapshot snapshot = scrape ? scrape(request, clock) : run_scrape(request, clock);
    Json dict = snapshot_to_dict(snapshot);
    return {std::move(dict), std::nullopt, elapsed()};
  } catch (const std::exception& e) {
    return {std::nullopt, std::string(e.what()), elapsed()};
  } catch (...) {
    return {std::nullopt, std::string(), elapsed()};
  }
}

void Runner::rejected(const std::string& headline, const std::string& message) {
  exit_code_.store(2);
  set_state([&](RunnerState& s) {
    s.connection = "error";
    s.headline = headline;
    s.last_error = message;
  });
  emit("err", "节点被拒绝：" + message);
}

bool Runner::task_cycle(TolvekClient& client, const std::string& serial) {
  switch (flush_pending(client)) {
    case FlushResult::kRejected:
      return false;
    case FlushResult::kBlocked:
      // Outcomes still waiting for the cloud go first; no new task until they are taken.
      idle_wait(poll_interval_);
      return true;
    case FlushResult::kDone:
      break;
  }

  std::optional<Json> task;
  try {
    task = client.next_task();
  } catch (const AgentRejected& e) {
    rejected("节点版本过低", e.what());
    return false;
  } catch (const ServerError& e) {
    emit("warn", std::string("拉取任务失败：") + e.what());
    idle_wait(poll_interval_);
    return true;
  }
  if (!task || is_no_task(*task)) {
    idle_wait(poll_interval_);
    return true;
  }
  const std::string* run_id = string_member(*task, "run_id");
  if (!run_id) {
    // Without a run_id there is nowhere to run it and nowhere to report it.
    emit("warn", task->is_object() ? "任务缺少 run_id，已跳过" : "任务格式不对，已跳过");
    idle_wait(poll_interval_);
    return true;
  }

  const std::string title = detail::display_title(*task);
  emit("info", "领到任务 · " + title);
  set_state([](RunnerState& s) { s.headline = "正在采集"; });
  sync_devices(known_devices_, serial, title);

  TaskOutcome outcome = run_task(*task, options_.adb_path, options_.output_root, serial,
                                 options_.ime, clock_, seams_.scrape);

  PendingOutcome report_item;
  report_item.run_id = *run_id;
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
  switch (post(client, report_item)) {
    case PostResult::kPosted:
    case PostResult::kDropped:
      break;
    case PostResult::kKept:
      keep_pending(std::move(report_item));
      break;
    case PostResult::kRejected:
      // Kept, so that the node started again with a valid token still delivers it.
      keep_pending(std::move(report_item));
      return false;
  }

  set_state([&](RunnerState& s) { s.headline = detail::headline_for(known_devices_); });
  sync_devices(known_devices_);
  return true;
}

Runner::PostResult Runner::post(TolvekClient& client, PendingOutcome& outcome) {
  try {
    if (outcome.is_result) {
      client.push_result(outcome.run_id, outcome.payload);
      set_state([](RunnerState& s) { ++s.completed_today; });
      emit("ok", outcome.message);
    } else {
      client.push_failure(outcome.run_id, outcome.payload);
      emit("err", outcome.message);
    }
    settle(outcome, POSTED_SUFFIX);
    return PostResult::kPosted;
  } catch (const AgentRejected& e) {
    rejected("节点被拒绝", e.what());
    return PostResult::kRejected;
  } catch (const ServerError& e) {
    if (!worth_retrying(e)) {
      emit("warn", std::string("云端拒收上报，已放弃：") + e.what());
      settle(outcome, REFUSED_SUFFIX);
      return PostResult::kDropped;
    }
    if (!outcome.warned) {
      emit("warn", std::string("上报失败，稍后重发：") + e.what());
      outcome.warned = true;
    }
    return PostResult::kKept;
  }
}

Runner::FlushResult Runner::flush_pending(TolvekClient& client) {
  while (!pending_.empty()) {
    switch (post(client, pending_.front())) {
      case PostResult::kPosted:
      case PostResult::kDropped:
        pending_.erase(pending_.begin());
        break;
      case PostResult::kKept:
        return FlushResult::kBlocked;
      case PostResult::kRejected:
        return FlushResult::kRejected;
    }
  }
  return FlushResult::kDone;
}

void Runner::keep_pending(PendingOutcome outcome) {
  if (detail::is_plain_dir_name(outcome.run_id)) {
    const auto wall =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.wall_now().time_since_epoch())
            .count();
    char name[96];
    std::snprintf(name, sizeof name, "%s%020lld-%06llu%s", OUTCOME_PREFIX,
                  static_cast<long long>(wall), static_cast<unsigned long long>(pending_seq_++),
                  PENDING_SUFFIX);
    const fs::path dir = options_.output_root / "runs" / outcome.run_id;
    const fs::path file = dir / name;
    const fs::path tmp = dir / (std::string(name) + ".tmp");
    Json record = Json::object();
    record["run_id"] = outcome.run_id;
    record["kind"] = outcome.is_result ? "result" : "failure";
    record["payload"] = outcome.payload;
    record["message"] = outcome.message;
    std::error_code ec;
    fs::create_directories(dir, ec);
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << record.dump(-1, ' ', false, Json::error_handler_t::replace);
      out.close();
      if (out && !ec) {
        fs::rename(tmp, file, ec);
        if (!ec) outcome.file = file;
      }
    }
    if (!outcome.file) fs::remove(tmp, ec);  // kept in memory only
  }
  pending_.push_back(std::move(outcome));
}

void Runner::load_pending() {
  pending_.clear();
  std::vector<std::pair<std::string, fs::path>> found;
  std::error_code ec;
  for (fs::directory_iterator runs(options_.output_root / "runs", ec), end; !ec && runs != end;
       runs.increment(ec)) {
    std::error_code inner;
    if (!runs->is_directory(inner)) continue;
    for (fs::directory_iterator files(runs->path(), inner), fend; !inner && files != fend;
         files.increment(inner)) {
      const std::string name = files->path().filename().string();
      if (name.starts_with(OUTCOME_PREFIX) && name.ends_with(PENDING_SUFFIX))
        found.emplace_back(name, files->path());
    }
  }
  std::sort(found.begin(), found.end());
  for (const auto& [name, path] : found) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const Json record = Json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
    const std::string* run_id = string_member(record, "run_id");
    const std::string* kind = string_member(record, "kind");
    const std::string* message = string_member(record, "message");
    if (!run_id || !kind || !message || !record.contains("payload")) continue;
    PendingOutcome outcome;
    outcome.run_id = *run_id;
    outcome.is_result = *kind == "result";
    outcome.payload = record["payload"];
    outcome.message = *message;
    outcome.file = path;
    pending_.push_back(std::move(outcome));
  }
}

}  // namespace vtq
