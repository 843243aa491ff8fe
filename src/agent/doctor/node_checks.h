#pragma once
// The node's own checks: the adb program, the adb server, the data directory, the cloud with
// the token, and the clock.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/cloud/cloud_link.h"
#include "agent/doctor/health_check.h"
#include "agent/platform/disk_space.h"
#include "agent/platform/environment.h"
#include "agent/platform/process.h"
#include "agent/shell/data_limits.h"
#include "agent/shell/platform_support.h"

namespace vtq {

inline constexpr std::string_view CHECK_ADB = "adb";
inline constexpr std::string_view CHECK_ADB_SERVER = "adb_server";
inline constexpr std::string_view CHECK_DATA_DIR = "data_dir";
inline constexpr std::string_view CHECK_CLOUD = "cloud";
inline constexpr std::string_view CHECK_CLOCK = "clock";

// Time limit of `adb version`.
inline constexpr std::chrono::seconds DOCTOR_ADB_VERSION_TIMEOUT{10};
// Free space under this many times the node's floor is a warning (under the floor a failure).
inline constexpr std::uint64_t DOCTOR_DATA_WARNING_FLOORS = 2;
// A wall clock before this year is certainly wrong (certificates and day counts go astray).
inline constexpr int DOCTOR_EARLIEST_YEAR = 2025;
// The file briefly written and removed to see that the data directory takes files.
inline constexpr std::string_view DOCTOR_PROBE_FILE = ".vtq-doctor-probe";

// `adb version` of `adb_program` (absent: none was found).
CheckResult check_adb(ProcessRunner& processes, const std::optional<std::string>& adb_program);

// What `adb devices -l` showed: the check and the phones listed (those the node can use and
// the local-only ones), in listing order.
struct AdbServerCheck {
  CheckResult result;
  std::vector<DeviceRecord> devices;
};
// Lists the phones through the one adb server; warns when none was running (this call started
// it) and fails when adb programs of two versions fight over it or nothing answers.
AdbServerCheck check_adb_server(ProcessRunner& processes, const std::string& adb_program);

// The room on a path's file system (disk_space's shape); throws when it cannot be asked.
using DiskSpaceFunction = std::function<DiskSpace(const std::filesystem::path&)>;

// The data directory takes files and keeps the node's free-space floor (`limits` as the node
// has them, resolved on the file system's capacity from `space`): a failure under the floor, a
// warning under DOCTOR_DATA_WARNING_FLOORS times it, never either with a floor of 0. The budget
// is shown beside the free space, not judged: that would mean reading every run folder. Never
// creates the directory: a missing one is a warning when its nearest existing parent has room,
// the node creating it on its first run.
CheckResult check_data_dir(const std::filesystem::path& dir, const DataLimits& limits,
                           const DiskSpaceFunction& space);

// One heartbeat with `devices` (local-only ones left out) through the link `make_link` gives;
// without a token the cloud is not contacted and the check fails. Every detail that follows a
// heartbeat names the proxy `proxy` chooses for `server` (without user name or password) and
// says a heartbeat was sent (or tried, when no answer came); `heartbeat_sent` tells whether
// one went out.
CheckResult check_cloud(const std::string& server, const ProxySettings& proxy,
                        const std::optional<std::string>& token, const std::string& agent_version,
                        const std::vector<DeviceRecord>& devices,
                        const std::function<std::unique_ptr<CloudLink>()>& make_link,
                        bool& heartbeat_sent);

// The wall clock at `now` (in the local time zone) is plausible.
CheckResult check_clock(std::chrono::system_clock::time_point now);

}  // namespace vtq
