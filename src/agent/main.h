#pragma once

namespace vtq {

// The node shell's entry: start-up, run, and the process exit status.
int agent_main(int argc, char** argv);

}  // namespace vtq
