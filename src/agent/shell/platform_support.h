#pragma once
// Host support and phone discovery: where `adb` and the data directory are, which phones
// `adb` lists, and which one the node works with.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/platform/environment.h"

namespace vtq {

class Logger;

// Model fragments (matched on the lower-cased model) that mark an emulator, in this order.
inline constexpr std::array<std::string_view, 3> EMULATOR_MARKERS = {"sdk_gphone", "emulator",
                                                                     "genymotion"};
// Name of the node's directory under the platform's data directory.
inline constexpr std::string_view DEFAULT_APP_NAME = "vornelle-tolvek-agent";
// Time limit of one "adb devices -l".
inline constexpr double LIST_DEVICES_TIMEOUT_SECONDS = 20.0;

// One phone as `adb devices -l` lists it; sent to the cloud with these field names, in order,
// except local_only ones, which are never sent.
struct DeviceRecord {
  std::string serial;
  // "online", "offline" or "unauthorized"; for a local_only phone, adb's state as it prints it
  // ("no permissions", "recovery", ...)
  std::string connection_status;
  std::optional<std::string> model;  // absent (JSON null) when the line has no model
  bool is_emulator = false;
  bool local_only = false;  // shown on this machine only; never reported to the cloud
  // Filled by the node's own checks of the phone, never from the listing, never sent:
  std::string display{};     // what it said of its display ("1080x2400 · 440dpi · 字体 1.0")
  std::string unfit{};       // why no task goes to it, with the fix; empty when tasks may
  std::string unfit_kind{};  // "screen_size" or "duplicate_serial" when unfit

  bool operator==(const DeviceRecord&) const = default;
};

// True when the platform identifier begins with "win".
bool is_windows();
// True when the platform identifier is exactly "darwin".
bool is_macos();

// The usual install locations of `adb` on this host, in the order they are tried.
std::vector<std::filesystem::path> default_adb_locations();

// The `adb` program: ADB_PATH when non-empty and existing, else `adb` on PATH, else the first
// existing usual location; absent when none applies.
std::optional<std::filesystem::path> adb_executable();
// The same over a given environment (PATH is taken from `env` too) and home directory.
std::optional<std::filesystem::path> adb_executable(const EnvLookup& env,
                                                    const std::filesystem::path& home);
// The same over a given environment with `usual_locations` tried last, in order.
std::optional<std::filesystem::path> adb_executable_among(
    const EnvLookup& env, const std::vector<std::filesystem::path>& usual_locations);

// The node's data directory under the platform's per-user data directory, created with its
// parents if missing. Throws std::filesystem::filesystem_error when it cannot be created.
std::filesystem::path data_dir(std::string_view app_name = DEFAULT_APP_NAME);

// What "<adb_path> version" says of itself, in one line: "Android Debug Bridge version 1.0.41 ·
// Version 29.0.6-debian · Installed as /usr/bin/adb" (the lines it printed, joined); a note in
// their place when it cannot run. Two adb programs of different versions fight over one server.
std::string adb_version_text(const std::string& adb_path);

// Runs "<adb_path> devices -l" (20 s limit) and parses its standard output: the phones of
// parse_device_lines, then those of parse_local_only_device_lines. Never throws:
// when adb cannot start or hangs, logs "adb 不可用：<error>" on `log` and returns no phones.
std::vector<DeviceRecord> list_devices(const std::string& adb_path);
std::vector<DeviceRecord> list_devices(const std::string& adb_path, Logger& log);
// The same, answering nothing (after the same warning) when adb could not start or did not end
// within its limit: a listing that failed is no list of phones. What adb printed is read
// whatever its exit status, as list_devices reads it.
std::optional<std::vector<DeviceRecord>> try_list_devices(const std::string& adb_path, Logger& log);

// Turns the text printed by "adb devices -l" into device records, in listing order. Lines that
// are not a phone in state device, offline or unauthorized are skipped.
std::vector<DeviceRecord> parse_device_lines(std::string_view stdout_text);

// The phones of the other lines, in a state the node cannot use: adb's "no permissions (...)"
// (as "no permissions"), "recovery", "bootloader", "sideload", "rescue", "host", "connecting",
// "authorizing", "unknown" or "detached", read as parse_device_lines reads a line. Each is
// local_only, with that state as connection_status.
std::vector<DeviceRecord> parse_local_only_device_lines(std::string_view stdout_text);

// The serial of the first online phone that is not an emulator and not found unfit, or absent.
std::optional<std::string> pick_device(const std::vector<DeviceRecord>& devices);

}  // namespace vtq
