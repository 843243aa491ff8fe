// The node under simulation in the test command: first every fault plan of the corpus (the
// failures found so far, each kept as its plan), then a fixed list of seeds and two seeds of the
// commit, each run to its end. The time-budgeted batches belong to bench/simulate and to
// vtq-node-sim --minutes.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "sim/node_sim.h"
#include "support/temp_dir.h"

namespace vtq::nodesim {
namespace {

namespace fs = std::filesystem;

void expect_held(const Report& report) {
  std::string found;
  for (const auto& violation : report.violations) found += "\n  " + violation;
  EXPECT_TRUE(report.violations.empty()) << report.replay << found;
  EXPECT_GT(report.tasks_handed, 0) << report.replay;
}

TEST(NodeSim, EveryPlanOfTheCorpusHoldsEveryInvariant) {
  const fs::path corpus = fs::path(VTQ_SOURCE_DIR) / "tests" / "sim" / "corpus";
  int plans = 0;
  for (const auto& entry : fs::directory_iterator(corpus)) {
    if (entry.path().extension() != ".json") continue;
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream in(entry.path());
    const auto j = nlohmann::ordered_json::parse(in);
    const auto profile = profile_named(j.value("profile", "fleet"));
    ASSERT_TRUE(profile);
    const testing::TempDir work;
    expect_held(run(*profile, FaultPlan::from_json(j.at("plan")), work.path()));
    ++plans;
  }
  EXPECT_GT(plans, 0) << "the corpus in " << corpus << " is empty";
}

struct Seeded {
  const char* profile;
  std::uint64_t seed;
};

void PrintTo(const Seeded& seeded, std::ostream* out) {
  *out << replay_line(seeded.seed, *profile_named(seeded.profile));
}

class NodeSimSeeds : public ::testing::TestWithParam<Seeded> {};

TEST_P(NodeSimSeeds, EveryInvariantHolds) {
  const auto profile = profile_named(GetParam().profile);
  ASSERT_TRUE(profile);
  const testing::TempDir work;
  expect_held(run(*profile, draw_faults(GetParam().seed, *profile), work.path()));
}

// The same seeds on every machine, and two that change with every commit.
INSTANTIATE_TEST_SUITE_P(Seeds, NodeSimSeeds,
                         ::testing::Values(Seeded{"single", 1}, Seeded{"fleet", 2},
                                           Seeded{"fleet", 3}, Seeded{"single", VTQ_COMMIT_SEED},
                                           Seeded{"fleet",
                                                  VTQ_COMMIT_SEED ^ 0xa5a5a5a5a5a5a5a5ULL}),
                         [](const ::testing::TestParamInfo<Seeded>& info) {
                           return std::string(info.param.profile) + "_" +
                                  std::to_string(info.index);
                         });

}  // namespace
}  // namespace vtq::nodesim
