#pragma once
// The checks of one phone: fixed reading commands (no taps, no settings changed), each with a
// time limit, turned into check results with fixed ids. The doctor runs them on every listed
// phone; the running node can run them on one phone between its tasks.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/doctor/health_check.h"
#include "agent/platform/process.h"
#include "agent/screen/display_facts.h"
#include "agent/shell/platform_support.h"

namespace vtq {

// Check ids of a phone, in the order they are reported.
inline constexpr std::string_view CHECK_ADB_STATE = "adb_state";
inline constexpr std::string_view CHECK_ANDROID_VERSION = "android_version";
inline constexpr std::string_view CHECK_APP = "app";
inline constexpr std::string_view CHECK_ADB_KEYBOARD = "adb_keyboard";
inline constexpr std::string_view CHECK_DISPLAY = "display";
inline constexpr std::string_view CHECK_FONT_SCALE = "font_scale";
inline constexpr std::string_view CHECK_SCREEN_LOCK = "screen_lock";
inline constexpr std::string_view CHECK_STAY_AWAKE = "stay_awake";
inline constexpr std::string_view CHECK_BATTERY_LEVEL = "battery_level";
inline constexpr std::string_view CHECK_BATTERY_TEMPERATURE = "battery_temperature";
inline constexpr std::string_view CHECK_STORAGE = "storage";

// The app the rules drive.
inline constexpr std::string_view HEALTH_APP_PACKAGE = "com.shizhuang.duapp";
// Time limit of each reading command; a phone that lets one expire is not asked further.
inline constexpr std::chrono::seconds HEALTH_COMMAND_TIMEOUT{5};
// Battery: below the pause level a phone gets no new tasks until it is back at the resume level.
inline constexpr int HEALTH_BATTERY_PAUSE_PERCENT = 20;
inline constexpr int HEALTH_BATTERY_RESUME_PERCENT = 30;
// Temperature in °C: from the pause level on no new tasks until it is at or below resume.
inline constexpr double HEALTH_TEMPERATURE_PAUSE_C = 40.0;
inline constexpr double HEALTH_TEMPERATURE_RESUME_C = 37.0;
// Free space on the phone's /data: a failure below the first, a warning below the second.
inline constexpr long long HEALTH_STORAGE_FAILURE_BYTES = 500LL * 1024 * 1024;
inline constexpr long long HEALTH_STORAGE_WARNING_BYTES = 2LL * 1024 * 1024 * 1024;

// The phone command words behind the checks, in the order they are sent (`adb -s SERIAL
// shell WORDS`); `keyboard_package` is the package of the ADBKeyboard input method.
std::vector<std::vector<std::string>> phone_check_commands(const std::string& keyboard_package);

// The adb state check of a listed phone: ok for an online phone, a warning for an emulator (the
// node never uses one), a failure with its hint for every other state or when `shared_serial`
// (two phones listed under one serial).
CheckResult check_adb_state(const DeviceRecord& device, bool shared_serial);

// Runs the reading commands on the phone `serial` through `processes` (`adb_program` as adb,
// `keyboard_ime` the ADBKeyboard component) and answers the checks after adb_state, in the
// order of the ids above; the display passes with one of `accepted_sizes` (the node's
// --screen-sizes). After a command that timed out or found the phone gone, the phone is not
// asked further and the remaining checks fail, each marked unanswered with adb's words. Never
// throws for what the phone answers.
std::vector<CheckResult> check_phone(ProcessRunner& processes, const std::string& adb_program,
                                     const std::string& serial, const std::string& keyboard_ime,
                                     const std::vector<ScreenSize>& accepted_sizes);

namespace detail {
// Battery level (%) and temperature (°C) of a `dumpsys battery` answer.
std::optional<int> battery_level(std::string_view dumpsys);
std::optional<double> battery_temperature(std::string_view dumpsys);
// The Available column of `df /data`, in bytes.
std::optional<long long> df_available_bytes(std::string_view df);
// The display size `wm size` reports: the override when there is one, else the physical size.
std::optional<std::string> effective_display_size(std::string_view wm_size);
// "12.3 GB", "512 MB": bytes for people.
std::string human_bytes(double bytes);
}  // namespace detail

}  // namespace vtq
