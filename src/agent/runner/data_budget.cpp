#include "agent/runner/data_budget.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <system_error>
#include <utility>

#include "agent/platform/durable_file.h"
#include "agent/runner/outcome_store.h"

namespace vtq {

namespace fs = std::filesystem;

namespace {

std::chrono::system_clock::time_point wall_time(fs::file_time_type stamp) {
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      std::chrono::file_clock::to_sys(stamp));
}

RunRecord record_of(const std::string& name) {
  if (!name.starts_with(OUTCOME_FILE_PREFIX)) return RunRecord::kNone;
  if (name.ends_with(OUTCOME_PENDING_SUFFIX)) return RunRecord::kWaiting;
  if (name.ends_with(OUTCOME_POSTED_SUFFIX)) return RunRecord::kDelivered;
  if (name.ends_with(OUTCOME_REFUSED_SUFFIX)) return RunRecord::kRefused;
  return RunRecord::kNone;
}

// A waiting record outranks a final one (a run_id the cloud handed out again), and any record
// outranks none.
RunRecord stronger(RunRecord a, RunRecord b) {
  const auto rank = [](RunRecord r) {
    return r == RunRecord::kWaiting ? 3 : r == RunRecord::kNone ? 0 : 1;
  };
  return rank(b) > rank(a) ? b : a;
}

// Counts each file once however many names it has (the command journal keeps every pulled file
// under a second name): a file with several names counts at the first name met, and with
// `linked` each of its names is listed there.
class FileTally {
 public:
  explicit FileTally(std::set<FileIdentity>& seen, std::vector<LinkedFile>* linked = nullptr)
      : seen_(seen), linked_(linked) {}

  // The bytes `path` adds: `size`, or 0 for another name of a file already counted.
  std::uint64_t add(const fs::path& path, std::uint64_t size) {
    const std::optional<FileIdentity> identity = shared_file_identity(path);
    if (!identity) return size;
    if (linked_) linked_->push_back({*identity, size});
    return seen_.insert(*identity).second ? size : 0;
  }

 private:
  std::set<FileIdentity>& seen_;
  std::vector<LinkedFile>* linked_;
};

// Reads one run folder: its size, its newest change and what its outcome records say; its files
// with several names go to `linked`.
RunFolder read_folder(const fs::path& dir, std::string name, std::vector<LinkedFile>& linked) {
  RunFolder folder;
  folder.name = std::move(name);
  std::set<FileIdentity> seen;
  FileTally tally(seen, &linked);
  std::error_code ec;
  folder.changed = wall_time(fs::last_write_time(dir, ec));
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    std::error_code inner;
    const auto stamp = it->last_write_time(inner);
    if (!inner) folder.changed = std::max(folder.changed, wall_time(stamp));
    if (!it->is_regular_file(inner)) continue;
    const std::uintmax_t size = it->file_size(inner);
    if (inner) continue;
    const std::uint64_t counted = tally.add(it->path(), size);
    folder.bytes += counted;
    if (it.depth() == 0) {
      const RunRecord record = record_of(it->path().filename().string());
      if (it->path().filename().string().starts_with(OUTCOME_FILE_PREFIX))
        folder.record_bytes += counted;
      folder.record = stronger(folder.record, record);
    }
  }
  return folder;
}

// Everything under `dir`, for the folders of the data directory that are not run folders.
std::uint64_t tree_bytes(const fs::path& dir, std::set<FileIdentity>& seen) {
  FileTally tally(seen);
  std::uint64_t bytes = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    std::error_code inner;
    if (!it->is_regular_file(inner)) continue;
    const std::uintmax_t size = it->file_size(inner);
    if (!inner) bytes += tally.add(it->path(), size);
  }
  return bytes;
}

// Removes everything in a waiting run's folder but its outcome records.
void strip_folder(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(OUTCOME_FILE_PREFIX)) continue;
    std::error_code inner;
    fs::remove_all(it->path(), inner);
  }
}

// A real write in `runs`: a full or read-only file system lets a folder be listed but not
// written. The probe gets a new name each time and takes it only while it is free, so that a
// run folder (a run_id may be any folder name) is never taken for it nor stands in its way.
void write_probe(const fs::path& runs) {
  std::random_device entropy;
  for (int attempt = 1;; ++attempt) {
    char name[40];
    std::snprintf(name, sizeof name, "%s%08x%08x", DATA_PROBE_PREFIX, entropy(), entropy());
    const fs::path probe = runs / name;
    try {
      create_new_file(probe, "ok");
    } catch (const fs::filesystem_error& e) {
      if (e.code() == std::errc::file_exists && attempt < 4) continue;
      throw;
    }
    fs::remove(probe);
    return;
  }
}

}  // namespace

