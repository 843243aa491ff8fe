#include "agent/cloud/tolvek_client.h"

#include <curl/curl.h>

#include <chrono>
#include <mutex>
#include <utility>

#include "agent/text/utf8.h"

namespace vtq {
namespace {

// A short, fixed name for each way a request can fail before any HTTP answer arrives.
const char* transport_kind(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "dns";
    case CURLE_COULDNT_CONNECT:
      return "connect";
    case CURLE_OPERATION_TIMEDOUT:
      return "timeout";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
      return "tls";
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "url";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return "broken";
    default:
      return "network";
  }
}

ServerError transport_error(const char* kind) {
  return ServerError(std::string("无法连接云端（") + kind + "）");
}

using SteadyClock = std::chrono::steady_clock;

// While idle, curl only wakes for its own timers (about once a second); waking at this
// interval lets a stop end a silent request close to its grace rather than up to a second late.
constexpr int STOP_POLL_MILLISECONDS = 100;

// What one transfer's callbacks share with the request that started it.
struct Transfer {
  std::string answer;
  std::size_t max_answer_bytes = 0;
  bool too_large = false;
  const std::function<bool()>* stop_requested = nullptr;
  std::optional<SteadyClock::time_point> stop_deadline;
  bool stopped = false;
};

size_t collect_body(char* data, size_t size, size_t count, void* target) {
  auto& transfer = *static_cast<Transfer*>(target);
  const std::size_t bytes = size * count;
  // An answer without a length can grow without end; refusing the bytes aborts the transfer.
  if (bytes > transfer.max_answer_bytes - transfer.answer.size()) {
    transfer.too_large = true;
    return 0;
  }
  transfer.answer.append(data, bytes);
  return bytes;
}

// Called by curl throughout a transfer, also while no data flows; a non-zero return aborts it.
int watch_stop(void* target, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(target);
  if (!transfer.stop_requested || !*transfer.stop_requested) return 0;
  const auto now = SteadyClock::now();
  if (!transfer.stop_deadline) {
    bool stopping = true;  // a stop signal that fails cannot be trusted to say "keep going"
    try {
      stopping = (*transfer.stop_requested)();
    } catch (...) {
    }
    // The transfer began at or before its first call here, so `now` is already the later of
    // the moment the stop was seen and the start of the request.
    if (stopping) transfer.stop_deadline = now + CLIENT_STOP_GRACE;
    return 0;
  }
  if (now < *transfer.stop_deadline) return 0;
  transfer.stopped = true;
  return 1;
}

// Runs one transfer of `h` on `multi` to its end; the transfer's own result.
CURLcode perform(CURLM* multi, CURL* h) {
  if (curl_multi_add_handle(multi, h) != CURLM_OK) return CURLE_FAILED_INIT;
  // Taken out again on every way out, so the next request can add it anew.
  struct Attached {
    CURLM* multi;
    CURL* handle;
    ~Attached() { curl_multi_remove_handle(multi, handle); }
  } attached{multi, h};

  int running = 1;
  while (true) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) return CURLE_FAILED_INIT;
    if (running == 0) break;
    if (curl_multi_poll(multi, nullptr, 0, STOP_POLL_MILLISECONDS, nullptr) != CURLM_OK)
      return CURLE_FAILED_INIT;
  }
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == h) return message->data.result;
  }
  return CURLE_GOT_NOTHING;
}

bool has_control_char(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// Tokens shorter than this are too likely to occur in ordinary words to be blanked out.
constexpr std::size_t MIN_REDACTED_TOKEN = 8;

// A server may echo the token back in its error text; it must not travel any further.
std::string redact(std::string text, const std::string& token) {
  if (token.size() < MIN_REDACTED_TOKEN) return text;
  for (auto pos = text.find(token); pos != std::string::npos; pos = text.find(token, pos + 3))
    text.replace(pos, token.size(), "***");
  return text;
}

}  // namespace

namespace detail {

std::string utf8_prefix(std::string_view text, std::size_t max_chars) {
  std::string out;
  std::size_t chars = 0;
  while (!text.empty() && chars < max_chars) {
    const DecodedCodePoint decoded = decode_utf8_at(text, 0);
    if (decoded.valid) {
      out.append(text.substr(0, decoded.length));
      text.remove_prefix(decoded.length);
    } else {
      // Every byte of an ill-formed sequence becomes its own U+FFFD and counts as one.
      out += "\xEF\xBF\xBD";
      text.remove_prefix(1);
    }
    ++chars;
  }
  return out;
}

std::string response_detail(std::string_view body) {
  std::string text(body);
  const Json parsed = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object()) {
    const auto it = parsed.find("detail");
    if (it != parsed.end()) {
      text = it->is_string() ? it->get<std::string>()
                             : it->dump(-1, ' ', false, Json::error_handler_t::replace);
    }
  }
  return utf8_prefix(text, CLIENT_DETAIL_MAX_CHARS);
}

std::string path_segment(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0f];
    }
  }
  return out;
}

}  // namespace detail

// The transfer runs on a multi handle of its own rather than curl_easy_perform so that the
// client decides how long curl may sleep while waiting; the open connections stay in it
// between requests.
struct TolvekClient::Session {
  CURLM* multi = nullptr;
  CURL* handle = nullptr;
  curl_slist* headers = nullptr;

  ~Session() {
    if (headers) curl_slist_free_all(headers);
    if (handle) curl_easy_cleanup(handle);
    if (multi) curl_multi_cleanup(multi);
  }
};

TolvekClient::TolvekClient(std::string base_url, std::string token, bool verify_tls,
                           ClientLimits limits)
    : base_url_(std::move(base_url)),
      token_(std::move(token)),
      verify_tls_(verify_tls),
      limits_(limits) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

