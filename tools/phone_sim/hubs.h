#pragma once
// USB hubs that drop: a hub's phones leave adb's list together and commands for them fail as
// for a phone that is gone, until the hub comes back. The front ends keep each hub's state in
// their PhoneStore; these rules decide from it.

#include <cstdint>
#include <string>

#include "scenario.h"

namespace vtq::sim {

// Everything one hub remembers between two commands.
struct HubState {
  std::int64_t now_ms = 0;    // the front end's clock, set before each use
  bool used = false;          // seen by a command or a listing
  std::int64_t since_ms = 0;  // when it was first used, came back or dropped
  bool away = false;
  int commands = 0;  // commands for its phones since it was first used or came back
  int listings = 0;  // listings since it dropped
  int drops = 0;
};

// A command for one of the hub's phones: counts it, and answers false when the hub is away
// (the command that uses up `drop_after_commands` is the first to fail).
bool hub_passes_command(const Hub& hub, HubState& state);

// A `devices` listing: counts it, and answers whether the hub's phones are in it.
bool hub_listed(const Hub& hub, HubState& state);

// Whether the hub is away now, as time alone decides; counts nothing.
bool hub_away(const Hub& hub, HubState& state);

// adb's answer to a command for a phone that is not there.
std::string device_not_found(const std::string& serial);

}  // namespace vtq::sim
