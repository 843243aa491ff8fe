#pragma once
// What the service manager hears about the runner: ready once the first heartbeat attempt is
// over (accepted, refused or unanswered), the headline whenever it changes, the beginning of a
// stop, and more time for the stop while a task still runs.

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "agent/platform/clock.h"
#include "agent/platform/service_notify.h"
#include "agent/runner/observable_state.h"

namespace vtq {

// While a stopping node still runs a task, the manager is asked this often for this much more
// time, so that the running attempt ends as it should instead of being killed. The unit's own
// stop time-out covers everything else.
inline constexpr Clock::Seconds SERVICE_EXTEND_EVERY{10.0};
inline constexpr std::chrono::seconds SERVICE_EXTEND_BY{30};

// Turns the runner's state into service notices, each sent once when it becomes true.
class ServiceStatus {
 public:
  // Reports to `notifier` what `read_state` shows; both must outlive this object.
  ServiceStatus(ServiceNotifier& notifier, std::function<RunnerSnapshot()> read_state,
                Clock& clock = system_clock());

  // Reads the state and sends what is new since the last call: READY once, the headline when it
  // differs from the last one sent, STOPPING once (and no READY after it). Callable from any
  // thread, typically as the runner's change callback.
  void changed();
  // Called every half second or so while the node runs: once stopping with a phone still busy,
  // asks for SERVICE_EXTEND_BY more every SERVICE_EXTEND_EVERY.
  void tick();

 private:
  ServiceNotifier& notifier_;
  std::function<RunnerSnapshot()> read_state_;
  Clock& clock_;

  // One reading and its notices at a time, so that notices leave in the order of the readings.
  std::mutex mutex_;                     // guards the four below
  std::optional<std::string> headline_;  // the last one sent
  bool ready_ = false;
  bool stopping_ = false;
  std::optional<std::chrono::steady_clock::time_point> extended_at_;  // the last extension
};

}  // namespace vtq
