// The node on shortened time: `vtq-agent-paced PACE [node arguments...]` runs the node as
// `vtq-agent` would, with its pauses, idle waits and adb deadlines PACE times shorter and its
// clock PACE times faster. End-to-end tests run whole tasks this way against a phone simulator
// of the same pace; the node's own work is not sped up.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/entry/agent_main.h"
#include "support/paced_time.h"

int main(int argc, char** argv) {
  const double pace = argc > 1 ? std::atof(argv[1]) : 0.0;
  if (pace < 1.0) {
    std::fprintf(stderr, "usage: vtq-agent-paced PACE [node arguments...]  (PACE >= 1)\n");
    return 2;
  }
  vtq::testing::PacedClock clock(pace);
  // The node's adb is the phone simulator when its state directory is set.
  const char* sim_state = std::getenv("VTQ_SIM_STATE");
  vtq::testing::PacedProcessRunner processes(pace, sim_state != nullptr && *sim_state != '\0');
  vtq::AgentHost host;
  host.runner_seams.clock = &clock;
  host.runner_seams.processes = &processes;
  const auto paced_wait = [pace](vtq::StopEvent& stop, vtq::Clock::Seconds timeout) {
    vtq::testing::PauseLedger::add(timeout);
    return stop.wait(timeout / pace);
  };
  host.runner_seams.idle_wait = paced_wait;
  host.runner_seams.posting_wait = paced_wait;
  return vtq::agent_main(std::vector<std::string>(argv + 2, argv + std::max(argc, 2)), host);
}
