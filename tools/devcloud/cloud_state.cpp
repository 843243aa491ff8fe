/*
 * Hands out a fixed list of tasks one by one and appends what nodes report to JSON-lines files in
 * a store directory, echoing each line to stdout. The position in the task list, the count of
 * results still to refuse and the files are shared between calls, so the methods that nodes reach
 * take one mutex first. Most reports go through store(), which relies on its caller holding that
 * mutex.
 */
#include "cloud_state.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <utility>

namespace vtq::devcloud {

using nlohmann::ordered_json;

CloudState::CloudState(ordered_json tasks, std::filesystem::path store_dir,
                       int poll_interval_seconds, int failing_result_posts)
    : tasks_(std::move(tasks)),
      store_dir_(std::move(store_dir)),
      poll_interval_seconds_(poll_interval_seconds),
      failing_result_posts_(failing_result_posts) {
  // Anything but an array counts as an empty task list, so next_task() can index without checking
  // the type.
  if (!tasks_.is_array()) tasks_ = ordered_json::array();
  // An ofstream does not create directories, so without this the later writes would be lost.
  std::filesystem::create_directories(store_dir_);
}

ordered_json CloudState::heartbeat(const ordered_json& body) {
  std::lock_guard lock(mutex_);
  // The arrival time is what shows the node's heartbeat spacing from outside.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  store("heartbeats.jsonl", "heartbeat", "", body,
        std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  return ordered_json{{"poll_interval_seconds", poll_interval_seconds_}};
}

// The position moves on as soon as a task is handed out, so each entry is given once, even if no
// result ever comes back. After the last one the answer is nullopt.
std::optional<ordered_json> CloudState::next_task() {
  std::lock_guard lock(mutex_);
  if (next_ >= tasks_.size()) return std::nullopt;
  ordered_json task = tasks_[next_++];
  std::printf("[task] %s\n", task.dump().c_str());
  std::fflush(stdout);
  return task;
}

bool CloudState::result(const std::string& run_id, const ordered_json& body) {
  std::lock_guard lock(mutex_);
  // With a count of 2 the first two results are refused and not stored, and the third is kept.
  if (failing_result_posts_ > 0) {
    --failing_result_posts_;
    std::printf("[result refused] %s (scripted failure)\n", run_id.c_str());
    std::fflush(stdout);
    return false;
  }
  store("results.jsonl", "result", run_id, body);
  return true;
}

void CloudState::failure(const std::string& run_id, const ordered_json& body) {
  std::lock_guard lock(mutex_);
  store("failures.jsonl", "failure", run_id, body);
}

void CloudState::logs(const std::string& run_id, const ordered_json& body) {
  std::lock_guard lock(mutex_);
  store("logs.jsonl", "logs", run_id, body);
}

void CloudState::attempt(const std::string& run_id, const std::string& kind,
                         const std::optional<std::string>& key, const ordered_json& status) {
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  ordered_json line;
  line["received_at_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  line["run_id"] = run_id;
  line["kind"] = kind;
  // A missing key is written as null, so each line has the same fields.
  line["key"] = key ? ordered_json(*key) : ordered_json(nullptr);
  line["status"] = status;
  const std::string text = line.dump();
  // Flushed line by line: tests read the file while the cloud runs.
  std::ofstream(store_dir_ / "attempts.jsonl", std::ios::app) << text << '\n';
  std::printf("[attempt] %s\n", text.c_str());
  std::fflush(stdout);
}

// Does not lock, so callers must hold mutex_ or lines could mix. A missing time or an empty run id
// is left out of the line, not written as null.
void CloudState::store(const char* file, const char* kind, const std::string& run_id,
                       const ordered_json& body, std::optional<std::int64_t> received_at_ms) {
  ordered_json line;
  if (received_at_ms) line["received_at_ms"] = *received_at_ms;
  if (!run_id.empty()) line["run_id"] = run_id;
  line["body"] = body;
  const std::string text = line.dump();
  std::ofstream(store_dir_ / file, std::ios::app) << text << '\n';
  std::printf("[%s] %s\n", kind, text.c_str());
  // Stdout is buffered in blocks when it goes to a pipe, so without the flush a reader would see
  // the line late.
  std::fflush(stdout);
}

}  // namespace vtq::devcloud
