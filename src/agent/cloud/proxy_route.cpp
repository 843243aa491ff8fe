/*
 * Decides whether a request goes through a proxy and, if so, through which one, and takes a proxy
 * setting apart for connecting or display. proxy_for parses the request URL, picks a setting by
 * its scheme, then lets no_proxy_exempts overrule the choice for the host. proxy_endpoint parses
 * the proxy's own address with the same libcurl-based helper, and shown_proxy builds on its
 * answer. Address entries are compared as numbers under a prefix mask, names as text. Nothing is
 * kept between calls.
 */
#include "agent/cloud/proxy_route.h"

#include <curl/curl.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace vtq {
namespace {

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // an IPv6 address in brackets
  // Absent when the URL names no port: the scheme's default is not asked for, so the caller can
  // choose its own.
  std::optional<std::string> port;
};

// `url` taken apart by libcurl's own parser, so that the node sees the host curl connects to.
std::optional<UrlParts> url_parts(const std::string& url, unsigned int flags) {
  CURLU* handle = curl_url();
  if (!handle) return std::nullopt;
  // curl allocates each text it hands out, so the guard frees them and the handle on every return;
  // `parts` holds copies by then.
  struct Guard {
    CURLU* handle;
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    ~Guard() {
      curl_free(scheme);
      curl_free(host);
      curl_free(port);
      curl_url_cleanup(handle);
    }
  } guard{handle};
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), flags) != CURLUE_OK) return std::nullopt;
  unsigned int host_flags = 0;
#if LIBCURL_VERSION_NUM >= 0x075800
  // curl matches and looks up an international name in its ASCII form.
  host_flags |= CURLU_PUNYCODE;
#endif
  if (curl_url_get(handle, CURLUPART_SCHEME, &guard.scheme, 0) != CURLUE_OK ||
      curl_url_get(handle, CURLUPART_HOST, &guard.host, host_flags) != CURLUE_OK || !guard.scheme ||
      !guard.host || !*guard.host)
    return std::nullopt;
  UrlParts parts{guard.scheme, guard.host, std::nullopt};
  for (char& c : parts.scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  if (curl_url_get(handle, CURLUPART_PORT, &guard.port, 0) == CURLUE_OK && guard.port)
    parts.port = guard.port;
  return parts;
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Four dotted decimal numbers, as libcurl's own parser reads them (no leading zeros).
std::optional<std::uint32_t> ipv4_value(std::string_view text) {
  std::uint32_t value = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    unsigned int number = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
      number = number * 10 + static_cast<unsigned int>(text[digits] - '0');
      // Stopping at a fourth digit also keeps `number` from overflowing on a long run of digits.
      if (++digits > 3) return std::nullopt;
    }
    // The digits are still in `text` here, so its front is the first of them: "0" passes, "01"
    // does not.
    if (digits == 0 || number > 255 || (digits > 1 && text.front() == '0')) return std::nullopt;
    text.remove_prefix(digits);
    value = (value << 8) | number;
  }
  if (!text.empty()) return std::nullopt;
  return value;
}

