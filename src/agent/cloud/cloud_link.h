#pragma once
// The node's link to the cloud: the five calls of the node API and the errors they end in.
// The HTTP implementation is TolvekClient; tests implement this interface with fakes.

#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace vtq {

using Json = nlohmann::ordered_json;

// A temporary failure: no answer, or an answer with an error status other than a rejection.
class ServerError : public std::runtime_error {
 public:
  explicit ServerError(const std::string& message, std::optional<int> status = std::nullopt)
      : std::runtime_error(message), status_(status) {}
  // The HTTP status of the answer; absent when no answer arrived.
  std::optional<int> status() const { return status_; }

 private:
  std::optional<int> status_;
};

// The failure of a request that got no answer: "无法连接云端（<kind>）", `kind` a short fixed
// name of the way it failed (dns, dns_timeout, connect, timeout, tls, ...).
inline ServerError transport_error(const std::string& kind) {
  return ServerError("无法连接云端（" + kind + "）");
}

// The cloud refuses this node (unknown or revoked token, or a version it no longer accepts).
class AgentRejected : public std::runtime_error {
 public:
  explicit AgentRejected(const std::string& message, std::optional<int> status = std::nullopt)
      : std::runtime_error(message), status_(status) {}
  // The HTTP status of the refusal (401, 403 or 426); absent when the node refused to send.
  std::optional<int> status() const { return status_; }

 private:
  std::optional<int> status_;
};

// The headline for a refusal, the same wherever it happens: 401 "令牌无效或已吊销", 403
// "节点被禁止", 426 "节点版本过低"; a token the node could not send counts as invalid.
inline const char* rejection_headline(const AgentRejected& rejection) {
  switch (rejection.status().value_or(401)) {
    case 403:
      return "节点被禁止";
    case 426:
      return "节点版本过低";
    default:
      return "令牌无效或已吊销";
  }
}

// A successful answer whose body is not JSON: neither of the two errors above.
class ResponseFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One session with the cloud. A session is used by one thread at a time.
class CloudLink {
 public:
  virtual ~CloudLink() = default;

  // Ends the session and releases its connections.
  virtual void close() = 0;
  // POST /agent/heartbeat; the answer, or nullopt for no content.
  virtual std::optional<Json> heartbeat(const Json& payload) = 0;
  // GET /agent/tasks/next; the answer (a task or a value meaning none), or nullopt.
  virtual std::optional<Json> next_task() = 0;
  // POST /agent/runs/<run_id>/result, with `idempotency_key` (the outcome's stable id, the
  // same on every attempt) as the Idempotency-Key header when not empty.
  virtual void push_result(const std::string& run_id, const Json& payload,
                           const std::string& idempotency_key) = 0;
  // POST /agent/runs/<run_id>/failed, with the Idempotency-Key header as above.
  virtual void push_failure(const std::string& run_id, const Json& payload,
                            const std::string& idempotency_key) = 0;
  // POST /agent/runs/<run_id>/logs with {"entries": entries}; nothing when entries is empty.
  virtual void push_logs(const std::string& run_id, const Json& entries) = 0;
};

}  // namespace vtq
