#pragma once
// What makes one simulated phone unlike the tidy default: its display, its lock and power
// behaviour, missing apps, how long each kind of command takes, and the system lock screen it
// shows. Read from the scenario's "phones" section (per serial, "*" for every phone).

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vtq::sim {

// Another version of an app on the phone: what `dumpsys package` reports and the resource ids
// its screens carry instead of the scenario's.
struct AppVersion {
  std::string package = "com.shizhuang.duapp";
  std::string version;    // versionName; empty: the scenario's health reading
  std::string id_suffix;  // appended to every "PACKAGE:id/NAME" id of a dump
  std::map<std::string, std::string> id_renames;  // NAME -> new NAME, before the suffix
};

// Milliseconds each kind of command takes on the phone.
struct TimingProfile {
  int dump_ms = 0;
  int input_ms = 0;
  int screenshot_ms = 0;
  int launch_ms = 0;    // monkey, am start
  int transfer_ms = 0;  // pull, push
  int query_ms = 0;     // any other shell command
  // Dumps take these in turn instead of dump_ms (a slow phone's uneven dumps).
  std::vector<int> dump_cycle_ms;
  // A dump whose client is killed keeps running and writes its file when it finishes.
  bool late_dump_writes = false;
};

// "real_phone" (published figures of an ordinary phone), "slow_phone" (dumps of 6-15 s that
// outlive a killed client) or "" (instant); throws ScenarioError for another name.
TimingProfile timing_profile(const std::string& name);

struct PhoneQuirks {
  std::optional<std::string> physical_size;  // absent: the scenario's display
  std::optional<std::string> override_size;
  std::string density = "440";      // `wm density` Physical density
  std::string font_scale = "null";  // `settings get system font_scale` (never set)
  std::string lock = "none";        // "none", "swipe" or "pin"
  bool locked = false;              // starts on the lock screen (with `lock` set)
  bool screen_off = false;          // starts with the screen off
  int screen_off_after_ms = 0;      // the screen goes off after this long without input; 0 never
  std::vector<std::string> missing_packages;     // monkey aborts, am start resolves nothing
  std::optional<std::vector<std::string>> imes;  // absent: the scenario's
  TimingProfile timing;
  // Screens this phone draws differently (another size, denser pages): name -> dump file.
  std::map<std::string, std::filesystem::path> screen_dumps;
  std::optional<AppVersion> app;  // absent: the app as the scenario's dumps show it
  std::string hub;                // the USB hub the phone hangs on ("" none)
};

// A dump with the ids of `app` renamed as that version names them.
std::string rename_app_ids(const std::string& xml, const AppVersion& app);

// The quirks of `serial`: its own section, else "*", else none.
const PhoneQuirks& quirks_for(const std::map<std::string, PhoneQuirks>& phones,
                              const std::string& serial);

// The system UI's lock screen at a screen size ("1080x2400"): the plain keyguard, or with
// `bouncer` the PIN pad with its "取消" button.
std::string lock_screen_dump(const std::string& size, bool bouncer);

// The bounds of the bouncer's "取消" button at that size: x1, y1, x2, y2.
std::vector<int> bouncer_cancel_rect(const std::string& size);

}  // namespace vtq::sim
