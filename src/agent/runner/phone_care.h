#pragma once
// The care of each phone between its tasks: its checks when they are due, a look at its app
// when that is its probe, and what each of its tasks showed. It decides which phones get tasks
// (the phone service is its own), and shows every change of a phone's service on the page and
// in the log.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/doctor/health_check.h"
#include "agent/platform/clock.h"
#include "agent/runner/observable_state.h"
#include "agent/runner/phone_service.h"
#include "agent/runner/stop_event.h"
#include "agent/scrape/app_probe.h"
#include "agent/shell/platform_support.h"

namespace vtq {

// A line about a phone (`serial`; the node when empty) for the page and the node's log.
using PhoneLog = std::function<void(const std::string& level, const std::string& message,
                                    const std::string& serial)>;

// How a phone is read; both are called between that phone's tasks only, never during one.
struct PhoneCareSeams {
  // The phone's checks after adb_state.
  std::function<std::vector<CheckResult>(const std::string& serial)> phone_checks;
  // Starts the app and reads its first page, without a task.
  std::function<AppProbeResult(const std::string& serial)> app_probe;
};

// Every method may be called from any thread; a phone's care runs on the thread that runs its
// tasks, so it never overlaps one of them.
class PhoneCare {
 public:
  PhoneCare(Clock& clock, ObservableState& state, const StopEvent& stop, PhoneCareSeams seams,
            PhoneLog log);

  // The phones listed now: a phone that was away has its checks read again.
  void seen(const std::vector<DeviceRecord>& devices);
  // True when the phone may get a new task now.
  bool serves(const std::string& serial) const;
  // Reads the phone's checks when they are due (it appeared, PHONE_CHECK_INTERVAL passed in
  // service, or its probe came), then looks at its app when that is its probe. `devices` is the
  // list in use; a phone not on it is left alone. Nothing starts once a stop is requested.
  void check_if_due(const std::string& serial, const std::vector<DeviceRecord>& devices);
  // Takes the outcome of a task the phone ran; `error` is the failure's text.
  void record_task(const std::string& serial, bool succeeded, std::string_view error);

 private:
  // Shows the service's changes of `serial` in the activity stream and the views on the rows.
  void publish(const std::string& serial, const std::vector<ServiceChange>& changes);

  ObservableState& state_;
  const StopEvent& stop_;
  const PhoneCareSeams seams_;
  const PhoneLog log_;
  PhoneService service_;  // own lock
};

}  // namespace vtq
