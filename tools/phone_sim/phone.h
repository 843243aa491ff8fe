#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "scenario.h"
#include "shell_words.h"

namespace vtq::sim {

// Everything the phone remembers between two commands.
struct PhoneState {
  std::string screen;
  std::string ime;                           // the selected input method
  std::map<std::string, std::string> texts;  // screen name -> text of its input field
  bool select_all = false;                   // the focused field's text is selected
  std::vector<int> fault_seen;               // per fault: matching commands so far
  std::map<std::string, std::string> lost;   // serial -> "gone" or "offline" after a fault
  std::map<std::string, std::string> files;  // absolute phone path -> content
};

// The state a fresh phone of this scenario starts in.
PhoneState initial_state(const Scenario& scenario);

// What one command answers, as adb would pass it back.
struct Reply {
  int exit_code = 0;
  std::string out;
  std::string err;
  bool hang = false;                  // the command never returns
  std::optional<std::string> pulled;  // pull: the bytes to store at the local path
};

// The simulated phone: screens, transitions, files and the focused field, driven by adb-level
// commands (the words after the global options). Pure over the scenario and the state; the host
// side (environment, locking, persistence, local files) belongs to the front end.
class Phone {
 public:
  Phone(const Scenario& scenario, PhoneState& state);

  // Runs one adb command: {"devices", "-l"}, {"shell", WORD...}, {"pull", REMOTE, LOCAL},
  // {"version"}; `serial` is the -s value when given.
  Reply command(const std::optional<std::string>& serial, const std::vector<std::string>& words);

  // The phone-shell commands the last shell line was split into, for the shell log.
  const std::vector<ShellCommand>& last_shell_commands() const { return pieces_; }

  // The dump the phone writes for its current screen (typed text substituted).
  std::string current_dump() const;

 private:
  std::string devices(bool long_form) const;
  std::optional<Reply> select_device(const std::optional<std::string>& serial,
                                     std::string& chosen) const;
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
  void go(const std::string& screen);
  bool follow(const std::string& on, const std::function<bool(const Transition&)>& fits);
  void type(const std::string& text);
  void delete_key();

  const Scenario& scenario_;
  PhoneState& state_;
  std::string serial_;
  std::vector<ShellCommand> pieces_;
};

}  // namespace vtq::sim
