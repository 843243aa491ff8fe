#pragma once
// The local cloud's model: a queue of tasks and a store of everything the node sent.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vtq::devcloud {

class CloudState {
 public:
  // `tasks` is a JSON array of task objects handed out in order; every received item is
  // appended as one JSON line to a file in `store_dir` ("heartbeats.jsonl", "results.jsonl",
  // "failures.jsonl", "logs.jsonl"); a heartbeat's line also holds its arrival time,
  // "received_at_ms" (milliseconds since the Unix epoch). Every posting attempt also goes to
  // "attempts.jsonl" (see attempt()).
  CloudState(nlohmann::ordered_json tasks, std::filesystem::path store_dir,
             int poll_interval_seconds, int failing_result_posts);

  // The heartbeat answer.
  nlohmann::ordered_json heartbeat(const nlohmann::ordered_json& body);
  // The next task, or nothing when the queue is empty.
  std::optional<nlohmann::ordered_json> next_task();
  // Stores a result; false when the post is to fail (the scripted failures come first).
  bool result(const std::string& run_id, const nlohmann::ordered_json& body);
  void failure(const std::string& run_id, const nlohmann::ordered_json& body);
  void logs(const std::string& run_id, const nlohmann::ordered_json& body);
  // Records one posting as it arrived, refused ones included, in "attempts.jsonl": its
  // arrival time, `run_id`, `kind` ("result", "failure" or "logs"), `key` (the Idempotency-Key
  // header, null without one) and `status` (the HTTP status answered, or the name of a
  // scripted answer that never completes, such as "stalled").
  void attempt(const std::string& run_id, const std::string& kind,
               const std::optional<std::string>& key, const nlohmann::ordered_json& status);

 private:
  void store(const char* file, const char* kind, const std::string& run_id,
             const nlohmann::ordered_json& body,
             std::optional<std::int64_t> received_at_ms = std::nullopt);

  std::mutex mutex_;
  nlohmann::ordered_json tasks_;
  std::size_t next_ = 0;
  std::filesystem::path store_dir_;
  int poll_interval_seconds_;
  int failing_result_posts_;
};

}  // namespace vtq::devcloud
