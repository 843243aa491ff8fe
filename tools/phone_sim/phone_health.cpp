// The phone's reading commands: what a set-up check asks of a phone (version, packages, input
// methods, display, lock, power, battery, storage), answered as a real phone prints them from
// the scenario's `health` values. None of them changes the phone.

#include <algorithm>
#include <cstdio>

#include "phone.h"

namespace vtq::sim {
namespace {

Reply answer(std::string out, int code = 0, std::string err = {}) {
  Reply reply;
  reply.exit_code = code;
  reply.out = std::move(out);
  reply.err = std::move(err);
  return reply;
}

// Returns the text before the first slash. A component without a slash comes back whole, because
// find gives npos and substr then takes the full string.
std::string package_of(const std::string& component) {
  return component.substr(0, component.find('/'));
}

// The installed packages: the scenario's ones, then the packages of the installed IMEs.
std::vector<std::pair<std::string, std::string>> installed(const Scenario& scenario) {
  // This is a copy, so adding the IME packages below leaves the scenario as it was.
  auto packages = scenario.health.packages;
  for (const auto& ime : scenario.imes) {
    const std::string package = package_of(ime);
    // The check runs against the growing list, so two IMEs of one package add a single entry.
    const bool listed = std::any_of(packages.begin(), packages.end(),
                                    [&](const auto& p) { return p.first == package; });
    // A package the scenario lists keeps its own version; "1.0" goes just to packages known
    // through an IME.
    if (!listed) packages.emplace_back(package, "1.0");
  }
  return packages;
}

// The first entry with this name wins. An absent result is how health_reading tells that a package
// is not installed.
std::optional<std::string> version_of(const Scenario& scenario, const std::string& package) {
  for (const auto& [name, version] : installed(scenario))
    if (name == package) return version;
  return std::nullopt;
}

// Level and temperature are printed as the scenario stores them, with no unit conversion; the
// other readings are fixed text.
std::string battery(const PhoneHealth& h) {
  return "Current Battery Service state:\n"
         "  AC powered: false\n"
         "  USB powered: true\n"
         "  Wireless powered: false\n"
         "  Max charging current: 500000\n"
         "  Max charging voltage: 5000000\n"
         "  Charge counter: 3215000\n"
         "  status: 2\n"
         "  health: 2\n"
         "  present: true\n"
         "  level: " +
         std::to_string(h.battery_level) +
         "\n"
         "  scale: 100\n"
         "  voltage: 4063\n"
         "  temperature: " +
         std::to_string(h.battery_temperature) +
         "\n"
         "  technology: Li-ion\n";
}

std::string df_data(const PhoneHealth& h) {
  const long long used = h.data_size_kb - h.data_free_kb;
  // The share is rounded up: size 1000 with 333 free gives used 667 and (66700 + 999) / 1000 = 67.
  // A size of 0 reports 0 percent instead of dividing by zero.
  const long long percent =
      h.data_size_kb > 0 ? (used * 100 + h.data_size_kb - 1) / h.data_size_kb : 0;
  // The widths below are minimums, so a longer number shifts the later columns. Even 20-character
  // numbers fit in this buffer.
  char line[160];
  std::snprintf(line, sizeof line, "%-16s %10lld %10lld %10lld %3lld%% %s\n", "/dev/block/dm-8",
                h.data_size_kb, used, h.data_free_kb, percent, "/data");
  return "Filesystem        1K-blocks       Used  Available Use% Mounted on\n" + std::string(line);
}

}  // namespace

// Tries the readings one after another. An absent result means the command is none of them, which
// differs from a reading that answers with empty output.
std::optional<Reply> Phone::health_reading(const std::vector<std::string>& argv) const {
  const PhoneHealth& h = scenario_.health;
  const auto is = [&](std::initializer_list<const char*> words) {
    // The sizes must agree before the comparison, since std::equal reads as many elements of argv
    // as there are words. An extra argument therefore makes a command no match.
    if (argv.size() != words.size()) return false;
    return std::equal(words.begin(), words.end(), argv.begin());
  };
  if (is({"getprop", "ro.build.version.release"})) return answer(h.android_release + "\n");
  if (argv.size() == 3 && argv[0] == "pm" && argv[1] == "path") {
    // An unknown package gives exit 1 and no output here, while `dumpsys package` below reports it
    // in text with exit 0.
    if (!version_of(scenario_, argv[2])) return answer({}, 1);
    return answer("package:/data/app/~~Qx7H2wLr0A==/" + argv[2] + "-aB3dE9fG==/base.apk\n");
  }
  if (argv.size() == 3 && argv[0] == "dumpsys" && argv[1] == "package") {
    auto version = version_of(scenario_, argv[2]);
    const auto& app = quirks().app;
    // The quirk's app version replaces the installed one, but cannot make a package appear that is
    // not installed. An empty quirk version leaves the scenario's version in place.
    if (version && app && app->package == argv[2] && !app->version.empty()) version = app->version;
    if (!version) return answer("Unable to find package: " + argv[2] + "\n");
    return answer("Packages:\n  Package [" + argv[2] +
                  "] (9c5d1e2):\n    userId=10233\n    versionCode=538 minSdk=21 targetSdk=33\n"
                  "    versionName=" +
                  *version + "\n    flags=[ HAS_CODE ALLOW_CLEAR_USER_DATA ]\n");
  }
  if (is({"ime", "list", "-s"})) {
    std::string out;
    // Without a list of enabled IMEs, all the scenario's IMEs count as enabled. A list that is
    // present but empty prints nothing.
    for (const auto& ime : h.enabled_imes.value_or(scenario_.imes)) out += ime + "\n";
    return answer(out);
  }
  if (is({"wm", "density"})) return answer("Physical density: " + std::to_string(h.density) + "\n");
  if (is({"settings", "get", "system", "font_scale"})) return answer(h.font_scale + "\n");
  if (is({"settings", "get", "global", "stay_on_while_plugged_in"}))
    return answer(h.stay_awake + "\n");
  if (is({"locksettings", "get-disabled"})) {
    // The value "missing" stands for a phone without this tool, hence the shell's exit code 127
    // for a command not found.
    if (h.lock_disabled == "missing")
      return answer({}, 127, "/system/bin/sh: locksettings: inaccessible or not found\n");
    return answer(h.lock_disabled + "\n");
  }
  if (is({"dumpsys", "battery"})) return answer(battery(h));
  if (is({"df", "/data"})) return answer(df_data(h));
  return std::nullopt;
}

}  // namespace vtq::sim
