#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "phone.h"
#include "shell_words.h"

namespace vtq::sim {

// The simulator's state directory, held under an exclusive lock from construction until
// unlock() or destruction, so concurrent invocations see each other's changes whole.
class StateDir {
 public:
  explicit StateDir(std::filesystem::path dir);
  ~StateDir();
  StateDir(const StateDir&) = delete;
  StateDir& operator=(const StateDir&) = delete;

  // The saved phone state, or absent before the first command.
  std::optional<PhoneState> load() const;
  void save(const PhoneState& state) const;
  // Appends one line to commands.log: the arguments joined by single spaces.
  void log_command(const std::vector<std::string>& args) const;
  // Appends one JSON line per phone-shell command to shell.log.
  void log_shell(const std::vector<ShellCommand>& commands) const;
  void unlock();

 private:
  std::filesystem::path dir_;
  int lock_fd_ = -1;
};

}  // namespace vtq::sim