using Ipv6Bytes = std::array<unsigned char, 16>;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// An IPv6 address in its text forms ("::" for a run of zero groups, an IPv4 address as the
// last two groups); absent for anything else, a zone among them.
std::optional<Ipv6Bytes> ipv6_bytes(std::string_view text) {
  Ipv6Bytes bytes{};
  std::size_t filled = 0;
  std::optional<std::size_t> gap;  // where "::" stands, in bytes
  if (text.starts_with("::")) {
    gap = 0;
    text.remove_prefix(2);
  } else if (text.starts_with(':')) {
    return std::nullopt;
  }
  while (!text.empty()) {
    const auto colon = text.find(':');
    const std::string_view group = text.substr(0, colon);
    // Only the last group may be a dotted IPv4 address, hence the test that no colon follows; it
    // fills four bytes instead of two.
    if (colon == std::string_view::npos && group.find('.') != std::string_view::npos) {
      const auto v4 = ipv4_value(group);
      if (!v4 || filled + 4 > bytes.size()) return std::nullopt;
      for (int shift = 24; shift >= 0; shift -= 8)
        bytes[filled++] = static_cast<unsigned char>(*v4 >> shift);
      break;
    }
    if (group.empty() || group.size() > 4 || filled + 2 > bytes.size()) return std::nullopt;
    unsigned int value = 0;
    for (char c : group) {
      const int digit = hex_value(c);
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned int>(digit);
    }
    bytes[filled++] = static_cast<unsigned char>(value >> 8);
    bytes[filled++] = static_cast<unsigned char>(value);
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
    // A second colon right after the separator is "::". It may occur once, since two gaps would
    // leave their lengths undecided. A text ending there, such as "fe80::", is complete, while a
    // single trailing colon is refused below.
    if (text.starts_with(':')) {
      if (gap) return std::nullopt;
      gap = filled;
      text.remove_prefix(1);
    } else if (text.empty()) {
      return std::nullopt;
    }
  }
  if (!gap) {
    if (filled != bytes.size()) return std::nullopt;
    return bytes;
  }
  // "::" must stand for at least one group, so an address already full without it is malformed.
  if (filled == bytes.size()) return std::nullopt;
  // Moves the groups after the gap to the end and zeroes what lies between. For "2001:db8::1",
  // filled is 6 and the gap 4, so the 2 tail bytes go to offset 14 and bytes 4 to 13 are cleared.
  // The ranges can overlap, hence memmove.
  const std::size_t tail = filled - *gap;
  std::memmove(bytes.data() + bytes.size() - tail, bytes.data() + *gap, tail);
  std::memset(bytes.data() + *gap, 0, bytes.size() - tail - *gap);
  return bytes;
}

// The number after a "/" as atoi reads it: leading digits, 0 without any.
unsigned int prefix_bits(std::string_view text) {
  unsigned int bits = 0;
  for (char c : text) {
    // The bound prevents overflow; a number past 1000 is already too large for either address
    // family and is refused there.
    if (c < '0' || c > '9' || bits > 1000) break;
    bits = bits * 10 + static_cast<unsigned int>(c - '0');
  }
  return bits;
}

bool ipv4_in(std::uint32_t address, std::string_view network, unsigned int bits) {
  if (bits > 32) return false;
  const auto check = ipv4_value(network);
  if (!check) return false;
  // Zero bits, which is also what an entry without "/" gives, asks for an exact match. Handling it
  // here keeps the shift below 32, where it would be undefined.
  if (bits == 0 || bits == 32) return address == *check;
  const std::uint32_t mask = 0xffffffffu << (32 - bits);
  return ((address ^ *check) & mask) == 0;
}

bool ipv6_in(const Ipv6Bytes& address, std::string_view network, unsigned int bits) {
  if (bits == 0) bits = 128;
  const unsigned int whole = bits / 8;
  const unsigned int rest = bits % 8;
  // Refuses prefixes over 128, so the byte read at `whole` below stays inside the array.
  if (whole > 16 || (whole == 16 && rest != 0)) return false;
  const auto check = ipv6_bytes(network);
  if (!check) return false;
  if (std::memcmp(address.data(), check->data(), whole) != 0) return false;
  if (rest == 0) return true;
  // A /60 compares 7 whole bytes, then the top 4 bits of the eighth with mask 0xf0.
  const unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return ((address[whole] ^ (*check)[whole]) & mask) == 0;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

}  // namespace

