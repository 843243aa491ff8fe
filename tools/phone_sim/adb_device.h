#pragma once
// The device front end: each phone of the scenario listens on its own 127.0.0.1 port and speaks
// the adb transport as a device does, so a real adb server attaches it with
// `adb connect 127.0.0.1:PORT`. Commands reach the same phone model as the command line.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "scenario.h"
#include "state_dir.h"

namespace vtq::sim {

// Serves the scenario's phones until the process is stopped. Single-threaded: one poll loop
// over the listeners and the server connections; a hanging command only leaves its stream open,
// and a command's profile time (divided by the scenario's pace) only holds back its own answer.
class AdbDevices {
 public:
  // Listens for every phone of `scenario` on 127.0.0.1, the first on `first_port` and the next
  // ones on the ports after it (0: each on a free port). The phones are kept in memory; `logs`
  // gets their command and shell logs. Throws std::runtime_error when a port cannot be bound.
  AdbDevices(const Scenario& scenario, StateDir& logs, uint16_t first_port);
  ~AdbDevices();
  AdbDevices(const AdbDevices&) = delete;
  AdbDevices& operator=(const AdbDevices&) = delete;

  // The port of each phone, in the scenario's order.
  std::vector<uint16_t> ports() const;

  // Called with the time from receiving each shell request to sending its exit status.
  void on_shell_served(std::function<void(std::chrono::nanoseconds)> report);

  // Serves until a poll error; returns only then (by throwing std::runtime_error).
  void run();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vtq::sim
