#pragma once
// The cloud link: one HTTPS session to the node API under the configured server address.
// Every outcome is reduced to a JSON answer, no content, ServerError (try again later) or
// AgentRejected (the cloud refuses this node).

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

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

// The cloud refuses this node (unknown or revoked token, or a version it no longer accepts).
class AgentRejected : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A successful answer whose body is not JSON: neither of the two errors above.
class ResponseFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Time-out of each phase of a request (connecting, sending, receiving), in seconds.
inline constexpr long CLIENT_REQUEST_TIMEOUT_SECONDS = 30;
inline constexpr const char* CLIENT_USER_AGENT = "vornelle-tolvek-agent";
// Error details longer than this many code points are cut.
inline constexpr std::size_t CLIENT_DETAIL_MAX_CHARS = 300;

class TolvekClient {
 public:
  // Keeps the address without trailing slashes; opens no connection.
  TolvekClient(std::string base_url, std::string token, bool verify_tls = true);
  virtual ~TolvekClient();
  TolvekClient(const TolvekClient&) = delete;
  TolvekClient& operator=(const TolvekClient&) = delete;

  // The server address without trailing slashes.
  const std::string& base_url() const { return base_url_; }

  // Ends the session and releases its connections.
  virtual void close();
  // POST /agent/heartbeat; the answer, or nullopt for no content.
  virtual std::optional<Json> heartbeat(const Json& payload);
  // GET /agent/tasks/next; the answer (a task or a value meaning none), or nullopt.
  virtual std::optional<Json> next_task();
  // POST /agent/runs/<run_id>/result.
  virtual void push_result(const std::string& run_id, const Json& payload);
  // POST /agent/runs/<run_id>/failed.
  virtual void push_failure(const std::string& run_id, const Json& payload);
  // POST /agent/runs/<run_id>/logs with {"entries": entries}; nothing when entries is empty.
  virtual void push_logs(const std::string& run_id, const Json& entries);

  // The one request routine: `path` is appended to the server address. Returns the parsed
  // answer, or nullopt for status 204, an empty body or a JSON null. With `parse_answer`
  // false a successful answer's body is not read at all (always nullopt).
  std::optional<Json> request(std::string_view method, std::string_view path,
                              const Json* body = nullptr, bool parse_answer = true);

 private:
  struct Session;
  std::string base_url_;
  std::string token_;
  bool verify_tls_;
  std::unique_ptr<Session> session_;
};

namespace detail {

// The error detail of an answer body: the `detail` member of a JSON object (text form when
// not a string), else the whole body; made valid UTF-8 and cut to 300 code points.
std::string response_detail(std::string_view body);

// The first `max_chars` code points of `text`, never cutting a UTF-8 sequence. Invalid
// bytes are replaced by U+FFFD first, so the result is always valid UTF-8.
std::string utf8_prefix(std::string_view text, std::size_t max_chars);

// `text` as one path segment: everything except unreserved characters percent-encoded.
std::string path_segment(std::string_view text);

}  // namespace detail

}  // namespace vtq
