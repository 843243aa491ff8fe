// vtq-node-sim: the node under simulation, one seed or one fault plan a run.
//   vtq-node-sim --seed 0x… [--profile NAME] [--work DIR]      one run of a seed
//   vtq-node-sim --faults FILE [--profile NAME] [--work DIR]   one run of a written fault plan
//   vtq-node-sim --minutes N [--profile NAME] [--work DIR]     random seeds for N minutes
// Each run prints its replay line and what it found; a run that breaks an invariant writes its
// fault plan to faults-<seed>.json in the current folder. Exit status 1 when any run did.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "sim/node_sim.h"

namespace fs = std::filesystem;
using namespace vtq::nodesim;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: vtq-node-sim (--seed N | --faults FILE | --minutes N) [--profile "
               "single|fleet] [--work DIR]\n");
  return 2;
}

bool run_one(const Profile& profile, const FaultPlan& plan, const fs::path& work) {
  fs::remove_all(work);
  const Report report = run(profile, plan, work);
  std::printf("%s  # %d tasks (%d results, %d failures), %.2f node-days, %zu violations\n",
              report.replay.c_str(), report.tasks_handed, report.results, report.failures,
              report.node_days, report.violations.size());
  for (const auto& violation : report.violations)
    std::printf("  violation: %s\n", violation.c_str());
  if (!report.violations.empty()) {
    char name[64];
    std::snprintf(name, sizeof name, "faults-%016llx.json",
                  static_cast<unsigned long long>(plan.seed));
    std::ofstream(name) << plan.to_json().dump(2) << "\n";
    std::printf("  replay the plan: vtq-node-sim --faults %s --profile %s\n", name,
                profile.name.c_str());
  } else {
    fs::remove_all(work);
  }
  std::fflush(stdout);
  return report.violations.empty();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string profile_name = "fleet";
  std::optional<std::uint64_t> seed;
  std::string faults;
  double minutes = 0;
  fs::path work = fs::temp_directory_path() / ("vtq-node-sim-" + std::to_string(::getpid()));
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (i + 1 >= args.size()) return usage();
    const std::string& value = args[++i];
    if (a == "--seed") {
      seed = std::strtoull(value.c_str(), nullptr, 0);
    } else if (a == "--faults") {
      faults = value;
    } else if (a == "--minutes") {
      minutes = std::strtod(value.c_str(), nullptr);
    } else if (a == "--profile") {
      profile_name = value;
    } else if (a == "--work") {
      work = value;
    } else {
      return usage();
    }
  }
  const auto profile = profile_named(profile_name);
  if (!profile) return usage();
  try {
    if (!faults.empty()) {
      std::ifstream in(faults);
      return run_one(*profile, FaultPlan::from_json(nlohmann::ordered_json::parse(in)), work) ? 0
                                                                                              : 1;
    }
    if (seed) return run_one(*profile, draw_faults(*seed, *profile), work) ? 0 : 1;
    if (minutes <= 0) return usage();
    std::random_device device;
    std::mt19937_64 seeds((std::uint64_t{device()} << 32) | device());
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double, std::ratio<60>>(minutes));
    bool all_held = true;
    while (std::chrono::steady_clock::now() < until) {
      const std::uint64_t next = seeds();
      all_held = run_one(*profile, draw_faults(next, *profile), work) && all_held;
    }
    return all_held ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vtq-node-sim: %s\n", e.what());
    return 2;
  }
}
