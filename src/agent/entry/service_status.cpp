#include "agent/entry/service_status.h"

#include <algorithm>
#include <utility>

namespace vtq {

ServiceStatus::ServiceStatus(ServiceNotifier& notifier, std::function<RunnerSnapshot()> read_state,
                             Clock& clock)
    : notifier_(notifier), read_state_(std::move(read_state)), clock_(clock) {}

void ServiceStatus::tick() {
  std::lock_guard lock(mutex_);
  const RunnerSnapshot snap = read_state_();
  if (!snap.stopping) return;
  const bool busy = std::any_of(snap.devices.begin(), snap.devices.end(),
                                [](const auto& d) { return d.state == "busy"; });
  const auto now = clock_.now();
  if (!busy || (extended_at_ && now - *extended_at_ < SERVICE_EXTEND_EVERY)) return;
  notifier_.extend_stop(SERVICE_EXTEND_BY);
  extended_at_ = now;
}

void ServiceStatus::changed() {
  std::lock_guard lock(mutex_);
  // The snapshot is taken under this lock: two threads reporting changes at once must not send
  // an older headline after a newer one.
  const RunnerSnapshot snap = read_state_();
  // A node that is already stopping (refused at its first heartbeat) is never announced as
  // ready: the manager would take it for running.
  if (!ready_ && !stopping_ && snap.counters.heartbeats_sent > 0) {
    notifier_.ready();
    ready_ = true;
  }
  if (headline_ != snap.headline) {
    notifier_.status(snap.headline);
    headline_ = snap.headline;
  }
  if (!stopping_ && snap.stopping) {
    notifier_.stopping();
    stopping_ = true;
  }
}

}  // namespace vtq
