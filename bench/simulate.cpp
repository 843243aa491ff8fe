// The node under simulation for a fixed wall time (default 180 s, or the first argument in
// seconds): random seeds, the "fleet" profile, every run judged. Prints
//   sim_node_days       virtual node-days simulated
//   sim_tasks           tasks handed out and ended
//   sim_runs            seeded runs
//   sim_violations      invariants broken (target 0)
// and, for each run that broke one, its replay line on standard error.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <unistd.h>

#include "sim/node_sim.h"

int main(int argc, char** argv) {
  using namespace vtq::nodesim;
  const double seconds = argc > 1 ? std::strtod(argv[1], nullptr) : 180;
  const Profile profile = *profile_named("fleet");
  const auto work =
      std::filesystem::temp_directory_path() / ("vtq-bench-simulate-" + std::to_string(::getpid()));
  std::random_device device;
  std::mt19937_64 seeds((std::uint64_t{device()} << 32) | device());
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(seconds));
  double node_days = 0;
  long tasks = 0, runs = 0, violations = 0;
  while (std::chrono::steady_clock::now() < until) {
    const std::uint64_t seed = seeds();
    std::filesystem::remove_all(work);
    const Report report = run(profile, draw_faults(seed, profile), work);
    node_days += report.node_days;
    tasks += report.results + report.failures;
    ++runs;
    violations += static_cast<long>(report.violations.size());
    for (const auto& violation : report.violations)
      std::fprintf(stderr, "%s: %s\n", report.replay.c_str(), violation.c_str());
  }
  std::filesystem::remove_all(work);
  std::printf("sim_node_days %.1f\nsim_tasks %ld\nsim_runs %ld\nsim_violations %ld\n", node_days,
              tasks, runs, violations);
  return violations == 0 ? 0 : 1;
}