bool no_proxy_exempts(std::string_view host, std::string_view no_proxy) {
  if (host.empty() || no_proxy.empty()) return false;
  // Only a list that is exactly "*" exempts everything; beside other entries it is compared like
  // any other.
  if (no_proxy == "*") return true;
  std::optional<std::uint32_t> v4;
  std::optional<Ipv6Bytes> v6;
  if (host.starts_with('[')) {
    const auto end = host.find(']');
    if (end == std::string_view::npos) return false;
    v6 = ipv6_bytes(host.substr(1, end - 1));
    if (!v6) return false;
  } else {
    v4 = ipv4_value(host);
    if (!v4) v6 = ipv6_bytes(host);
    if (!v4 && !v6 && host.ends_with('.')) host.remove_suffix(1);
  }
  while (!no_proxy.empty()) {
    std::size_t length = 0;
    while (length < no_proxy.size() && no_proxy[length] != ',' && !is_blank(no_proxy[length]))
      ++length;
    std::string_view token = no_proxy.substr(0, length);
    // Takes the separator along with the token, so each round shortens the list; ", " then yields
    // an empty token, skipped below.
    no_proxy.remove_prefix(length == no_proxy.size() ? length : length + 1);
    if (token.empty()) continue;
    // An address host matches only entries that parse as addresses of its own family; names in the
    // list are not looked up.
    if (v4 || v6) {
      const auto slash = token.find('/');
      const unsigned int bits =
          slash == std::string_view::npos ? 0 : prefix_bits(token.substr(slash + 1));
      const std::string_view network = token.substr(0, slash);
      if (v4 ? ipv4_in(*v4, network, bits) : ipv6_in(*v6, network, bits)) return true;
      continue;
    }
    if (token.ends_with('.')) token.remove_suffix(1);
    if (token.starts_with('.')) token.remove_prefix(1);
    // "example.com" exempts itself and "www.example.com", never "nonexample.com".
    if (token.size() == host.size()) {
      if (same_text(token, host)) return true;
    } else if (token.size() < host.size()) {
      if (host[host.size() - token.size() - 1] == '.' &&
          same_text(token, host.substr(host.size() - token.size())))
        return true;
    }
  }
  return false;
}

std::optional<std::string> proxy_for(const std::string& url, const ProxySettings& settings) {
  const auto parts = url_parts(url, 0);
  if (!parts) return std::nullopt;  // curl fails such a request before it connects
  std::optional<std::string> chosen;
  if (parts->scheme == "https") chosen = settings.https_proxy;
  if (parts->scheme == "http") chosen = settings.http_proxy;
  // An empty setting for the scheme still counts as chosen: it keeps all_proxy out and means a
  // direct connection.
  if (!chosen) chosen = settings.all_proxy;
  if (!chosen || chosen->empty()) return std::nullopt;
  if (settings.no_proxy && no_proxy_exempts(parts->host, *settings.no_proxy)) return std::nullopt;
  return chosen;
}

std::optional<ProxyEndpoint> proxy_endpoint(const std::string& proxy) {
  // The flags admit schemes libcurl cannot transfer with, such as socks5, and a bare
  // "proxy.example:3128", which is read as http.
  const auto parts = url_parts(proxy, CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME);
  if (!parts) return std::nullopt;
  ProxyEndpoint endpoint;
  endpoint.host = parts->host;
  const std::string& scheme = parts->scheme;
  if (scheme == "http" || scheme == "https" || scheme == "socks4a" || scheme == "socks5h" ||
      scheme == "socks5" || scheme == "socks4") {
    endpoint.scheme = scheme;
  } else if (scheme == "socks") {
    endpoint.scheme = "socks4";
  } else {
    return std::nullopt;
  }
  // With plain socks4 and socks5 the target's name is resolved on this side; the other schemes
  // pass it to the proxy.
  endpoint.resolves_target = endpoint.scheme != "socks4" && endpoint.scheme != "socks5";
  // Without a port, https means 443 and every other scheme, http included, 1080.
  endpoint.port = parts->port.value_or(endpoint.scheme == "https" ? "443" : "1080");
  return endpoint;
}

std::string shown_proxy(const std::string& proxy) {
  const auto endpoint = proxy_endpoint(proxy);
  if (!endpoint) return "（无法识别的代理地址）";
  return endpoint->scheme + "://" + endpoint->host + ":" + endpoint->port;
}

}  // namespace vtq
