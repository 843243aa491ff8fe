/*
 * Turns the operator's listening address into a host and port, and checks a request's Host header
 * against the address in use. parse_status_address takes the brackets off an IPv6 host and
 * host_and_port puts them back. Numbers are read with from_chars, which must consume the whole
 * text. No state is shared: host_header_allowed needs the port really bound, not a configured 0.
 */
#include "agent/status/status_address.h"

#include <algorithm>
#include <charconv>

namespace vtq {
namespace {

// Changes only ASCII letters, so the result does not depend on the locale.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

int parse_port(std::string_view text, std::string_view whole) {
  int port = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // from_chars stops at the first character it cannot use, so without the end test "80x" would
  // pass as 80. `whole` serves only the message.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port < 0 ||
      port > 65535)
    throw StatusAddressError("状态页地址不对：" + std::string(whole) +
                             "（应为 端口 或 主机:端口，端口 0-65535）");
  return port;
}

// Four dotted decimal numbers 0-255, as a browser sends an IPv4 host.
bool is_ipv4_literal(std::string_view host) {
  int parts = 0;
  // The last part ends at the size, which puts `at` one past it and ends the loop. After a
  // trailing dot `at` equals the size, so an empty part is still read and refused.
  for (std::size_t at = 0; at <= host.size(); ++parts) {
    const std::size_t dot = std::min(host.find('.', at), host.size());
    const std::string_view part = host.substr(at, dot - at);
    int value = -1;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || part.size() > 3 || ec != std::errc() || end != part.data() + part.size() ||
        value < 0 || value > 255)
      return false;
    at = dot + 1;
  }
  return parts == 4;
}

}  // namespace

StatusAddress parse_status_address(std::string_view text) {
  // The last colon is the one before the port, as in "[::1]:8080". A bare "::1" splits into host
  // ":" and port 1, and the colon left in the host gets it refused below.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return {"127.0.0.1", parse_port(text, text), false};
  std::string_view host = text.substr(0, colon);
  const int port = parse_port(text.substr(colon + 1), text);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    throw StatusAddressError("状态页地址不对：" + std::string(text) +
                             "（IPv6 地址要写成 [地址]:端口）");
  }
  // Reached by ":80" and by "[]:80".
  if (host.empty())
    throw StatusAddressError("状态页地址不对：" + std::string(text) + "（缺少主机）");
  return {std::string(host), port, true};
}

bool is_loopback_host(std::string_view host) {
  const std::string h = lower(host);
  return h == "localhost" || h == "::1" || h.starts_with("127.");
}

std::string host_and_port(std::string_view host, int port) {
  const bool v6 = host.find(':') != std::string_view::npos;
  return (v6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::to_string(port);
}

bool host_header_allowed(std::string_view header, std::string_view host, int port) {
  const std::string given = lower(header);
  // `name` and `port_text` are views into `given`, which must therefore outlive them.
  std::string_view name = given;
  std::string_view port_text = "80";
  bool bracketed = false;
  if (name.starts_with('[')) {
    const auto close = name.find(']');
    if (close == std::string_view::npos) return false;
    // After the bracket only nothing or a colon and port may follow: "[::1]:8080" gives name ::1
    // and port 8080.
    const std::string_view rest = name.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return false;
    if (!rest.empty()) port_text = rest.substr(1);
    name = name.substr(1, close - 1);
    bracketed = true;
  } else if (const auto colon = name.find(':'); colon != std::string_view::npos) {
    port_text = name.substr(colon + 1);
    name = name.substr(0, colon);
  }
  int given_port = -1;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), given_port);
  // "localhost:" is refused for its empty port, and plain "localhost" passes only when the bound
  // port is 80.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      given_port != port)
    return false;
  // A rebound page sends its own name: an address literal can only have been typed, so any is
  // safe, and a name must be this machine's.
  if (bracketed)
    return !name.empty() && name.find(':') != std::string_view::npos &&
           name.find_first_not_of("0123456789abcdef:.") == std::string_view::npos;
  return is_ipv4_literal(name) || name == "localhost" || name == lower(host);
}

}  // namespace vtq
