#pragma once
// The node under simulation: the real runner, in parallel or default mode, on in-process
// simulated phones, a data directory in a temporary folder and virtual time, against an
// in-process cloud that keeps a reference model of every task it handed out. One 64-bit seed
// draws the faults (the fault plan) and every other random choice; the plan can be written to a
// file and replayed without the seed. After the run the judges check the invariants; a run that
// breaks one says which, and prints the line that replays it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vtq::nodesim {

// The shape of a run.
struct Profile {
  std::string name;
  int phones = 1;
  int tasks = 20;
  bool parallel = false;
};

// The profiles by name: "single" (one phone, the default mode), "fleet" (three phones in
// parallel, as the soak runs them). Nothing for an unknown name.
std::optional<Profile> profile_named(const std::string& name);

// One fault class as drawn for a run: switched on with probability 1/2, then given a rate.
struct FaultClass {
  std::string name;
  double rate = 0;  // 0: off
};

// Every fault of one run. The cloud's faults stop once the last task is handed out, so that
// everything due can end (liveness); the phones' are scripted per command and end by
// themselves.
struct FaultPlan {
  std::uint64_t seed = 0;
  std::vector<FaultClass> cloud;  // by name: post_5xx, post_unanswered, poll_429, poll_garbage,
                                  // heartbeat_5xx; and slow_listing (adb's listing)
  nlohmann::ordered_json phone_faults = nlohmann::ordered_json::array();  // scenario faults
  std::int64_t wall_start_ms = 0;  // the fake clock's starting wall time

  double rate(const std::string& name) const;
  nlohmann::ordered_json to_json() const;
  static FaultPlan from_json(const nlohmann::ordered_json& j);
};

// Draws the plan of `seed` for `profile`.
FaultPlan draw_faults(std::uint64_t seed, const Profile& profile);

// What one run found.
struct Report {
  int tasks_handed = 0;
  int results = 0;
  int failures = 0;
  double node_days = 0;                 // virtual time the node ran
  std::vector<std::string> violations;  // empty: every invariant held
  std::string replay;                   // the command line that runs it again
};

// Runs the node once under `plan`, its data directory under `work` (created, left as it is).
Report run(const Profile& profile, const FaultPlan& plan, const std::filesystem::path& work);

// "vtq-node-sim --seed 0x… --profile NAME".
std::string replay_line(std::uint64_t seed, const Profile& profile);

}  // namespace vtq::nodesim
