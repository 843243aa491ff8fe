#include "agent/runner/run_lease.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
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
  const auto leased = fs::last_write_time(lease, ec);
  auto newest = leased;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    std::error_code inner;
    const std::string name = it->path().filename().string();
    if (it.depth() == 0 && it->is_directory(inner) && name.starts_with("attempt_")) ++run.attempts;
    if (it.depth() == 0 && name.starts_with("again-")) it.disable_recursion_pending();
    const auto stamp = it->last_write_time(inner);
    if (!inner) newest = std::max(newest, stamp);
  }
  run.duration_seconds = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::seconds>(newest - leased).count());
  for (fs::directory_iterator it(records, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(OUTCOME_FILE_PREFIX)) continue;
    std::error_code inner;
    const auto stamp = it->last_write_time(inner);
    if (!inner && stamp >= leased) run.outcome_stored = true;
  }
  return run;
}

// The list entry of the lease in `run_dir`: named after the folder's path within the data
// directory (FNV-1a, 64 bits), so that ending the lease finds it again.
fs::path list_entry(const fs::path& data_root, const fs::path& run_dir) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const unsigned char c : run_dir.lexically_relative(data_root).generic_string()) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char name[24];
  std::snprintf(name, sizeof name, "%016llx.txt", static_cast<unsigned long long>(hash));
  return data_root / RUN_LEASE_LIST_DIR / name;
}

}  // namespace

std::optional<std::string> write_run_lease(const fs::path& data_root, const fs::path& run_dir,
                                           const std::string& run_id, const std::string& serial,
                                           std::chrono::system_clock::time_point started) {
  Json lease = Json::object();
  lease["run_id"] = run_id;
  lease["serial"] = serial;
  lease["started_at_ms"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(started.time_since_epoch()).count();
  std::optional<std::string> warning = write_file_durably(run_dir / RUN_LEASE_FILE, lease.dump() + "\n");
  const fs::path list = data_root / RUN_LEASE_LIST_DIR;
  if (auto made = create_directories_durably(list); made && !warning) warning = std::move(made);
  auto listed = write_file_durably(list_entry(data_root, run_dir),
                                   run_dir.lexically_relative(data_root).generic_string());
  return warning ? warning : listed;
}

void end_run_lease(const fs::path& data_root, const fs::path& run_dir) {
  std::error_code ec;
  fs::remove(run_dir / RUN_LEASE_FILE, ec);
  fs::remove(list_entry(data_root, run_dir), ec);
}

std::vector<InterruptedRun> find_interrupted_runs(const fs::path& data_root) {
  std::vector<InterruptedRun> found;
  std::error_code ec;
  for (fs::directory_iterator entries(data_root / RUN_LEASE_LIST_DIR, ec), end;
       !ec && entries != end; entries.increment(ec)) {
    std::ifstream in(entries->path(), std::ios::binary);
    std::string relative;
    std::getline(in, relative);
    const fs::path dir = data_root / fs::path(relative);
    // runs/<run_id> or runs/<run_id>/again-N; the outcome records live in runs/<run_id>.
    const fs::path inside = fs::path(relative).lexically_relative("runs");
    const auto first = inside.begin();
    if (relative.empty() || inside.empty() || first == inside.end() || *first == "..") {
      fs::remove(entries->path(), ec);
      ec.clear();
      continue;
    }
    const fs::path records = data_root / "runs" / *first;
    std::error_code is;
    if (fs::exists(dir / RUN_LEASE_FILE, is)) {
      found.push_back(read_lease(dir, first->string(), records));
    } else {
      fs::remove(entries->path(), is);  // the run ended between its lease's two removals
    }
  }
  std::sort(found.begin(), found.end(),
            [](const InterruptedRun& a, const InterruptedRun& b) { return a.dir < b.dir; });
  return found;
}

std::string interrupted_run_error(int attempts) {
  return "采集失败（重试 " + std::to_string(attempts) + " 次）：" + RUN_INTERRUPTED_CAUSE;
}

}  // namespace vtq
