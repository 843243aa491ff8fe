#pragma once
// The node's status page: a small read-only HTTP server on its own threads that shows the
// runner's snapshot as a live page (GET /), a Server-Sent Events stream of snapshots
// (GET /events), JSON (GET /status.json), Prometheus metrics (GET /metrics), and the runs the
// node keeps: their list (GET /runs.json) and each run's page, its data, files and attempt
// archives (GET /runs/<run_id>...), all found through the runs index.

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "agent/platform/clock.h"
#include "agent/runner/observable_state.h"
#include "agent/runner/run_index.h"
#include "agent/status/status_address.h"

namespace vtq {

// Threads serving complete requests; every open /events stream holds one of them.
inline constexpr int STATUS_SERVER_THREADS = 4;
// Open /events streams at most; further ones are refused (the page then polls).
inline constexpr int STATUS_MAX_STREAMS = 2;
// An /events stream sends at most one snapshot per this interval.
inline constexpr Clock::Seconds STATUS_MIN_PUSH_INTERVAL{0.25};
// While a phone is busy, an /events stream sends a snapshot this often even without a change, so
// that its progress bar moves.
inline constexpr Clock::Seconds STATUS_PROGRESS_INTERVAL{1.0};
// An idle /events stream sends a comment this often, so that dead clients are noticed.
inline constexpr Clock::Seconds STATUS_KEEPALIVE_INTERVAL{15.0};
// A request's head must have arrived this long after its connection was accepted, or the
// connection is closed. Heads are read before a serving thread is taken, so a client dribbling
// its headers holds no thread, only its socket until then.
inline constexpr Clock::Seconds STATUS_REQUEST_DEADLINE{5.0};
// A request head longer than this is closed unanswered (the page's own are a few hundred bytes).
inline constexpr std::size_t STATUS_MAX_REQUEST_HEAD = 16 * 1024;
// Requests from one client address served at once (two streams and a request); its further
// complete requests wait their turn, so that one client leaves threads for the others.
inline constexpr int STATUS_CONNECTIONS_PER_CLIENT = 3;
// Connections not served yet (head incomplete, or waiting their turn), in all; one more closes
// the oldest of the address holding the most, so that a flood closes its own connections.
inline constexpr int STATUS_WAITING_CONNECTIONS = 64;
// A write to a client that does not read gives up after this long (the stream then ends).
inline constexpr Clock::Seconds STATUS_WRITE_TIMEOUT{5.0};

// How long and how much one client may hold of the server; the defaults are the node's.
struct StatusServerLimits {
  Clock::Seconds request_deadline = STATUS_REQUEST_DEADLINE;
  int connections_per_client = STATUS_CONNECTIONS_PER_CLIENT;
  int waiting_connections = STATUS_WAITING_CONNECTIONS;
};

// The address could not be bound; what() is the operator's text.
class StatusPageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class StatusPageServer {
 public:
  using SnapshotSource = std::function<RunnerSnapshot()>;

  // Builds the server for `address`; binds nothing yet. `clock` gives the uptime.
  StatusPageServer(StatusAddress address, std::string version, Clock& clock = system_clock(),
                   StatusServerLimits limits = {});
  // Stops serving.
  ~StatusPageServer();
  StatusPageServer(const StatusPageServer&) = delete;
  StatusPageServer& operator=(const StatusPageServer&) = delete;

  // Binds the address and starts serving snapshots from `source` and the runs of `runs` (none
  // when null); both must stay usable until stop(). Throws StatusPageError when the address
  // cannot be bound, std::system_error when a thread of the server cannot be started.
  void start(SnapshotSource source, const RunIndex* runs = nullptr);
  // Ends every stream, closes every connection, stops serving and joins the threads, within
  // moments whatever the clients do; idempotent.
  void stop();
  // Tells the open streams that the snapshot changed. Only takes a lock and wakes them, so it
  // may be called on the runner's threads.
  void notify_change();

  // The bound host and port (the port picked when 0 was asked for); valid after start().
  const std::string& host() const;
  int port() const;
  // "http://host:port/".
  std::string url() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vtq
