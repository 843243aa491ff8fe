#include "agent/cloud/host_resolver.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "agent/cloud/cloud_link.h"
#include "agent/platform/host_lookup.h"
#include "agent/platform/thread.h"

namespace vtq {
namespace {

using SteadyClock = std::chrono::steady_clock;

// One lookup, shared by its thread and every request waiting for it; guarded by the
// resolver's lock.
struct Lookup {
  bool done = false;
  std::vector<std::string> addresses;
};

struct Answer {
  std::vector<std::string> addresses;
  SteadyClock::time_point until;
};

}  // namespace

// Shared with every lookup's thread, which holds it until it returns: a lookup that returns
// after the resolver is gone still writes into live state.
struct HostResolver::State {
  explicit State(HostLookup how) : lookup(std::move(how)) {}

  const HostLookup lookup;
  std::mutex mutex;                  // guards running, answers and every Lookup's members
  std::condition_variable finished;  // a lookup returned
  // Lookups whose thread has not returned, by host name; each thread takes its own out.
  std::map<std::string, std::shared_ptr<Lookup>> running;
  // Addresses found, by host name, and until when they are used.
  std::map<std::string, Answer> answers;
};

HostResolver::HostResolver(HostLookup lookup)
    : state_(std::make_shared<State>(lookup ? std::move(lookup)
                                            : HostLookup(lookup_host_addresses))) {}

HostResolver::~HostResolver() = default;

std::vector<std::string> HostResolver::addresses(const std::string& host,
                                                 SteadyClock::time_point deadline,
                                                 const std::function<void()>& check) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (const auto known = s.answers.find(host); known != s.answers.end()) {
    if (SteadyClock::now() < known->second.until) return known->second.addresses;
    s.answers.erase(known);
  }
  std::shared_ptr<Lookup> lookup;
  if (const auto running = s.running.find(host); running != s.running.end()) {
    lookup = running->second;
  } else {
    // Lookups that never return would otherwise gather a thread per request; past the cap the
    // request fails as if its own lookup had run out of time.
    if (s.running.size() >= RESOLVER_MAX_LOOKUPS || SteadyClock::now() >= deadline)
      throw transport_error("dns_timeout");
    lookup = std::make_shared<Lookup>();
    s.running.emplace(host, lookup);
    try {
      std::thread([state = state_, lookup, host] {
        name_current_thread("vtq-lookup");
        std::vector<std::string> found;
        try {
          found = state->lookup(host);
        } catch (...) {
          // A lookup that fails found nothing.
        }
        std::lock_guard done_lock(state->mutex);
        lookup->addresses = found;
        lookup->done = true;
        state->running.erase(host);
        if (!found.empty())
          state->answers[host] = {std::move(found), SteadyClock::now() + RESOLVER_ANSWER_REUSE};
        state->finished.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      s.running.erase(host);
      throw transport_error("dns");
    }
  }
  while (!lookup->done) {
    // Asked without the lock: `check` may take locks of its own (the node's stop event).
    lock.unlock();
    check();
    lock.lock();
    if (lookup->done) break;
    const auto now = SteadyClock::now();
    if (now >= deadline) throw transport_error("dns_timeout");
    s.finished.wait_until(lock, std::min(deadline, now + RESOLVER_CHECK_INTERVAL));
  }
  if (lookup->addresses.empty()) throw transport_error("dns");
  return lookup->addresses;
}

}  // namespace vtq