std::string size_text(std::uint64_t bytes) {
  static constexpr const char* UNITS[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  std::size_t unit = 0;
  double value = static_cast<double>(bytes);
  while (value >= 1024 && unit + 1 < std::size(UNITS)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  if (unit == 0 || value >= 100 || value == std::floor(value)) {
    std::snprintf(text, sizeof text, "%.0f %s", std::floor(value), UNITS[unit]);
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", std::floor(value * 10) / 10, UNITS[unit]);
  }
  return text;
}

PrunePlan plan_prune(std::vector<RunFolder> runs, std::uint64_t used, std::uint64_t budget,
                     std::uint64_t available, std::uint64_t floor,
                     std::chrono::system_clock::time_point now) {
  const std::uint64_t over_budget = budget != 0 && used > budget ? used - budget : 0;
  const std::uint64_t under_floor = floor != 0 && available < floor ? floor - available : 0;
  // A byte removed counts against both limits at once.
  const std::uint64_t need = std::max(over_budget, under_floor);
  PrunePlan plan;
  if (need == 0) return plan;
  std::sort(runs.begin(), runs.end(), [](const RunFolder& a, const RunFolder& b) {
    return a.changed != b.changed ? a.changed < b.changed : a.name < b.name;
  });
  for (const RunFolder& run : runs) {
    if (plan.freed >= need) break;
    if (run.running) continue;
    const bool settled = run.record == RunRecord::kDelivered || run.record == RunRecord::kRefused;
    const bool orphan = run.record == RunRecord::kNone && now - run.changed >= DATA_ORPHAN_AGE;
    if (!settled && !orphan) continue;
    plan.remove.push_back(run.name);
    plan.freed += run.bytes;
  }
  // Only when nothing else is left: the evidence of runs still waiting for the cloud.
  for (const RunFolder& run : runs) {
    if (plan.freed >= need) break;
    if (run.running || run.record != RunRecord::kWaiting || run.bytes <= run.record_bytes) continue;
    plan.strip.push_back(run.name);
    plan.freed += run.bytes - run.record_bytes;
  }
  plan.short_by = plan.freed >= need ? 0 : need - plan.freed;
  return plan;
}

DataBudget::RunningMark::RunningMark(DataBudget& budget, std::string run_id)
    : budget_(budget), run_id_(std::move(run_id)) {
  std::lock_guard lock(budget_.mutex_);
  budget_.running_.insert(run_id_);
  budget_.ever_ran_ = true;
}

DataBudget::RunningMark::~RunningMark() {
  std::lock_guard lock(budget_.mutex_);
  budget_.running_.erase(run_id_);
}

DataBudget::DataBudget(fs::path data_root, DataLimits limits, Clock& clock, SpaceFunction space)
    : data_root_(std::move(data_root)),
      limits_(limits),
      clock_(clock),
      space_(space ? std::move(space) : SpaceFunction(disk_space)) {}

std::optional<std::string> DataBudget::blocked() const {
  std::lock_guard lock(mutex_);
  return blocked_;
}

void DataBudget::retry_later(const std::string& reason) {
  ++failures_;
  const double seconds =
      std::min(DATA_RETRY_MAX.count(),
               DATA_RETRY_FIRST.count() * std::ldexp(1.0, std::min(failures_ - 1, 30)));
  next_check_ = clock_.now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   Clock::Seconds(seconds));
  blocked_ = reason;
}

DataCheck DataBudget::check() {
  // Under the lock throughout, so that no run starts while folders made for the check are
  // taken away again.
  std::lock_guard lock(mutex_);
  if (next_check_ && clock_.now() < *next_check_) return {blocked_, false};
  std::optional<std::string> reason;
  const fs::path runs = data_root_ / "runs";
  // Folders the check makes are removed again until a run has used them: a data directory
  // named by the operator is made only for a run.
  std::vector<fs::path> made;
  std::uint64_t floor = 0;
  std::uint64_t available = 0;
  try {
    std::error_code ec;
    for (fs::path p = runs; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
      made.push_back(p);
      if (p == p.parent_path()) break;
    }
    fs::create_directories(runs);
    write_probe(runs);
  } catch (const fs::filesystem_error& e) {
    reason = "数据目录不可写：" + e.code().message();
  } catch (const std::exception& e) {
    reason = std::string("数据目录不可写：") + e.what();
  }
  if (!reason) {
    try {
      const DiskSpace space = space_(data_root_);
      floor = floor_for(limits_, space.capacity);
      available = space.available;
    } catch (const std::exception& e) {
      reason = std::string("无法读取磁盘空间：") + e.what();
    }
  }
  if (!ever_ran_) {
    std::error_code ec;
    for (const fs::path& p : made) fs::remove(p, ec);  // deepest first, and only when empty
  }
  if (!reason && floor != 0 && available < floor) {
    reason = "磁盘空间不足：剩余 " + size_text(available) + "，至少要留 " + size_text(floor);
    next_pass_.reset();  // the next pass frees what it can
  }
  if (!reason && over_budget_) reason = "数据目录超出上限，且没有可以删除的运行目录";
  const bool changed = reason != blocked_;
  if (reason) {
    retry_later(*reason);
  } else {
    failures_ = 0;
    next_check_.reset();
    blocked_.reset();
  }
  return {reason, changed};
}

std::optional<PruneReport> DataBudget::pass_if_due() {
  {
    std::lock_guard lock(mutex_);
    if (next_pass_ && clock_.now() < *next_pass_) return std::nullopt;
  }
  return pass();
}

std::vector<RunFolder> DataBudget::survey(std::uint64_t& used) {
  std::vector<RunFolder> runs;
  std::map<std::string, Cached> kept;
  std::set<FileIdentity> seen;  // files with several names, counted once over all folders
  std::error_code ec;
  for (fs::directory_iterator it(data_root_ / "runs", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code inner;
    if (!it->is_directory(inner)) continue;
    const std::string name = it->path().filename().string();
    const fs::file_time_type stamp = it->last_write_time(inner);
    if (inner) continue;
    // A final run's folder changes only when a new outcome record lands in it, which moves
    // its own time stamp; anything else is read afresh.
    auto cached = cache_.find(name);
    if (cached == cache_.end() || cached->second.stamp != stamp) {
      std::vector<LinkedFile> linked;
      RunFolder read = read_folder(it->path(), name, linked);
      cached =
          cache_.insert_or_assign(name, Cached{stamp, std::move(read), std::move(linked)}).first;
    }
    RunFolder folder = cached->second.folder;
    // A file that an earlier folder also names is counted there only.
    std::set<FileIdentity> own;
    for (const LinkedFile& file : cached->second.linked) {
      if (own.insert(file.identity).second && !seen.insert(file.identity).second)
        folder.bytes -= std::min(folder.bytes, file.bytes);
    }
    const bool final =
        folder.record == RunRecord::kDelivered || folder.record == RunRecord::kRefused;
    if (final) kept.insert(*cached);
    used += folder.bytes;
    runs.push_back(std::move(folder));
  }
  cache_ = std::move(kept);
  used += tree_bytes(data_root_ / OUTCOME_SPARE_DIR, seen);
  return runs;
}

PruneReport DataBudget::pass() {
  std::lock_guard passing(pass_mutex_);
  PruneReport report;
  std::vector<RunFolder> runs = survey(report.used);
  {
    std::lock_guard lock(mutex_);
    for (RunFolder& run : runs) run.running = running_.count(run.name) != 0;
  }
  DiskSpace space;
  try {
    space = space_(data_root_);
    report.space_read = true;
  } catch (const std::exception&) {
    // Without the file system's figures only an explicit budget can be kept.
  }
  report.budget = budget_for(limits_, space.capacity);
  report.floor = space.capacity != 0 ? floor_for(limits_, space.capacity) : 0;
  report.available = space.available;
  const PrunePlan plan = plan_prune(runs, report.used, report.budget, report.available,
                                    report.floor, clock_.wall_now());
  report.acted = !plan.remove.empty() || !plan.strip.empty() || plan.short_by != 0;

  const auto started = clock_.now();  // the removals are what is bounded
  std::map<std::string, const RunFolder*> by_name;
  for (const RunFolder& run : runs) by_name[run.name] = &run;
  bool finished = true;
  std::vector<std::pair<std::string, bool>> pruned;  // told to the hook after the removals
  const auto carry_out = [&](const std::vector<std::string>& names, bool whole) {
    for (const std::string& name : names) {
      if (clock_.now() - started >= DATA_PASS_TIME_LIMIT) {
        finished = false;
        return;
      }
      const RunFolder& run = *by_name.at(name);
      const fs::path dir = data_root_ / "runs" / name;
      // Held while removing, so that a task given this run_id again waits for the removal.
      std::lock_guard lock(mutex_);
      if (running_.count(name) != 0) continue;
      // Read again under the lock: a task of this run_id that ended since the survey may have
      // written attempts and a waiting record, which the plan knows nothing of.
      std::vector<LinkedFile> unused;
      const RunFolder now = read_folder(dir, name, unused);
      if (now.record != run.record || now.changed != run.changed) continue;
      std::error_code ec;
      if (whole) {
        fs::remove_all(dir, ec);
        if (ec) continue;
        ++report.removed;
        report.freed += run.bytes;
        cache_.erase(name);
      } else {
        strip_folder(dir);
        ++report.stripped;
        report.freed += run.bytes - run.record_bytes;
      }
      pruned.emplace_back(name, whole);
    }
  };
  carry_out(plan.remove, true);
  if (finished) carry_out(plan.strip, false);
  report.used -= std::min(report.used, report.freed);
  report.available += report.freed;
  report.short_by = finished ? plan.short_by : 0;
  if (on_pruned_)
    for (const auto& [name, whole] : pruned) on_pruned_(name, whole);

  std::lock_guard lock(mutex_);
  over_budget_ =
      finished && report.budget != 0 && report.used > report.budget && plan.short_by != 0;
  if (finished) {
    next_pass_ = clock_.now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    DATA_PASS_INTERVAL);
  } else {
    next_pass_.reset();
  }
  return report;
}

}  // namespace vtq
