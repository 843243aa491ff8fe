/*
 * Writes, removes and finds the lease that marks a run as under way. At start-up,
 * report_interrupted_runs passes each lease found to the outcome store unless a record already
 * covers it, then removes it. The lease must outlast the storing of the outcome, or a crash
 * between the two steps would lose the run. What a lease tells comes mostly from its folder: file
 * times and attempt folders, with only the phone read from its JSON.
 */
#include "agent/runner/run_lease.h"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "agent/cloud/cloud_link.h"
#include "agent/platform/durable_file.h"
#include "agent/runner/outcome_store.h"

namespace vtq {

namespace fs = std::filesystem;

namespace {

// The lease in `dir`, of a run of `run_id` whose outcome records live in `records`.
InterruptedRun read_lease(const fs::path& dir, const std::string& run_id, const fs::path& records) {
  InterruptedRun run;
  run.dir = dir;
  run.run_id = run_id;
  const fs::path lease = dir / RUN_LEASE_FILE;
  try {
    std::ifstream in(lease, std::ios::binary);
    const Json j = Json::parse(in);
    if (const auto it = j.find("serial"); it != j.end() && it->is_string())
      run.serial = it->get<std::string>();
  } catch (const std::exception&) {
    // A lease cut short by the crash still tells that a run was under way.
  }
  std::error_code ec;
  // The lease file's modification time stands for the start of the run; started_at_ms is not read
  // back.
  const auto leased = fs::last_write_time(lease, ec);
  auto newest = leased;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    // A separate error code, so that one unreadable entry is passed over instead of ending the
    // walk.
    std::error_code inner;
    const std::string name = it->path().filename().string();
    if (it.depth() == 0 && it->is_directory(inner) && name.starts_with("attempt_")) ++run.attempts;
    // An "again-" folder holds its own attempts and perhaps its own lease, so its contents must
    // not count towards this run.
    if (it.depth() == 0 && name.starts_with("again-")) it.disable_recursion_pending();
    const auto stamp = it->last_write_time(inner);
    if (!inner) newest = std::max(newest, stamp);
  }
  // A lease written at 12:00:00 and a newest change at 12:03:20 give 200 seconds.
  run.duration_seconds = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::seconds>(newest - leased).count());
  for (fs::directory_iterator it(records, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(OUTCOME_FILE_PREFIX)) continue;
    std::error_code inner;
    const auto stamp = it->last_write_time(inner);
    // Records older than the lease belong to an earlier run of the same run_id; an equal time
    // counts as stored.
    if (!inner && stamp >= leased) run.outcome_stored = true;
  }
  return run;
}

}  // namespace

std::optional<std::string> write_run_lease(const fs::path& run_dir, const std::string& run_id,
                                           const std::string& serial,
                                           std::chrono::system_clock::time_point started) {
  Json lease = Json::object();
  lease["run_id"] = run_id;
  lease["serial"] = serial;
  lease["started_at_ms"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(started.time_since_epoch()).count();
  return write_file_durably(run_dir / RUN_LEASE_FILE, lease.dump() + "\n");
}

void end_run_lease(const fs::path& run_dir) {
  std::error_code ec;
  // A failed removal is ignored: the next start finds the newer record and only removes the lease.
  fs::remove(run_dir / RUN_LEASE_FILE, ec);
}

std::vector<InterruptedRun> find_interrupted_runs(const fs::path& data_root) {
  std::vector<InterruptedRun> found;
  std::error_code ec;
  for (fs::directory_iterator runs(data_root / "runs", ec), end; !ec && runs != end;
       runs.increment(ec)) {
    std::error_code inner;
    if (!runs->is_directory(inner)) continue;
    const fs::path folder = runs->path();
    const std::string run_id = folder.filename().string();
    if (fs::exists(folder / RUN_LEASE_FILE, inner))
      found.push_back(read_lease(folder, run_id, folder));
    for (fs::directory_iterator again(folder, inner), stop; !inner && again != stop;
         again.increment(inner)) {
      std::error_code is;
      if (!again->path().filename().string().starts_with("again-") || !again->is_directory(is))
        continue;
      // The records are looked for in the run's own folder, not in the "again-" one.
      if (fs::exists(again->path() / RUN_LEASE_FILE, is))
        found.push_back(read_lease(again->path(), run_id, folder));
    }
  }
  // Directory order is unspecified. Sorted by path, a run folder precedes its "again-" folders,
  // and "again-10" precedes "again-2".
  std::sort(found.begin(), found.end(),
            [](const InterruptedRun& a, const InterruptedRun& b) { return a.dir < b.dir; });
  return found;
}

std::string interrupted_run_error(int attempts) {
  return "采集失败（重试 " + std::to_string(attempts) + " 次）：" + RUN_INTERRUPTED_CAUSE;
}

}  // namespace vtq
