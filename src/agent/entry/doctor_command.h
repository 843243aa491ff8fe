#pragma once
// `vtq-agent doctor [--json] [node options]`: the set-up checks instead of the node.

#include <string>
#include <vector>

namespace vtq {

// Runs the doctor with the words after `doctor` and returns its exit status: 0 when nothing
// failed, 1 when a check failed, 2 for a malformed command line.
int doctor_command(const std::vector<std::string>& args);

}  // namespace vtq
