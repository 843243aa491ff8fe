#pragma once
// The data directory's budget: run folders are removed, oldest first, once what they take
// crosses the budget or the file system's free space falls under its floor, and tasks are taken
// only while their run folders can be written. Delivered and refused runs go first; a run whose
// outcome still waits keeps its outcome record; a running task's folder is never touched.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/platform/clock.h"
#include "agent/platform/disk_space.h"
#include "agent/platform/file_identity.h"
#include "agent/shell/data_limits.h"

namespace vtq {

// A run folder without any outcome record belongs to a node killed mid-task once it is this old.
inline constexpr std::chrono::hours DATA_ORPHAN_AGE{24};
// Usage is measured this often when nothing asks for a pass sooner.
inline constexpr Clock::Seconds DATA_PASS_INTERVAL{60.0};
// One pass stops removing after this long; the next pass, due at once, goes on.
inline constexpr Clock::Seconds DATA_PASS_TIME_LIMIT{5.0};
// A failed write check is tried again after this, doubling up to DATA_RETRY_MAX.
inline constexpr Clock::Seconds DATA_RETRY_FIRST{10.0};
inline constexpr Clock::Seconds DATA_RETRY_MAX{600.0};
// The write check's file in runs/ is named this and 16 random hexadecimal digits.
inline constexpr const char* DATA_PROBE_PREFIX = ".write-check-";

// What a run folder's outcome records say about it.
enum class RunRecord { kNone, kDelivered, kRefused, kWaiting };

// A run folder as the pruning sees it.
struct RunFolder {
  std::string name;  // the run_id
  RunRecord record = RunRecord::kNone;
  std::uint64_t bytes = 0;                          // everything in it
  std::uint64_t record_bytes = 0;                   // its outcome records, kept while one waits
  std::chrono::system_clock::time_point changed{};  // its newest change
  bool running = false;
};

// A file with more than one name (hard links) met in a run folder, and what it takes.
struct LinkedFile {
  FileIdentity identity;
  std::uint64_t bytes = 0;
};

// What one pass removes.
struct PrunePlan {
  std::vector<std::string> remove;  // whole folders, oldest first
  std::vector<std::string> strip;   // waiting runs that lose all but their outcome records
  std::uint64_t freed = 0;          // bytes the plan frees
  std::uint64_t short_by = 0;       // bytes still over a limit once it is carried out
};

// Which folders to remove so that `used` bytes fall to `budget` and `available` bytes rise to
// `floor` (a limit of 0 is no limit): delivered or refused runs and runs without a record older
// than DATA_ORPHAN_AGE at `now`, oldest first; then, while still short, the attempt folders of
// waiting runs, oldest first. Running runs are never chosen.
PrunePlan plan_prune(std::vector<RunFolder> runs, std::uint64_t used, std::uint64_t budget,
                     std::uint64_t available, std::uint64_t floor,
                     std::chrono::system_clock::time_point now);

// What a pass found and did.
struct PruneReport {
  std::uint64_t used = 0;       // bytes of run folders and stored outcomes after the pass
  std::uint64_t budget = 0;     // 0: no budget
  std::uint64_t available = 0;  // free on the file system once the pass's removals are done
  std::uint64_t floor = 0;      // 0: no floor
  bool space_read = false;      // the file system told its figures; else available is 0
  std::size_t removed = 0;      // whole run folders
  std::size_t stripped = 0;
  std::uint64_t freed = 0;
  std::uint64_t short_by = 0;
  bool acted = false;  // a limit was crossed, so the pass had to remove
};

// The answer of the write check.
struct DataCheck {
  std::optional<std::string> blocked;  // why no task may be taken now; absent: go ahead
  bool changed = false;                // it differs from the previous answer
};

// "1.5 GiB", "300 MiB", "12 KiB", "10 B".
std::string size_text(std::uint64_t bytes);

// The budget of one data directory. Every method may be called from any thread; passes are
// meant for one thread that runs no task.
class DataBudget {
 public:
  using SpaceFunction = std::function<DiskSpace(const std::filesystem::path&)>;

  // Run folders are `data_root`/runs/<run_id>; `space` asks the file system (disk_space when
  // empty).
  DataBudget(std::filesystem::path data_root, DataLimits limits, Clock& clock,
             SpaceFunction space = {});

  // Keeps `run_id`'s folder out of every pass while the returned mark lives.
  class RunningMark {
   public:
    RunningMark(DataBudget& budget, std::string run_id);
    ~RunningMark();
    RunningMark(const RunningMark&) = delete;
    RunningMark& operator=(const RunningMark&) = delete;

   private:
    DataBudget& budget_;
    std::string run_id_;
  };
  RunningMark mark_running(const std::string& run_id) { return {*this, run_id}; }

  // Whether a task may be taken: the run folder area can be written and the file system keeps
  // its floor, and the last pass brought usage within the budget. A failed check is remembered
  // and answered again until its back-off ends; a crossed floor makes the next pass due.
  DataCheck check();
  // The reason tasks are held back, as last checked; absent while they are not.
  std::optional<std::string> blocked() const;

  // One pass when one is due (every DATA_PASS_INTERVAL, sooner when a check or an unfinished
  // pass asks for it); at most DATA_PASS_TIME_LIMIT of removals.
  std::optional<PruneReport> pass_if_due();
  // One pass now.
  PruneReport pass();

  // Called once for each run folder a pass removed (`whole`) or stripped to its outcome
  // records, on the pass's thread, holding none of the budget's locks but the pass's own. Set
  // before the first pass.
  using PruneHook = std::function<void(const std::string& run_id, bool whole)>;
  void on_pruned(PruneHook hook) { on_pruned_ = std::move(hook); }

 private:
  struct Cached {
    std::filesystem::file_time_type stamp;  // the folder's own modification time when read
    RunFolder folder;                       // each file counted once within the folder
    std::vector<LinkedFile> linked;         // one entry per name of a file with several
  };
  // The run folders, read afresh unless a final one (delivered or refused) is unchanged.
  std::vector<RunFolder> survey(std::uint64_t& used);
  void retry_later(const std::string& reason);

  const std::filesystem::path data_root_;
  const DataLimits limits_;
  Clock& clock_;
  SpaceFunction space_;
  PruneHook on_pruned_;  // set before the first pass, then only read

  std::mutex pass_mutex_;                // one pass at a time; taken before mutex_, never inside it
  std::map<std::string, Cached> cache_;  // final run folders by name; under pass_mutex_

  mutable std::mutex mutex_;  // guards everything below
  std::set<std::string> running_;
  bool ever_ran_ = false;  // a run has been marked, so its folders are there to stay
  std::optional<std::chrono::steady_clock::time_point> next_pass_;  // absent: due now
  bool over_budget_ = false;  // the last pass could not bring usage within the budget
  std::optional<std::string> blocked_;
  std::optional<std::chrono::steady_clock::time_point> next_check_;
  int failures_ = 0;
};

}  // namespace vtq
