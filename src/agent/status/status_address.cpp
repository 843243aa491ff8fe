#include "agent/status/status_address.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace vtq {
namespace {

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
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port < 0 ||
      port > 65535)
    throw StatusAddressError("状态页地址不对：" + std::string(whole) +
                             "（应为 端口 或 主机:端口，端口 0-65535）");
  return port;
}

}  // namespace

StatusAddress parse_status_address(std::string_view text) {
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
  const std::array<std::string_view, 4> names = {host, "localhost", "127.0.0.1", "::1"};
  for (std::string_view name : names) {
    if (given == lower(host_and_port(name, port))) return true;
    if (port == 80) {
      const std::string bare = lower(host_and_port(name, port));
      if (given == bare.substr(0, bare.size() - 3)) return true;
    }
  }
  return false;
}

}  // namespace vtq
