#pragma once

#include <functional>
#include <string>
#include <vector>

#include "hubs.h"
#include "phone.h"
#include "scenario.h"

namespace vtq::sim {

// Where the phones' states are kept between commands; each front end keeps them its own way.
class PhoneStore {
 public:
  virtual ~PhoneStore() = default;
  // Runs `use` on the state of the phone with that serial (a fresh phone the first time) while
  // no other command uses that phone; what `use` changed is kept.
  virtual void with_phone(const std::string& serial,
                          const std::function<void(PhoneState&)>& use) = 0;
  // Runs `use` on the state of the hub of that name (a fresh hub the first time) while no
  // other command uses it.
  virtual void with_hub(const std::string& name, const std::function<void(HubState&)>& use) = 0;
};

// Counts a command for the phone against its hub: false when the hub is away (adb no longer
// sees the phone). A phone on no hub is always reached.
bool hub_reaches(const Scenario& scenario, PhoneStore& store, const std::string& serial);
// Whether the phone's hub is away now, as time alone decides; counts nothing.
bool hub_unplugged(const Scenario& scenario, PhoneStore& store, const std::string& serial);

// The adb server's side of a set of simulated phones, one per serial of the scenario: answers
// `devices` and `version` itself and runs `shell` and `pull` on the phone they are for. Holds no
// state of its own; safe to use from several threads when the store is.
class AdbServer {
 public:
  AdbServer(const Scenario& scenario, PhoneStore& phones);

  // Runs one adb command line given without the program name: [-s SERIAL] WORD...
  Reply command(const std::vector<std::string>& args);

 private:
  Reply devices(const std::vector<std::string>& words);
  Reply on_phone(const std::optional<std::string>& serial, const std::vector<std::string>& words);

  const Scenario& scenario_;
  PhoneStore& phones_;
};

}  // namespace vtq::sim