void TolvekClient::set_stop_source(std::function<bool()> stop_requested) {
  stop_requested_ = std::move(stop_requested);
}

TolvekClient::~TolvekClient() = default;

void TolvekClient::close() {
  session_.reset();
}

std::optional<Json> TolvekClient::heartbeat(const Json& payload) {
  return request("POST", "/agent/heartbeat", &payload);
}

std::optional<Json> TolvekClient::next_task() {
  return request("GET", "/agent/tasks/next");
}

void TolvekClient::push_result(const std::string& run_id, const Json& payload,
                               const std::string& idempotency_key) {
  request("POST", "/agent/runs/" + detail::path_segment(run_id) + "/result", &payload, false,
          idempotency_key);
}

void TolvekClient::push_failure(const std::string& run_id, const Json& payload,
                                const std::string& idempotency_key) {
  request("POST", "/agent/runs/" + detail::path_segment(run_id) + "/failed", &payload, false,
          idempotency_key);
}

void TolvekClient::push_logs(const std::string& run_id, const Json& entries) {
  if (entries.empty()) return;
  Json body = Json::object();
  body["entries"] = entries;
  request("POST", "/agent/runs/" + detail::path_segment(run_id) + "/logs", &body, false);
}

std::optional<Json> TolvekClient::request(std::string_view method, std::string_view path,
                                          const Json* body, bool parse_answer,
                                          const std::string& idempotency_key) {
  // The client completes nothing: an address without a scheme is unusable, and curl
  // would otherwise guess one.
  if (base_url_.find("://") == std::string::npos) throw transport_error("url");
  // A token with line breaks would smuggle extra headers into the request; sending it
  // can never succeed, so the cloud's refusal is anticipated.
  if (has_control_char(token_)) throw AgentRejected("节点令牌含有控制字符，无法发送");

  if (!session_) {
    auto session = std::make_unique<Session>();
    // libcurl's global set-up is not safe to race; clients on several threads share one.
    static std::once_flag curl_ready;
    std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    session->multi = curl_multi_init();
    session->handle = curl_easy_init();
    if (!session->multi || !session->handle) throw transport_error("init");
    const std::string token_header = "X-Agent-Token: " + token_;
    session->headers = curl_slist_append(session->headers, token_header.c_str());
    session->headers = curl_slist_append(session->headers, "Accept: application/json");
    session_ = std::move(session);
  }
  CURL* h = session_->handle;
  curl_easy_reset(h);

  const std::string url = base_url_ + std::string(path);
  const std::string payload =
      body ? body->dump(-1, ' ', false, Json::error_handler_t::replace) : std::string();
  Transfer transfer;
  transfer.max_answer_bytes = limits_.max_answer_bytes;
  transfer.stop_requested = &stop_requested_;

  curl_slist* headers = nullptr;
  for (curl_slist* it = session_->headers; it; it = it->next)
    headers = curl_slist_append(headers, it->data);
  if (body) headers = curl_slist_append(headers, "Content-Type: application/json");
  // The key comes from the outcome's record on disk; one that would split the header block
  // is left out, which costs the cloud's protection against a double delivery, not the delivery.
  if (!idempotency_key.empty() && !has_control_char(idempotency_key)) {
    const std::string key_header = "Idempotency-Key: " + idempotency_key;
    headers = curl_slist_append(headers, key_header.c_str());
  }
  struct HeaderList {
    curl_slist* list;
    ~HeaderList() { curl_slist_free_all(list); }
  } header_guard{headers};

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
#else
  curl_easy_setopt(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, CLIENT_USER_AGENT);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, CLIENT_REQUEST_TIMEOUT_SECONDS);
  // Sending and receiving: give up when the transfer stalls for the whole time-out.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, CLIENT_REQUEST_TIMEOUT_SECONDS);
  // A server that keeps dripping bytes never stalls; this bounds the request as a whole.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.total_timeout.count()));
  // Refuses an announced length at once; answers without one are cut off in collect_body.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits_.max_answer_bytes));
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, watch_stop);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, verify_tls_ ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, verify_tls_ ? 2L : 0L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  const std::string verb(method);
  if (verb == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (verb == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, verb.c_str());
    }
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  }

  const CURLcode code = perform(session_->multi, h);
  if (transfer.stopped) throw ServerError("节点正在停止（stopping）");
  if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) throw transport_error("too_large");
  if (code != CURLE_OK) throw transport_error(transport_kind(code));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  const std::string& answer = transfer.answer;

  if (status == 401 || status == 403 || status == 426)
    throw AgentRejected(redact(detail::response_detail(answer), token_), static_cast<int>(status));
  // Redirects are never followed (the token would travel to wherever they point), so a 3xx
  // answer delivered nothing: a posting must be kept and sent again, and a heartbeat or task
  // request got no answer the node can use. The body of a redirect is boilerplate; where it
  // points tells the operator more, typically a wrong scheme or path in the server address.
  if (status >= 300 && status < 400) {
    const char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    std::string text = std::to_string(status) + " 云端要求转向";
    if (location && *location)
      text += "（" + detail::utf8_prefix(location, CLIENT_DETAIL_MAX_CHARS) + "）";
    text += "，节点不跟随转向";
    throw ServerError(redact(std::move(text), token_), static_cast<int>(status));
  }
  if (status >= 400)
    throw ServerError(
        std::to_string(status) + " " + redact(detail::response_detail(answer), token_),
        static_cast<int>(status));
  if (!parse_answer || status == 204 || answer.empty()) return std::nullopt;
  Json parsed = Json::parse(answer, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded())
    throw ResponseFormatError("云端回复不是 JSON（" + std::to_string(status) + "）");
  if (parsed.is_null()) return std::nullopt;
  return parsed;
}

}  // namespace vtq
