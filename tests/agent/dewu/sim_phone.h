#pragma once
// A simulated phone for flow tests: vtq-phone-sim as ADB_PATH with a scenario built from the
// Dewu screen set, a controller on a fake clock, and readers for the simulator's command log.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "agent/adb/adb_controller.h"
#include "support/dewu_scenario.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace vtq::testing {

inline const std::filesystem::path PHONE_SIM_PATH =
    std::filesystem::path(VTQ_BINARY_DIR) / "vtq-phone-sim";

// A screen of the Dewu set as a scenario entry.
inline nlohmann::json dewu_screen(
    const std::string& dump_file,
    const std::string& activity = "com.shizhuang.duapp/.modules.home.ui.HomeActivity") {
  return {{"dump", (DEWU_SCREENS_DIR / dump_file).string()}, {"activity", activity}};
}

class SimPhone {
 public:
  explicit SimPhone(const nlohmann::json& scenario) {
    state_ = dir_.path() / "state";
    out_ = dir_.path() / "attempt_01";
    const auto scenario_file = dir_.path() / "scenario.json";
    std::ofstream(scenario_file) << scenario.dump(2);
    ::setenv("VTQ_SIM_SCENARIO", scenario_file.c_str(), 1);
    ::setenv("VTQ_SIM_STATE", state_.c_str(), 1);
    adb_ = std::make_unique<ADBController>("com.android.adbkeyboard/.AdbIME", "SIM001", true, clock,
                                           PHONE_SIM_PATH.string());
  }

  static bool available() { return std::filesystem::exists(PHONE_SIM_PATH); }

  ADBController& adb() { return *adb_; }
  const std::filesystem::path& out() const { return out_; }
  const std::filesystem::path& root() const { return dir_.path(); }

  // Every adb invocation, as the simulator logged it ("-s SIM001 shell input tap 1 2").
  std::vector<std::string> commands() const {
    std::vector<std::string> lines;
    std::ifstream in(state_ / "commands.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The commands with the dump and screenshot protocols folded into one line each
  // ("dump home_01.xml", "screenshot detail_snapshot.png"), a failed dump shown as
  // "dump failed", the "-s SIM001 shell " prefix removed.
  std::vector<std::string> actions() const {
    std::vector<std::string> result;
    int dump_tries_without_pull = 0;
    for (std::string line : commands()) {
      const std::string serial = "-s SIM001 ";
      if (line.starts_with(serial)) line.erase(0, serial.size());
      if (line.starts_with("shell ")) line.erase(0, 6);
      if (line == "rm -f /sdcard/__vtq_ui.xml" || line == "ls /sdcard/__vtq_ui.xml" ||
          line == "rm -f /sdcard/__vtq_screen.png" ||
          line == "screencap -p /sdcard/__vtq_screen.png")
        continue;
      if (line == "uiautomator dump /sdcard/__vtq_ui.xml") {
        ++dump_tries_without_pull;
        if (dump_tries_without_pull == 3) {  // three tries without a file: the dump failed
          result.push_back("dump failed");
          dump_tries_without_pull = 0;
        }
        continue;
      }
      if (line.starts_with("pull /sdcard/__vtq_ui.xml ")) {
        dump_tries_without_pull = 0;
        result.push_back("dump " + std::filesystem::path(line.substr(26)).filename().string());
        continue;
      }
      if (line.starts_with("pull /sdcard/__vtq_screen.png ")) {
        result.push_back("screenshot " +
                         std::filesystem::path(line.substr(30)).filename().string());
        continue;
      }
      result.push_back(line);
    }
    return result;
  }

  // Names of the files in the attempt directory, sorted.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    if (!std::filesystem::exists(out_)) return names;
    for (const auto& entry : std::filesystem::directory_iterator(out_))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  FakeClock clock;

 private:
  TempDir dir_;
  std::filesystem::path state_;
  std::filesystem::path out_;
  std::unique_ptr<ADBController> adb_;
};

// The progress lines of captured standard output: those of the flows ("[<label>] …") and of
// the popup rounds, without the controller's command echo.
inline std::vector<std::string> progress_lines(const std::string& stdout_text,
                                               const std::string& label = "SIM001") {
  std::vector<std::string> lines;
  std::istringstream in(stdout_text);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("[" + label + "] ") || line.starts_with("[popup] ")) lines.push_back(line);
  return lines;
}

}  // namespace vtq::testing
