#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "adb_server.h"
#include "phone.h"
#include "playback.h"
#include "scenario.h"
#include "shell_words.h"

namespace vtq::sim {

// The simulator's state directory: one subdirectory per phone, each with its own lock, so
// invocations for different phones run side by side while those for the same phone see each
// other's changes whole; the logs of all phones beside them.
class StateDir : public PhoneStore {
 public:
  StateDir(std::filesystem::path dir, const Scenario& scenario);

  // Loads the phone's state under an exclusive lock on that phone, runs `use`, saves, unlocks.
  void with_phone(const std::string& serial, const std::function<void(PhoneState&)>& use) override;
  // The same for a hub, kept in hubs/NAME/.
  void with_hub(const std::string& name, const std::function<void(HubState&)>& use) override;
  // The node's pause since its last command to the phone, handed to this invocation's phone
  // (PhoneState::node_paused_ms).
  void set_node_paused_ms(std::int64_t ms) { node_paused_ms_ = ms; }
  // Appends the invocation's line to commands.log.
  void log_command(const std::vector<std::string>& args) const;
  // Appends one JSON line per phone-shell command to shell.log.
  void log_shell(const std::string& serial, const std::vector<ShellCommand>& commands) const;

 private:
  std::filesystem::path dir_;
  const Scenario& scenario_;
  std::optional<std::int64_t> node_paused_ms_;
};

// A recorded attempt's playback kept in the state directory `dir` between invocations: appends
// the invocation's line to commands.log, runs `use` on the playback's state (playback.json, the
// next recorded command) under an exclusive lock, saves it, and appends the notes `use` added to
// playback.log, one per line.
void with_playback(const std::filesystem::path& dir, const std::vector<std::string>& args,
                   const std::function<void(PlaybackState&)>& use);

}  // namespace vtq::sim
