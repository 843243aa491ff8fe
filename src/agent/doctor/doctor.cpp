#include "agent/doctor/doctor.h"

#include <exception>
#include <map>
#include <thread>

#include "agent/doctor/node_checks.h"
#include "agent/doctor/phone_checks.h"

namespace vtq {
namespace {

std::vector<CheckResult> phone_checks(const DoctorInputs& inputs, const DeviceRecord& device,
                                      bool shared_serial) {
  std::vector<CheckResult> checks = {check_adb_state(device, shared_serial)};
  if (checks.front().status != CheckStatus::kOk) return checks;
  try {
    for (auto& c : check_phone(*inputs.processes, *inputs.adb_program, device.serial,
                               inputs.keyboard_ime, inputs.screen_sizes))
      checks.push_back(std::move(c));
  } catch (const std::exception& e) {
    checks.push_back(check_failure(CHECK_ANDROID_VERSION, std::string("检查出错：") + e.what(),
                                   "拔插数据线后重试"));
  }
  return checks;
}

}  // namespace

DoctorReport run_doctor(const DoctorInputs& inputs) {
  DoctorReport report;
  report.agent_version = inputs.agent_version;

  report.node.push_back(check_adb(*inputs.processes, inputs.adb_program));
  std::vector<DeviceRecord> devices;
  // Without a working adb there is no server to ask and no phone to list: the check that
  // depends on it is left out, as a phone's checks are behind a failed adb state.
  if (report.node.back().status != CheckStatus::kFailure) {
    AdbServerCheck server = check_adb_server(*inputs.processes, *inputs.adb_program);
    report.node.push_back(std::move(server.result));
    devices = std::move(server.devices);
  }
  report.node.push_back(check_data_dir(inputs.data_dir, inputs.data_limits, inputs.disk_space));
  report.node.push_back(check_cloud(inputs.server, inputs.proxy, inputs.token, inputs.agent_version,
                                    devices, inputs.make_link, report.heartbeat_sent));
  report.node.push_back(check_clock(inputs.now));

  std::map<std::string, int> listed;
  for (const auto& d : devices) ++listed[d.serial];
  report.phones.resize(devices.size());
  // Phones answer independently, so they are asked side by side: the doctor takes about as
  // long as the slowest phone, not the sum of them.
  std::vector<std::thread> workers;
  const auto join_all = [&workers] {
    for (auto& w : workers) w.join();
  };
  try {
    for (std::size_t i = 0; i < devices.size(); ++i) {
      PhoneReport& phone = report.phones[i];
      phone.serial = devices[i].serial;
      phone.model = devices[i].model;
      phone.adb_state = devices[i].connection_status;
      workers.emplace_back(
          [&inputs, &phone, device = devices[i], shared = listed[devices[i].serial] > 1] {
            phone.checks = phone_checks(inputs, device, shared);
          });
    }
  } catch (...) {  // a thread that cannot start: the ones started are still joined
    join_all();
    throw;
  }
  join_all();
  return report;
}

}  // namespace vtq
