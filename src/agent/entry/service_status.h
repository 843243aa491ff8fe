#pragma once
// What the service manager hears about the runner: ready once the first heartbeat attempt is
// over (accepted, refused or unanswered), the headline whenever it changes, and the beginning of
// a stop.

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "agent/platform/service_notify.h"
#include "agent/runner/observable_state.h"

namespace vtq {

// Turns the runner's state into service notices, each sent once when it becomes true.
class ServiceStatus {
 public:
  // Reports to `notifier` what `read_state` shows; both must outlive this object.
  ServiceStatus(ServiceNotifier& notifier, std::function<RunnerSnapshot()> read_state);

  // Reads the state and sends what is new since the last call: READY once, the headline when it
  // differs from the last one sent, STOPPING once (and no READY after it). Callable from any
  // thread, typically as the runner's change callback.
  void changed();

 private:
  ServiceNotifier& notifier_;
  std::function<RunnerSnapshot()> read_state_;

  // One reading and its notices at a time, so that notices leave in the order of the readings.
  std::mutex mutex_;                     // guards the three below
  std::optional<std::string> headline_;  // the last one sent
  bool ready_ = false;
  bool stopping_ = false;
};

}  // namespace vtq
