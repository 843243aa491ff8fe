#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "scenario.h"
#include "shell_words.h"

namespace vtq::sim {

// Everything one phone remembers between two commands.
struct PhoneState {
  std::string screen;
  std::string ime;                           // the selected input method
  std::map<std::string, std::string> texts;  // screen name -> text of its input field
  bool select_all = false;                   // the focused field's text is selected
  std::vector<int> fault_seen;               // per fault: matching commands so far
  std::string lost;                          // "gone" or "offline" after a fault, else ""
  std::map<std::string, std::string> files;  // absolute phone path -> content

  // Power, lock and time (quirks.h); set from the phone's quirks on its first command.
  bool power_ready = false;
  bool screen_off = false;
  bool locked = false;
  bool bouncer = false;     // the PIN pad is up
  std::int64_t now_ms = 0;  // the front end's clock, set before each command
  // Time without input, counted only between commands: from the end of one (its phone time
  // included) to the start of the next. Time the host spends starting and running the
  // simulator for a command is not the phone's idle time, so a slow host cannot turn a screen
  // off between two inputs of one step.
  std::int64_t idle_ms = 0;
  std::int64_t last_end_ms = 0;  // when the last command ended on the phone
  // The node's own account, when it gives one, of the time it paused since its last command to
  // this phone: the idle time before this command is at most that. A node on shortened time
  // gives it, so that its own work, which is not sped up, never counts as the phone's idle time.
  // Set by the front end for one command; never saved.
  std::optional<std::int64_t> node_paused_ms;
  int dumps_taken = 0;  // counts dumps through a slow phone's cycle
  struct LateWrite {
    std::string path;
    std::string content;
    std::int64_t due_ms = 0;
  };
  std::vector<LateWrite> late_writes;  // dumps still running on the phone
};

// The state a fresh phone of this scenario starts in.
PhoneState initial_state(const Scenario& scenario);

// A phone file a pull hands to the host.
struct PulledFile {
  std::string remote;  // the phone path asked for
  std::string local;   // the host path given, a file or a directory
  std::string bytes;
};

// What one command answers, as adb would pass it back.
struct Reply {
  int exit_code = 0;
  std::string out;
  std::string err;
  bool hang = false;                         // the command never returns
  std::optional<PulledFile> pulled;          // pull: the file the front end stores on the host
  std::string serial;                        // the phone that ran the command; "" for adb's own
  std::vector<ShellCommand> shell_commands;  // shell: the commands the line was split into
  int took_ms = 0;  // how long the command ran on the phone (its timing profile)
};

// One simulated phone: screens, transitions, files and the focused field, driven by the adb
// commands addressed to it. Pure over the scenario and the state; the host side (environment,
// locking, persistence, local files) belongs to the front end.
class Phone {
 public:
  Phone(const Scenario& scenario, const DeviceEntry& device, PhoneState& state);

  // The adb state word the phone is listed with ("device", "offline", ...); "" once it is gone.
  std::string status() const;

  // Runs `shell WORD...` or `pull REMOTE LOCAL` (the words after the global options).
  Reply command(const std::vector<std::string>& words);

  // Counts a `devices` command against the phone's faults; true when one makes it hang.
  bool see_devices(const std::vector<std::string>& words);

  // The dump the phone writes for its current screen (typed text substituted).
  std::string current_dump() const;

  // The phone file at an absolute path (written canonically: "//" and "." parts dropped);
  // absent when there is none. No fault is counted.
  std::optional<std::string> file(const std::string& path) const;
  // Stores a file pushed to the phone; false for a path that cannot name a file.
  bool put_file(const std::string& path, std::string bytes);

 private:
  std::optional<Reply> unreachable() const;
  const Fault* take_fault(const std::vector<std::string>& words);
  Reply shell(const std::vector<std::string>& words, const Fault* fault);
  Reply run_one(const std::vector<std::string>& argv, const Fault* fault);
  Reply pull(const std::string& remote, const std::string& local, const Fault* fault);
  Reply uiautomator(const std::vector<std::string>& argv, const Fault* fault);
  Reply input(const std::vector<std::string>& argv);
  Reply am(const std::vector<std::string>& argv);
  Reply ime(const std::vector<std::string>& argv);
  Reply monkey(const std::vector<std::string>& argv);
  Reply dumpsys() const;
  // The health readings (phone_health.cpp); absent when `argv` is none of them.
  std::optional<Reply> health_reading(const std::vector<std::string>& argv) const;
  void go(const std::string& screen);
  bool follow(const std::string& on, const std::function<bool(const Transition&)>& fits);
  void type(const std::string& text);
  void delete_key();

  // The phone's quirks and what they do (phone_quirks.cpp).
  const PhoneQuirks& quirks() const;
  std::string screen_size() const;  // the size it lays out at
  // Power state brought up to `now_ms`: first-use set-up, late dump files, the idle screen-off.
  void settle();
  // How long `words` runs on this phone.
  int command_ms(const std::vector<std::string>& words);
  // Answers for the commands only the quirks know: wm, settings, dumpsys power, pkill.
  std::optional<Reply> quirk_command(const std::vector<std::string>& argv);
  // Input on a phone that is off or locked; true when the input was used up there.
  bool power_input(const std::vector<std::string>& argv);
  // The dump while the screen is off or locked, absent otherwise.
  std::optional<std::string> power_dump() const;
  // Launches and deeplinks are blocked on a locked phone and fail for a missing app.
  bool launch_blocked(const std::string& package) const;
  bool app_missing(const std::string& package) const;

  const Scenario& scenario_;
  const DeviceEntry& device_;
  PhoneState& state_;
  std::vector<ShellCommand> pieces_;
  int took_ms_ = 0;  // of the command running now
};

}  // namespace vtq::sim
