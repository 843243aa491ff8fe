#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quirks.h"

namespace vtq::sim {

// Raised when a scenario file cannot be read or does not describe a phone.
class ScenarioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DeviceEntry {
  std::string serial;
  std::string state = "device";
  std::string attributes;
};

struct Screen {
  std::string name;
  std::filesystem::path dump;        // absolute path of the screen's uiautomator dump
  std::string activity;              // resumed component, e.g. "a.b/.Main"
  std::string input;                 // resource-id of the focused field, may be empty
  std::filesystem::path screenshot;  // may be empty: a built-in PNG is served
};

struct Transition {
  std::string on;                 // launch, force_stop, deeplink, tap, key
  std::vector<std::string> from;  // empty: any screen
  std::string to;
  std::string package;               // launch, force_stop
  std::string pattern;               // deeplink: ECMAScript regex searched in the URL
  std::array<int, 4> rect{};         // tap: x1, y1, x2, y2, inclusive
  std::string key;                   // key: normalised key name
  std::vector<std::string> serials;  // the phones it applies to; empty: every phone
};

struct Fault {
  std::vector<std::string> match;  // word prefix; empty means every command
  std::string effect;
  int skip = 0;
  std::optional<int> times;  // absent: every matching command after the skipped ones
  std::string screen;        // empty: any screen
  int exit_code = 1;
  std::optional<std::string> out;
  std::optional<std::string> err;
  std::vector<std::string> serials;  // the phones it applies to; empty: every phone
};

// A USB hub: its phones leave adb's list together, and may come back, as the scenario says.
struct Hub {
  std::string name;
  std::vector<std::string> serials;        // besides the phones whose quirks name the hub
  std::optional<int> drop_after_commands;  // commands sent to its phones pass, then it drops
  std::optional<int> drop_after_ms;        // or it drops this long after its first use
  std::optional<int> back_after_listings;  // `devices` listings it misses, then it is back
  std::optional<int> back_after_ms;        // or it is back this long after dropping
  int times = 1;                           // drops at most; counting starts over on its return
};

// What the phone's reading commands answer (getprop, pm, dumpsys package/battery, ime list,
// wm density, settings, locksettings, df); every default is a healthy phone.
struct PhoneHealth {
  std::string android_release = "13";
  // Installed packages besides the IMEs' own, with their versionName.
  std::vector<std::pair<std::string, std::string>> packages = {{"com.shizhuang.duapp", "5.38.0"}};
  std::optional<std::vector<std::string>> enabled_imes;  // absent: every installed IME
  int density = 440;
  std::string font_scale = "1.0";
  // "true" (no lock), "false" (a lock is set) or "missing" (the command does not exist).
  std::string lock_disabled = "true";
  std::string stay_awake = "3";
  int battery_level = 80;
  int battery_temperature = 300;  // tenths of a degree Celsius
  long long data_size_kb = 115249236;
  long long data_free_kb = 50765852;
};

struct Scenario {
  std::vector<DeviceEntry> devices;
  std::string physical_size = "1080x2400";
  std::string override_size;
  std::string keyboard_ime = "com.android.adbkeyboard/.AdbIME";
  std::vector<std::string> imes;
  std::string start;
  std::vector<Screen> screens;
  std::vector<Transition> transitions;
  std::vector<Fault> faults;
  int latency_ms = 0;
  // How many times faster than real time the phones' time runs (>= 1): the front ends that
  // keep real time scale the phones' clock up and each command's profile time down by it.
  double pace = 1;
  PhoneHealth health;
  // Per-phone quirks by serial ("*": every phone without its own); their faults and
  // transitions are in `faults` and `transitions`, limited to that serial.
  std::map<std::string, PhoneQuirks> phones;
  // Lines adb prints on stdout before the listing (server start-up, a version fight).
  std::vector<std::string> devices_banner;
  // A serial listed twice is two phones adb cannot tell apart ("-s" is refused); otherwise
  // the entries share one phone.
  bool duplicate_serials_refused = false;
  std::vector<Hub> hubs;

  // The hub the phone hangs on, or null.
  const Hub* hub_of(const std::string& serial) const;

  // The screen of that name; throws ScenarioError when there is none.
  const Screen& screen(const std::string& name) const;
};

// Reads a scenario from a directory holding scenario.json or from a JSON file.
Scenario load_scenario(const std::filesystem::path& where);

// The serials of a comma-separated list ("A, B,,C" gives A, B, C).
std::vector<std::string> split_serials(std::string_view list);

// Replaces the scenario's phones with `serials`, each in state "device" and described like the
// first listed phone with its transport id and USB port counted on per phone. Throws
// ScenarioError for a serial given twice; an empty list leaves the scenario as it is.
void use_serials(Scenario& scenario, const std::vector<std::string>& serials);

// The phone's clock in milliseconds at the real time `since_epoch`, run `pace` times faster.
std::int64_t paced_clock_ms(std::chrono::nanoseconds since_epoch, double pace);

// The real time a command taking `took_ms` of the phone's time lasts at `pace`.
std::chrono::microseconds paced_duration(int took_ms, double pace);

// "KEYCODE_BACK", "4" and "BACK" all give "BACK"; unknown codes stay as given.
std::string normalise_key(const std::string& key);

}  // namespace vtq::sim
