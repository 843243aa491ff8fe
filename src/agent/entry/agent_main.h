#pragma once
// The node shell's entry: start-up, run, and the process exit status.

#include <string>
#include <vector>

namespace vtq {

// Runs the node with the process arguments (argv[0] is the program) and returns the exit
// status: 0 after a normal stop, --version or help; 1 without token or adb; 2 when the cloud
// rejected the node or the command line is malformed.
int agent_main(int argc, char** argv);

// The same with the arguments after the program name.
int agent_main(const std::vector<std::string>& args);

}  // namespace vtq
