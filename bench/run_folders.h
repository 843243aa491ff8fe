#pragma once
// The benchmarks' data directory of many delivered runs, as a node that has worked for months
// keeps them (bench/prune measures pruning and start-up over it, bench/status the runs list).

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/runner/outcome_store.h"

namespace vtq::bench {

// What one delivered run leaves: an attempt of a few dumps and a screenshot (small here: the
// pass reads sizes, not contents), and its outcome record.
inline constexpr int RUN_FOLDER_DUMPS = 4;
inline constexpr std::size_t RUN_FOLDER_DUMP_BYTES = 2048;

// `runs` delivered run folders "run-NNNNN" under `data`/runs, the oldest first, a minute apart.
inline void write_delivered_runs(const std::filesystem::path& data, int runs) {
  namespace fs = std::filesystem;
  const std::string dump(RUN_FOLDER_DUMP_BYTES, 'x');
  const auto oldest = fs::file_time_type::clock::now() - std::chrono::hours(24 * 30);
  for (int k = 0; k < runs; ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "run-%05d", k);
    const fs::path dir = data / "runs" / name;
    fs::create_directories(dir / "attempt_01");
    for (int d = 0; d < RUN_FOLDER_DUMPS; ++d)
      std::ofstream(dir / "attempt_01" / ("dump_" + std::to_string(d) + ".xml")) << dump;
    std::ofstream(dir / "attempt_01" / "detail.png") << dump;
    std::ofstream(dir /
                  (std::string(OUTCOME_FILE_PREFIX) + std::to_string(k) + OUTCOME_POSTED_SUFFIX))
        << R"({"id":"x","run_id":")" << name << R"(","kind":"result","payload":{},"message":""})";
    const auto stamp = oldest + std::chrono::minutes(k);
    fs::last_write_time(dir / "attempt_01", stamp);
    fs::last_write_time(dir, stamp);
  }
}

}  // namespace vtq::bench
