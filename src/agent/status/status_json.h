#pragma once
// The status page's JSON document, built from a runner snapshot.

#include <map>
#include <string>
#include <string_view>

#include "agent/runner/observable_state.h"
#include "agent/runner/run_index.h"

namespace vtq {

// The operator's one-line hint for a phone the listing shows in `adb_state` ("unauthorized",
// "offline", "no permissions", "recovery", ...), a general one for any other state; empty for
// a usable phone ("online") or a row without a state.
std::string device_hint(std::string_view adb_state);

// The snapshot's map (RunnerSnapshot::to_json, keys in their documented order), each phone row
// followed by adb_state, hint, elapsed_seconds (null unless busy), its service and its
// last_screen (from `screens`, by serial; null without one), then version, uptime_seconds and
// outcomes_pending.
Json status_json(const RunnerSnapshot& snapshot, std::string_view version, double uptime_seconds,
                 const std::map<std::string, LastScreen>& screens = {});

// status_json as compact UTF-8 text; invalid UTF-8 in operator texts is replaced, never thrown.
std::string status_json_text(const RunnerSnapshot& snapshot, std::string_view version,
                             double uptime_seconds,
                             const std::map<std::string, LastScreen>& screens = {});

}  // namespace vtq
