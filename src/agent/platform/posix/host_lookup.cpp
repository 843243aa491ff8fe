/*
 * Resolves a host name to numeric IPv4 and IPv6 address texts, without repeats and in the
 * resolver's order; a failed lookup gives an empty list.
 */
#include "agent/platform/host_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

namespace vtq {

std::vector<std::string> lookup_host_addresses(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a fixed socket type, getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return {};
  std::vector<std::string> addresses;
  for (const addrinfo* it = found; it; it = it->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (it->ai_family == AF_INET)
      raw = &reinterpret_cast<const sockaddr_in*>(it->ai_addr)->sin_addr;
    else if (it->ai_family == AF_INET6)
      raw = &reinterpret_cast<const sockaddr_in6*>(it->ai_addr)->sin6_addr;
    // Families other than the two above leave raw null and are skipped.
    if (!raw || !::inet_ntop(it->ai_family, raw, text, sizeof text)) continue;
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end())
      addresses.emplace_back(text);
  }
  ::freeaddrinfo(found);
  return addresses;
}

}  // namespace vtq
