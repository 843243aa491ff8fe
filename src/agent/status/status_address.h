#pragma once
// The status page's listening address as the operator gives it, and which Host headers may
// reach it.

#include <stdexcept>
#include <string>
#include <string_view>

namespace vtq {

// Where the status page listens.
struct StatusAddress {
  std::string host;         // without brackets for IPv6
  int port = 0;             // 0: any free port
  bool host_named = false;  // false when only a port was given (the host is then loopback)
};

// A listening address that cannot be used; what() is the operator's text.
class StatusAddressError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads "PORT" (127.0.0.1) or "HOST:PORT" ("[v6]:PORT" for IPv6 hosts); throws
// StatusAddressError for anything else or a port outside 0-65535.
StatusAddress parse_status_address(std::string_view text);

// True for "localhost", 127.0.0.0/8 and ::1.
bool is_loopback_host(std::string_view host);

// "host:port", with brackets around an IPv6 host.
std::string host_and_port(std::string_view host, int port);

// True when a request's Host header holds, with the bound `port`, an address literal (IPv4, or
// IPv6 in brackets), "localhost" or the bound `host`; compared without regard to case. A header
// without a port stands for port 80. A page that rebinds its own name to this machine sends that
// name, so it is refused.
bool host_header_allowed(std::string_view header, std::string_view host, int port);

}  // namespace vtq
