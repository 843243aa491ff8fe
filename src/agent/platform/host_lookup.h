#pragma once
// Host names turned into addresses by the system's resolver.

#include <string>
#include <vector>

namespace vtq {

// The addresses the system's resolver gives for `host`, as numeric texts ("192.0.2.7",
// "2001:db8::1"), in the resolver's order without repeats; empty when the name does not
// resolve. Blocks for as long as the resolver takes, which may be very long: callers that
// must keep a deadline run it on a thread of their own.
std::vector<std::string> lookup_host_addresses(const std::string& host);

}  // namespace vtq
