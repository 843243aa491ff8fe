/*
 * Cares for one phone in two stages, a reading of its checks and then a look at its app, each run
 * only when the phone service says it is due. Check results, app looks and task outcomes all leave
 * by one path, which refreshes the views and then writes the log lines. The service holds the
 * state of the phones; the code here gathers input for it.
 */
#include "agent/runner/phone_care.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "agent/doctor/phone_checks.h"

namespace vtq {

PhoneCare::PhoneCare(Clock& clock, ObservableState& state, const StopEvent& stop,
                     PhoneCareSeams seams, PhoneLog log)
    : state_(state), stop_(stop), seams_(std::move(seams)), log_(std::move(log)), service_(clock) {}

void PhoneCare::seen(const std::vector<DeviceRecord>& devices) {
  service_.seen(devices);
}

bool PhoneCare::serves(const std::string& serial) const {
  return service_.serves(serial);
}

void PhoneCare::check_if_due(const std::string& serial, const std::vector<DeviceRecord>& devices) {
  if (stop_.is_set()) return;
  const auto device = std::find_if(devices.begin(), devices.end(),
                                   [&](const DeviceRecord& d) { return d.serial == serial; });
  if (device == devices.end()) return;
  if (service_.checks_due(serial)) {
    const bool shared = std::count_if(devices.begin(), devices.end(), [&](const DeviceRecord& d) {
                          return d.serial == serial;
                        }) > 1;
    // adb_state goes in first because the service takes a phone out for the first blocking check
    // that fails. It is also what still gets recorded when the other readings throw.
    std::vector<CheckResult> checks = {check_adb_state(*device, shared)};
    try {
      for (auto& c : seams_.phone_checks(serial)) checks.push_back(std::move(c));
    } catch (const std::exception& e) {
      // The reading commands never throw for what the phone answers; this is the machine's side.
      state_.emit("warn", std::string("读取手机状态失败：") + e.what(), serial);
    }
    publish(serial, service_.record_checks(serial, std::move(checks)));
  }
  // Recording the checks above can itself make the app look due, so both stages may run in one
  // call.
  if (stop_.is_set() || !service_.app_probe_due(serial)) return;
  AppProbeResult result;
  try {
    result = seams_.app_probe(serial);
  } catch (const std::exception& e) {
    result = {AppProbeVerdict::kFailed, e.what()};
  }
  // A look cut short by a stop shows nothing; the phone stays as it was.
  if (stop_.is_set()) return;
  publish(serial, service_.record_app_probe(serial, result));
}

void PhoneCare::record_task(const std::string& serial, bool succeeded, std::string_view error) {
  publish(serial, service_.record_task(serial, succeeded, error));
}

void PhoneCare::publish(const std::string& serial, const std::vector<ServiceChange>& changes) {
  // Sent even when changes is empty: a first failed task raises failures_in_row without any
  // message.
  state_.set_service(service_.views());
  for (const auto& change : changes) log_(change.level, change.message, serial);
}

}  // namespace vtq
