#pragma once
// The mark a run leaves in its folder from the moment its task is taken until its outcome is
// stored. A node killed in between (a crash, a power cut, SIGKILL) finds the mark at its next
// start and reports the run as failed, once, like any other outcome: without it such a task
// would be lost without a word.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vtq {

inline constexpr const char* RUN_LEASE_FILE = "lease.json";
// The failure a run that the node was killed in is reported with, after "采集失败（重试 n 次）：".
inline constexpr const char* RUN_INTERRUPTED_CAUSE = "节点在采集中途退出，重启后补报";

// Writes the lease of `run_id` on `serial` into `run_dir` (the folder its attempts go to) and
// flushes it. Throws std::filesystem::filesystem_error when it cannot be written; answers a
// warning when only the folder's flush failed.
std::optional<std::string> write_run_lease(const std::filesystem::path& run_dir,
                                           const std::string& run_id, const std::string& serial,
                                           std::chrono::system_clock::time_point started);
// Removes the lease from `run_dir`, once the run's outcome is stored; nothing when there is none.
void end_run_lease(const std::filesystem::path& run_dir);

// A run the node was killed in, as its folder shows it.
struct InterruptedRun {
  std::filesystem::path dir;  // the folder holding the lease
  std::string run_id;
  std::string serial;
  int attempts = 0;                   // attempt folders found
  std::int64_t duration_seconds = 0;  // from the lease to the folder's newest change
  // An outcome record was written after the lease: the outcome is stored, and only the lease
  // was left behind; nothing is to be reported.
  bool outcome_stored = false;
};

// The leases left under `data_root`/runs: in run folders and in their "again-N" folders. A lease
// that cannot be read names its folder's run_id and no phone.
std::vector<InterruptedRun> find_interrupted_runs(const std::filesystem::path& data_root);

// "采集失败（重试 n 次）：节点在采集中途退出，重启后补报".
std::string interrupted_run_error(int attempts);

}  // namespace vtq
