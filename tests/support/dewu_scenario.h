#pragma once
// The bundled Dewu screen set as a phone simulator scenario, ready for a test to change.

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace vtq::testing {

inline const std::filesystem::path DEWU_SCREENS_DIR =
    std::filesystem::path(VTQ_TEST_DATA_DIR) / "dewu";

// The Dewu demo scenario with every dump and screenshot path made absolute, ready to be changed by
// a test.
inline nlohmann::json dewu_scenario() {
  std::ifstream in(DEWU_SCREENS_DIR / "scenario.json");
  nlohmann::json scenario = nlohmann::json::parse(in);
  for (auto& [name, screen] : scenario["screens"].items()) {
    screen["dump"] = (DEWU_SCREENS_DIR / screen["dump"].get<std::string>()).string();
    if (screen.contains("screenshot"))
      screen["screenshot"] = (DEWU_SCREENS_DIR / screen["screenshot"].get<std::string>()).string();
  }
  return scenario;
}

}  // namespace vtq::testing
