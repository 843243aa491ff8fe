/*
 * Decides when a hub drops and returns. Every entry point first settles what time alone has
 * caused, then applies its own count of commands or listings. Each change of side restarts the
 * timer and the count that the new side uses.
 */
#include "hubs.h"

namespace vtq::sim {
namespace {

// Drops and returns that are due by time.
void settle(const Hub& hub, HubState& s) {
  if (!s.used) {
    s.used = true;
    s.since_ms = s.now_ms;
  }
  if (!s.away && hub.drop_after_ms && s.drops < hub.times &&
      s.now_ms - s.since_ms >= *hub.drop_after_ms) {
    s.away = true;
    s.since_ms = s.now_ms;
    s.listings = 0;
    ++s.drops;
  }
  if (s.away && hub.back_after_ms && s.now_ms - s.since_ms >= *hub.back_after_ms) {
    s.away = false;
    s.since_ms = s.now_ms;
    s.commands = 0;
  }
}

}  // namespace

bool hub_passes_command(const Hub& hub, HubState& s) {
  settle(hub, s);
  if (s.away) return false;
  // With a limit of 2, two commands pass and the third drops the hub. Once all drops are spent,
  // the count stops too.
  if (hub.drop_after_commands && s.drops < hub.times && ++s.commands > *hub.drop_after_commands) {
    s.away = true;
    s.since_ms = s.now_ms;
    s.listings = 0;
    ++s.drops;
    return false;
  }
  return true;
}

bool hub_listed(const Hub& hub, HubState& s) {
  settle(hub, s);
  if (!s.away) return true;
  // With a limit of 2, two listings omit the hub and the third shows it again.
  if (hub.back_after_listings && s.listings >= *hub.back_after_listings) {
    s.away = false;
    s.since_ms = s.now_ms;
    s.commands = 0;
    return true;
  }
  ++s.listings;
  return false;
}

bool hub_away(const Hub& hub, HubState& s) {
  settle(hub, s);
  return s.away;
}

std::string device_not_found(const std::string& serial) {
  return "error: device '" + serial + "' not found\n";
}

}  // namespace vtq::sim
