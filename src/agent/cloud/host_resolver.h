#pragma once
// Name lookups for every cloud session of the node: one lookup per host name at a time, each on
// a thread of its own that a request waits for within its own deadline, and a cap on the
// lookups that have not returned, so that a resolver that hangs cannot pile threads up.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vtq {

// How long the addresses found for a name are used before it is looked up again.
inline constexpr std::chrono::seconds RESOLVER_ANSWER_REUSE{60};
// Most lookups running at once, counted until their threads return. The node looks up at most
// two names (the cloud's, or its proxy's and, for a socks4/socks5 proxy, the cloud's too), so
// only a resolver that hangs on several names ever reaches it.
inline constexpr std::size_t RESOLVER_MAX_LOOKUPS = 4;
// A request waiting for a lookup looks at least this often at whether it must give up.
inline constexpr std::chrono::milliseconds RESOLVER_CHECK_INTERVAL{100};

// Finds the addresses of a host name as numeric texts ("192.0.2.7", "2001:db8::1"); an empty
// list (or an exception) means the name does not resolve. It runs on a thread of its own and
// may never return: a request that stops waiting for it leaves it behind, so it must own (or
// share) everything it touches.
using HostLookup = std::function<std::vector<std::string>(const std::string& host)>;

// Safe for concurrent use. Made once where the node's seams are built and handed to every
// client; its lookups keep their shared state alive, so it may go before they return.
class HostResolver {
 public:
  // Names are looked up with `lookup`, the system's resolver when empty.
  explicit HostResolver(HostLookup lookup = {});
  ~HostResolver();
  HostResolver(const HostResolver&) = delete;
  HostResolver& operator=(const HostResolver&) = delete;

  // The addresses of `host`: those found less than RESOLVER_ANSWER_REUSE ago, else the answer of
  // the lookup of `host` already running, else of a new one on a thread of its own
  // (`vtq-lookup`). Waits until `deadline`; `check` is called before the wait and at least every
  // RESOLVER_CHECK_INTERVAL during it, and whatever it throws ends the wait (the lookup runs
  // on). Throws ServerError "无法连接云端（dns）" when the name does not resolve or no thread can
  // be started, and "无法连接云端（dns_timeout）" at the deadline or, at once, when
  // RESOLVER_MAX_LOOKUPS lookups have not returned.
  std::vector<std::string> addresses(const std::string& host,
                                     std::chrono::steady_clock::time_point deadline,
                                     const std::function<void()>& check);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vtq
