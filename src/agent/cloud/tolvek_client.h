#pragma once
// The cloud link over HTTP(S): one libcurl session to the node API under the configured server
// address. Every outcome is reduced to a JSON answer, no content, ServerError (try again later)
// or AgentRejected (the cloud refuses this node).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "agent/cloud/cloud_link.h"
#include "agent/cloud/host_resolver.h"
#include "agent/platform/environment.h"

namespace vtq {

// Time-out of each phase of a request (connecting, sending, receiving), in seconds.
inline constexpr long CLIENT_REQUEST_TIMEOUT_SECONDS = 30;
// Longest a whole request may take, however steadily data flows.
inline constexpr std::chrono::seconds CLIENT_TOTAL_TIMEOUT{60};
// Largest answer body accepted; a longer one fails the request.
inline constexpr std::size_t CLIENT_MAX_ANSWER_BYTES = 4 * 1024 * 1024;
// How long a request may still run once a stop is requested, counted from the later of the
// moment the stop was seen and the start of the request.
inline constexpr std::chrono::seconds CLIENT_STOP_GRACE{1};
inline constexpr const char* CLIENT_USER_AGENT = "vornelle-tolvek-agent";
// Error details longer than this many code points are cut.
inline constexpr std::size_t CLIENT_DETAIL_MAX_CHARS = 300;

// The bounds every request of a client keeps; past either it fails as a ServerError.
struct ClientLimits {
  std::chrono::milliseconds total_timeout = CLIENT_TOTAL_TIMEOUT;
  std::size_t max_answer_bytes = CLIENT_MAX_ANSWER_BYTES;
};

// Not safe for concurrent use: each thread that talks to the cloud makes its own client (its
// own connection); clients share nothing but libcurl's global state, set up once, and the
// resolver they are given.
class TolvekClient : public CloudLink {
 public:
  // Keeps the address without trailing slashes; opens no connection. Requests go through the
  // proxy `proxy` names for the address (libcurl's choice, libcurl never reads the environment
  // itself). Names are looked up by `resolver` (one of the client's own over the system's
  // resolver when null): the server's when the request goes direct, else the proxy's, and the
  // server's too for a proxy that is handed addresses (socks4, socks5); an IP literal never.
  TolvekClient(std::string base_url, std::string token, bool verify_tls = true,
               ClientLimits limits = {}, std::shared_ptr<HostResolver> resolver = nullptr,
               ProxySettings proxy = {});
  ~TolvekClient() override;
  TolvekClient(const TolvekClient&) = delete;
  TolvekClient& operator=(const TolvekClient&) = delete;

  // The server address without trailing slashes.
  const std::string& base_url() const { return base_url_; }

  // Gives the client the node's stop signal: once `stop_requested` returns true, a request in
  // flight or started later, its name lookup included, fails after CLIENT_STOP_GRACE. It is called
  // often from the thread making the request, so it must be cheap, must not throw, and must be safe
  // to call while another thread requests the stop.
  void set_stop_source(std::function<bool()> stop_requested);

  // Ends the session and releases its connections.
  void close() override;
  // POST /agent/heartbeat; the answer, or nullopt for no content.
  std::optional<Json> heartbeat(const Json& payload) override;
  // GET /agent/tasks/next; the answer (a task or a value meaning none), or nullopt.
  std::optional<Json> next_task() override;
  // POST /agent/runs/<run_id>/result, with `idempotency_key` as the Idempotency-Key header
  // when not empty.
  void push_result(const std::string& run_id, const Json& payload,
                   const std::string& idempotency_key) override;
  // POST /agent/runs/<run_id>/failed, with the Idempotency-Key header as above.
  void push_failure(const std::string& run_id, const Json& payload,
                    const std::string& idempotency_key) override;
  // POST /agent/runs/<run_id>/logs with {"entries": entries}; nothing when entries is empty.
  void push_logs(const std::string& run_id, const Json& entries) override;

  // The one request routine: `path` is appended to the server address. Returns the parsed
  // answer, or nullopt for status 204, an empty body or a JSON null. With `parse_answer`
  // false a successful answer's body is not read at all (always nullopt). Redirects are not
  // followed: a 3xx answer is a ServerError with its status, as is any status from 400 on
  // that is not a rejection. A non-empty `idempotency_key` is sent as the Idempotency-Key
  // header, unless it holds control characters (it would split the header block). Name
  // lookups count against the request's total time-out; one that outlasts it fails as
  // "无法连接云端（dns_timeout）".
  std::optional<Json> request(std::string_view method, std::string_view path,
                              const Json* body = nullptr, bool parse_answer = true,
                              const std::string& idempotency_key = {});

 private:
  struct Session;
  std::string base_url_;
  std::string token_;
  bool verify_tls_;
  ClientLimits limits_;
  std::shared_ptr<HostResolver> resolver_;
  ProxySettings proxy_;
  std::function<bool()> stop_requested_;
  std::unique_ptr<Session> session_;
};

namespace detail {

// The error detail of an answer body: the `detail` member of a JSON object (text form when
// not a string), else the whole body; with every occurrence of `token` blanked out (tokens
// shorter than 8 bytes are left, see redact), then made valid UTF-8 and cut to 300 code points.
std::string response_detail(std::string_view body, const std::string& token = {});

// `text` with every occurrence of `token` replaced by "***"; a token shorter than 8 bytes is
// too likely to occur in ordinary words and is left alone. Applied before any cut, so that no
// part of a token survives.
std::string redact(std::string text, const std::string& token);

// The first `max_chars` code points of `text`, never cutting a UTF-8 sequence. Invalid
// bytes are replaced by U+FFFD first, so the result is always valid UTF-8.
std::string utf8_prefix(std::string_view text, std::size_t max_chars);

// `text` as one path segment: everything except unreserved characters percent-encoded.
std::string path_segment(std::string_view text);

}  // namespace detail

}  // namespace vtq
