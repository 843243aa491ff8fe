// vtq-phone-sim: the adb command-line front end of the simulated phone.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "phone.h"
#include "scenario.h"
#include "state_dir.h"

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Writes pulled bytes where adb would: into LOCAL, or into LOCAL/<name> when it is a directory.
void store_pull(vtq::sim::Reply& reply, const std::string& remote, const std::string& local) {
  std::filesystem::path target(local);
  if (std::filesystem::is_directory(target)) target /= std::filesystem::path(remote).filename();
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out << *reply.pulled;
  if (!out) {
    reply.exit_code = 1;
    reply.out =
        "adb: error: cannot create file/directory '" + local + "': No such file or directory\n";
  }
}

int run(const std::vector<std::string>& args) {
  std::optional<std::string> serial;
  size_t i = 0;
  while (i < args.size() && args[i].size() > 1 && args[i][0] == '-') {
    if (args[i] != "-s" || i + 1 >= args.size()) {
      std::cerr << "adb: option " << args[i] << " is not simulated\n";
      return 1;
    }
    serial = args[i + 1];
    i += 2;
  }
  const std::vector<std::string> words(args.begin() + static_cast<long>(i), args.end());

  const std::string scenario_path = env("VTQ_SIM_SCENARIO");
  const std::string state_path = env("VTQ_SIM_STATE");
  if (scenario_path.empty() || state_path.empty()) {
    std::cerr << "vtq-phone-sim: set VTQ_SIM_SCENARIO and VTQ_SIM_STATE\n";
    return 1;
  }
  const vtq::sim::Scenario scenario = vtq::sim::load_scenario(scenario_path);
  if (scenario.latency_ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(scenario.latency_ms));

  vtq::sim::StateDir dir(state_path);
  dir.log_command(args);
  vtq::sim::PhoneState state = dir.load().value_or(vtq::sim::initial_state(scenario));
  vtq::sim::Phone phone(scenario, state);
  vtq::sim::Reply reply = phone.command(serial, words);
  dir.log_shell(phone.last_shell_commands());
  if (reply.pulled) store_pull(reply, words[1], words[2]);
  dir.save(state);
  if (reply.hang) {  // a wedged command: hold nothing, wait to be killed
    dir.unlock();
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
