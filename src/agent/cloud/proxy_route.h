#pragma once
// Which proxy, if any, carries a request to the cloud: libcurl's own choice from the proxy
// variables, made by the node so that it knows whose name to look up.

#include <optional>
#include <string>
#include <string_view>

#include "agent/platform/environment.h"

namespace vtq {

// The proxy a request to `url` goes through, as libcurl chooses it from `settings`: https_proxy
// for an https URL, http_proxy for an http one, else all_proxy; none when the value chosen is
// empty or no_proxy exempts the URL's host. Absent: the request goes direct.
std::optional<std::string> proxy_for(const std::string& url, const ProxySettings& settings);

// Whether `no_proxy` exempts `host` (a name, an IPv4 address, or an IPv6 address with or without
// brackets), as libcurl matches them: "*" exempts every host; otherwise the list is split at
// commas and blanks, a name exempts itself and the names under it (a leading or trailing dot and
// case ignored), and an address, optionally with "/bits", exempts the addresses of its network.
bool no_proxy_exempts(std::string_view host, std::string_view no_proxy);

// Where libcurl connects for `proxy` (a proxy variable's value) and what it asks there.
struct ProxyEndpoint {
  std::string scheme;  // http, https, socks4, socks4a, socks5 or socks5h (lower case)
  std::string host;    // as in a URL: an IPv6 address in brackets
  std::string port;    // the one given, else libcurl's default: 443 for https, else 1080
  // The proxy is handed the cloud's name rather than its address (all but socks4 and socks5),
  // so that the node never looks the cloud's name up itself.
  bool resolves_target = true;
};

// `proxy` taken apart as libcurl takes it (no scheme means http); absent when libcurl could not
// use it, which then fails the request on its own.
std::optional<ProxyEndpoint> proxy_endpoint(const std::string& proxy);

// `proxy` as it may be shown to people and written to logs: scheme, host and port, never its
// user name or password; when it cannot be taken apart, a fixed text that names none of it.
std::string shown_proxy(const std::string& proxy);

}  // namespace vtq
