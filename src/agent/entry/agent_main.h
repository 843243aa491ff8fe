#pragma once
// The node shell's entry: start-up, run, and the process exit status.

#include <filesystem>
#include <string>
#include <vector>

#include "agent/platform/environment.h"
#include "agent/runner/runner.h"
#include "agent/shell/platform_support.h"

namespace vtq {

// What start-up reads from the machine before it touches the disk: the variables of the options,
// LOG_LEVEL and ADB_PATH/PATH, and the usual places of adb tried after PATH. The defaults are
// this process's environment and this platform's places.
struct AgentHost {
  EnvLookup env = process_env();
  std::vector<std::filesystem::path> adb_locations = default_adb_locations();
  // The runner's seams (its clock, processes and waits); the defaults are the system's. Test
  // programs of the whole node replace them to run it on shortened time.
  RunnerSeams runner_seams{};
};

// Runs the node with the process arguments (argv[0] is the program) and returns the exit
// status: 0 after a normal stop, --version or help; 1 without token or adb; 2 when the cloud
// rejected the node or the command line is malformed.
int agent_main(int argc, char** argv);

// The same with the arguments after the program name, on `host`.
int agent_main(const std::vector<std::string>& args, const AgentHost& host = {});

}  // namespace vtq
