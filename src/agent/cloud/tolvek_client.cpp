#include "agent/cloud/tolvek_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "agent/cloud/proxy_route.h"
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

bool stop_signalled(const std::function<bool()>& stop_requested) {
  if (!stop_requested) return false;
  try {
    return stop_requested();
  } catch (...) {
    return true;  // a stop signal that fails cannot be trusted to say "keep going"
  }
}

ServerError stopping_error() {
  return ServerError("节点正在停止（stopping）");
}

// Called by curl throughout a transfer, also while no data flows; a non-zero return aborts it.
int watch_stop(void* target, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(target);
  if (!transfer.stop_requested || !*transfer.stop_requested) return 0;
  const auto now = SteadyClock::now();
  if (!transfer.stop_deadline) {
    // The request began at or before its first look here, so `now` is already the later of
    // the moment the stop was seen and the start of the request.
    if (stop_signalled(*transfer.stop_requested)) transfer.stop_deadline = now + CLIENT_STOP_GRACE;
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

// True for a host part of a URL that is an address rather than a name: an IPv6 literal in
// brackets or four dotted decimal numbers (curl writes every IPv4 form in this one).
bool is_ip_literal(std::string_view host) {
  if (host.starts_with('[')) return true;
  int parts = 0;
  while (true) {
    std::size_t digits = 0;
    int value = 0;
    while (digits < host.size() && host[digits] >= '0' && host[digits] <= '9') {
      value = value * 10 + (host[digits] - '0');
      if (++digits > 3) return false;
    }
    if (digits == 0 || value > 255) return false;
    host.remove_prefix(digits);
    if (++parts == 4) return host.empty();
    if (host.empty() || host.front() != '.') return false;
    host.remove_prefix(1);
  }
}

// The host name and port a request to `url` connects to; absent for an IP literal and for a
// URL curl cannot take apart (curl then fails the request on its own).
struct LookupTarget {
  std::string host;
  std::string port;
};

std::optional<LookupTarget> lookup_target(const std::string& url) {
  CURLU* parts = curl_url();
  if (!parts) return std::nullopt;
  struct Parts {
    CURLU* handle;
    ~Parts() { curl_url_cleanup(handle); }
  } guard{parts};
  if (curl_url_set(parts, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  unsigned int host_flags = 0;
#if LIBCURL_VERSION_NUM >= 0x075800
  // curl looks up an international name in its ASCII form; the entry must carry that form.
  host_flags |= CURLU_PUNYCODE;
#endif
  char* host = nullptr;
  char* port = nullptr;
  std::optional<LookupTarget> target;
  if (curl_url_get(parts, CURLUPART_HOST, &host, host_flags) == CURLUE_OK &&
      curl_url_get(parts, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && host && port &&
      *host && !is_ip_literal(host)) {
    target = LookupTarget{host, port};
  }
  curl_free(host);
  curl_free(port);
  return target;
}

// A CURLOPT_RESOLVE entry handing curl the addresses of `target`.
std::string resolve_entry(const LookupTarget& target, const std::vector<std::string>& addresses) {
  std::string entry = target.host + ":" + target.port + ":";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) entry += ',';
    const bool v6 = addresses[i].find(':') != std::string::npos;
    entry += v6 ? "[" + addresses[i] + "]" : addresses[i];
  }
  return entry;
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

std::string redact(std::string text, const std::string& token) {
  if (token.size() < MIN_REDACTED_TOKEN) return text;
  for (auto pos = text.find(token); pos != std::string::npos; pos = text.find(token, pos + 3))
    text.replace(pos, token.size(), "***");
  return text;
}

std::string response_detail(std::string_view body, const std::string& token) {
  std::string text(body);
  const Json parsed = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object()) {
    const auto it = parsed.find("detail");
    if (it != parsed.end()) {
      text = it->is_string() ? it->get<std::string>()
                             : it->dump(-1, ' ', false, Json::error_handler_t::replace);
    }
  }
  // Blanked out before the cut: a token straddling the cut would no longer be found whole.
  return utf8_prefix(redact(std::move(text), token), CLIENT_DETAIL_MAX_CHARS);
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
                           ClientLimits limits, std::shared_ptr<HostResolver> resolver,
                           ProxySettings proxy)
    : base_url_(std::move(base_url)),
      token_(std::move(token)),
      verify_tls_(verify_tls),
      limits_(limits),
      resolver_(resolver ? std::move(resolver) : std::make_shared<HostResolver>()),
      proxy_(std::move(proxy)) {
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
  const auto started = SteadyClock::now();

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

  // Names are looked up here rather than by curl: curl's own resolver thread cannot be
  // interrupted, and waiting for it held requests and stops far past their limits. curl gets
  // the addresses for the name, so TLS still checks the certificate against the name. Through
  // a proxy the name curl connects to is the proxy's; the cloud's is the proxy's to look up,
  // which is often the only one that can (split DNS behind a company's proxy).
  struct ResolveList {
    curl_slist* list = nullptr;
    ~ResolveList() { curl_slist_free_all(list); }
  } resolved;
  const auto look_up = [&](const LookupTarget& target) {
    const auto check = [&] {
      const auto now = SteadyClock::now();
      if (!transfer.stop_deadline && stop_signalled(stop_requested_))
        transfer.stop_deadline = now + CLIENT_STOP_GRACE;
      if (transfer.stop_deadline && now >= *transfer.stop_deadline) throw stopping_error();
    };
    const std::vector<std::string> addresses =
        resolver_->addresses(target.host, started + limits_.total_timeout, check);
    resolved.list = curl_slist_append(resolved.list, resolve_entry(target, addresses).c_str());
  };
  const std::optional<std::string> proxy = proxy_for(url, proxy_);
  // A proxy curl could not take apart fails the request in curl, before any lookup.
  const std::optional<ProxyEndpoint> endpoint = proxy ? proxy_endpoint(*proxy) : std::nullopt;
  if (endpoint && !is_ip_literal(endpoint->host)) look_up({endpoint->host, endpoint->port});
  if (!proxy || (endpoint && !endpoint->resolves_target)) {
    if (const auto target = lookup_target(url)) look_up(*target);
  }
  const auto spent =
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - started);
  const long remaining_ms =
      static_cast<long>(std::max<std::int64_t>(1, (limits_.total_timeout - spent).count()));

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
  // A server that keeps dripping bytes never stalls; this bounds the request as a whole, the
  // time its name lookup took included.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, remaining_ms);
  if (resolved.list) curl_easy_setopt(h, CURLOPT_RESOLVE, resolved.list);
  // Both always set, the empty proxy meaning none: curl would otherwise read the proxy
  // variables itself, at every request, behind the settings the node was started with.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, proxy_.no_proxy ? proxy_.no_proxy->c_str() : "");
#if LIBCURL_VERSION_NUM >= 0x075700
  // Should curl still resolve a name itself, it does not wait for that thread.
  curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
#endif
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
  if (transfer.stopped) throw stopping_error();
  if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) throw transport_error("too_large");
  if (code != CURLE_OK) throw transport_error(transport_kind(code));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  const std::string& answer = transfer.answer;

  if (status == 401 || status == 403 || status == 426)
    throw AgentRejected(detail::response_detail(answer, token_), static_cast<int>(status));
  // Redirects are never followed (the token would travel to wherever they point), so a 3xx
  // answer delivered nothing: a posting must be kept and sent again, and a heartbeat or task
  // request got no answer the node can use. The body of a redirect is boilerplate; where it
  // points tells the operator more, typically a wrong scheme or path in the server address.
  if (status >= 300 && status < 400) {
    const char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    std::string text = std::to_string(status) + " 云端要求转向";
    if (location && *location)
      text += "（" +
              detail::utf8_prefix(detail::redact(location, token_), CLIENT_DETAIL_MAX_CHARS) + "）";
    text += "，节点不跟随转向";
    throw ServerError(std::move(text), static_cast<int>(status));
  }
  if (status >= 400)
    throw ServerError(std::to_string(status) + " " + detail::response_detail(answer, token_),
                      static_cast<int>(status));
  if (!parse_answer || status == 204 || answer.empty()) return std::nullopt;
  Json parsed = Json::parse(answer, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded())
    throw ResponseFormatError("云端回复不是 JSON（" + std::to_string(status) + "）");
  if (parsed.is_null()) return std::nullopt;
  return parsed;
}

}  // namespace vtq
