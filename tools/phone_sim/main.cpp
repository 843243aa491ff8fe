// vtq-phone-sim: the simulated phones behind the adb command line, or (`device`) as adb
// devices on 127.0.0.1 for a real adb server.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <thread>

#include "adb_device.h"
#include "adb_server.h"
#include "host_side.h"
#include "playback.h"
#include "scenario.h"
#include "state_dir.h"

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// `device [--port P] [--port-file F] [--timings F]`: serves the phones until stopped. The port
// file gets one port per line, in the order of the phones, once all of them listen.
int serve_devices(const std::vector<std::string>& args, const vtq::sim::Scenario& scenario,
                  vtq::sim::StateDir& dir) {
  int first_port = 0;
  std::string port_file, timings_file;
  for (size_t i = 1; i < args.size(); ++i) {
    const bool has_value = i + 1 < args.size();
    if (args[i] == "--port" && has_value) {
      first_port = std::stoi(args[++i]);
    } else if (args[i] == "--port-file" && has_value) {
      port_file = args[++i];
    } else if (args[i] == "--timings" && has_value) {
      timings_file = args[++i];
    } else {
      std::cerr << "vtq-phone-sim: device [--port P] [--port-file F] [--timings F]\n";
      return 2;
    }
  }
  if (first_port < 0 || first_port > 65535) {
    std::cerr << "vtq-phone-sim: bad port " << first_port << "\n";
    return 2;
  }
  vtq::sim::AdbDevices devices(scenario, dir, static_cast<uint16_t>(first_port));
  std::ofstream timings;
  if (!timings_file.empty()) {
    timings.open(timings_file, std::ios::app);
    devices.on_shell_served([&](std::chrono::nanoseconds spent) {
      timings << "shell_ns " << spent.count() << std::endl;
    });
  }
  std::string ports;
  for (const auto port : devices.ports()) ports += std::to_string(port) + "\n";
  if (port_file.empty()) {
    std::cout << ports << std::flush;
  } else {
    const std::string partial = port_file + ".partial";
    std::ofstream(partial) << ports;
    std::filesystem::rename(partial, port_file);
  }
  devices.run();
  return 1;
}

// A recorded attempt as the scenario: each invocation is answered from its journal, in order.
int play_back(const std::vector<std::string>& args, const std::string& attempt,
              const std::string& state) {
  if (!args.empty() && args[0] == "device") {
    std::cerr << "vtq-phone-sim: a recorded attempt plays back on the command line only\n";
    return 2;
  }
  const vtq::sim::Recording recording = vtq::sim::load_recording(attempt);
  vtq::sim::Reply reply;
  vtq::sim::with_playback(state, args, [&](vtq::sim::PlaybackState& playback) {
    reply = vtq::sim::play(recording, playback, args);
  });
  vtq::sim::store_pull(reply);
  if (reply.hang) {  // recorded as timed out: wait to be killed, as the phone made adb wait
    for (;;) ::pause();
  }
  std::cout << reply.out << std::flush;
  std::cerr << reply.err << std::flush;
  return reply.exit_code;
}

// `--node-paused-ms MS` before the adb words: the node's pause since its last command to the
// phone (a node on shortened time gives it; see PhoneState::node_paused_ms). Taken off `args`.
std::optional<std::int64_t> take_node_pause(std::vector<std::string>& args) {
  if (args.size() < 2 || args[0] != "--node-paused-ms") return std::nullopt;
  const std::int64_t ms = std::stoll(args[1]);
  args.erase(args.begin(), args.begin() + 2);
  return ms;
}

int run(std::vector<std::string> args) {
  const std::optional<std::int64_t> node_paused_ms = take_node_pause(args);
  const std::string scenario_path = env("VTQ_SIM_SCENARIO");
  const std::string state_path = env("VTQ_SIM_STATE");
  if (scenario_path.empty() || state_path.empty()) {
    std::cerr << "vtq-phone-sim: set VTQ_SIM_SCENARIO and VTQ_SIM_STATE\n";
    return 1;
  }
  if (vtq::sim::is_recording(scenario_path)) return play_back(args, scenario_path, state_path);
  vtq::sim::Scenario scenario = vtq::sim::load_scenario(scenario_path);
  vtq::sim::use_serials(scenario, vtq::sim::split_serials(env("VTQ_SIM_SERIALS")));
  const bool device_mode = !args.empty() && args[0] == "device";
  if (scenario.latency_ms > 0 && !device_mode)
    std::this_thread::sleep_for(std::chrono::milliseconds(scenario.latency_ms));

  vtq::sim::StateDir dir(state_path, scenario);
  if (node_paused_ms) dir.set_node_paused_ms(*node_paused_ms);
  if (!args.empty() && args[0] == "device") return serve_devices(args, scenario, dir);
  dir.log_command(args);
  vtq::sim::Reply reply = vtq::sim::AdbServer(scenario, dir).command(args);
  dir.log_shell(reply.serial, reply.shell_commands);
  vtq::sim::store_pull(reply);
  if (reply.hang) {  // a wedged command: the phone is already saved and unlocked; wait to be killed
    for (;;) ::pause();
  }
  // The phone's own time for the command (its timing profile), outside the phone's lock.
  if (reply.took_ms > 0)
    std::this_thread::sleep_for(vtq::sim::paced_duration(reply.took_ms, scenario.pace));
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
