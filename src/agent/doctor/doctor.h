#pragma once
// `vtq-agent doctor`: every check of the node and of each phone adb lists, reported for people
// or as JSON, with an exit status. It only reads: no taps, no settings changed, and the data
// directory is never created; the one thing it sends is a heartbeat (said in its output).

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/cloud/cloud_link.h"
#include "agent/doctor/health_check.h"
#include "agent/doctor/node_checks.h"
#include "agent/platform/environment.h"
#include "agent/platform/process.h"
#include "agent/screen/display_facts.h"

namespace vtq {

// Version of the JSON shape; it changes only when a member changes meaning or goes away.
inline constexpr int DOCTOR_JSON_SCHEMA = 1;

// One phone as adb lists it and its checks (only adb_state unless it is online and real).
struct PhoneReport {
  std::string serial;
  std::optional<std::string> model;
  std::string adb_state;
  std::vector<CheckResult> checks;
};

struct DoctorReport {
  std::string agent_version;
  // adb, adb_server (left out when adb failed), data_dir, cloud, clock
  std::vector<CheckResult> node;
  std::vector<PhoneReport> phones;
  bool heartbeat_sent = false;
};

// What the doctor works with; the links to the outside come in as seams.
struct DoctorInputs {
  std::string agent_version;
  std::optional<std::string> adb_program;  // as given or found; absent when none was found
  std::filesystem::path data_dir;
  // The node's limits of the data directory (--max-data-size, --min-free-space).
  DataLimits data_limits;
  // The data directory's file system; disk_space when empty.
  DiskSpaceFunction disk_space;
  // The screen sizes the node gives tasks to (--screen-sizes).
  std::vector<ScreenSize> screen_sizes{DISPLAY_BUNDLED_SIZE};
  std::string server;
  ProxySettings proxy;  // the proxy variables the node was started with
  std::optional<std::string> token;
  std::string keyboard_ime;
  std::chrono::system_clock::time_point now;
  // Every adb command goes through this runner.
  ProcessRunner* processes = nullptr;
  // A cloud session for the server and token; called at most once, only with a token.
  std::function<std::unique_ptr<CloudLink>()> make_link;
};

// Runs every check; the phones are checked side by side, each phone's commands in order.
DoctorReport run_doctor(const DoctorInputs& inputs);

// The report for people: the node's checks, then one group per phone, a mark per check
// ([✓] ok, [!] warning, [✗] failure), the fix under each one that is not ok, and a closing line.
std::string doctor_text(const DoctorReport& report);

// The report as JSON (shape in the README, "vtq-agent doctor").
Json doctor_json(const DoctorReport& report);

// 0 when no check failed, else 1.
int doctor_exit_status(const DoctorReport& report);

}  // namespace vtq
