// vtq-phone-sim: the adb command-line front end of the simulated phones.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "adb_server.h"
#include "host_side.h"
#include "scenario.h"
#include "state_dir.h"

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

int run(const std::vector<std::string>& args) {
  const std::string scenario_path = env("VTQ_SIM_SCENARIO");
  const std::string state_path = env("VTQ_SIM_STATE");
  if (scenario_path.empty() || state_path.empty()) {
    std::cerr << "vtq-phone-sim: set VTQ_SIM_SCENARIO and VTQ_SIM_STATE\n";
    return 1;
  }
  vtq::sim::Scenario scenario = vtq::sim::load_scenario(scenario_path);
  vtq::sim::use_serials(scenario, vtq::sim::split_serials(env("VTQ_SIM_SERIALS")));
  if (scenario.latency_ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(scenario.latency_ms));

  vtq::sim::StateDir dir(state_path, scenario);
  dir.log_command(args);
  vtq::sim::Reply reply = vtq::sim::AdbServer(scenario, dir).command(args);
  dir.log_shell(reply.serial, reply.shell_commands);
  vtq::sim::store_pull(reply);
  if (reply.hang) {  // a wedged command: the phone is already saved and unlocked; wait to be killed
    for (;;) ::pause();
  }
  std::cout << reply.out << std::flush;
  std::cerr << reply.err << std::flush;
  return reply.exit_code;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::cerr << "vtq-phone-sim: " << e.what() << "\n";
    return 1;
  }
}
