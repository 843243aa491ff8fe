#pragma once
// The index of the runs this node keeps: one summary per run (its phone, times, outcome,
// attempts, delivery and latest screenshot), kept up to date as runs start and end, as their
// outcomes are delivered or refused and as pruning removes them, and rebuilt from the data
// directory after a start. Every page and file of a run is found through it: a run it does not
// hold, or a file its run's folder does not list, does not exist for its readers.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/cloud/cloud_link.h"

namespace vtq {

// A summary of each finished run, written into its folder so that a restart finds it again.
inline constexpr const char* RUN_SUMMARY_FILE = "run.json";
// Runs one page of the list holds at most.
inline constexpr std::size_t RUN_PAGE_MAX = 200;

// Where a run's outcome is on its way to the cloud.
enum class RunDelivery { kNone, kWaiting, kDelivered, kRefused };

// "delivered", "waiting", "refused", or "" for none.
std::string_view run_delivery_name(RunDelivery delivery);

// What the index holds of one run.
struct RunSummary {
  std::string run_id;
  std::string serial;           // the phone that ran it; empty when unknown
  std::string title;            // the task's title, when it had one
  std::int64_t started_ms = 0;  // wall clock, milliseconds since the Unix epoch
  std::optional<std::int64_t> ended_ms;
  bool running = false;
  std::optional<bool> result;         // true: a snapshot, false: a failure, absent: no outcome
  std::optional<std::int64_t> price;  // the result's lowest_price in fen
  std::string error;                  // the failure text
  int attempts = 0;                   // attempt folders
  RunDelivery delivery = RunDelivery::kNone;
  bool has_folder = true;  // false: its outcome is kept in outcomes/, it has no run folder
  bool stripped = false;   // pruning removed its attempt folders, its outcome record stays
  std::string screenshot;  // "attempt_NN/<name>.png" of its latest attempt with one, or empty
  std::int64_t screenshot_ms = 0;  // when that screenshot was written
};

// One page of the runs, newest first.
struct RunPage {
  std::vector<RunSummary> runs;
  std::optional<std::string> next;  // the cursor of the next, older page; absent at the end
  std::size_t total = 0;            // runs in the index
  bool complete = false;            // the index has been rebuilt since the node started
};

// The latest screenshot taken on one phone.
struct LastScreen {
  std::string run_id;
  std::string file;  // "attempt_NN/<name>.png" in that run's folder
  std::int64_t taken_ms = 0;
};

// One regular file of an attempt folder.
struct AttemptFile {
  std::string name;
  std::uint64_t bytes = 0;
  std::int64_t changed_ms = 0;
};

// An attempt folder as it is on the disk now.
struct AttemptListing {
  std::string name;                        // "attempt_NN"
  std::vector<AttemptFile> files;          // its own files, by name
  std::vector<AttemptFile> journal_files;  // the files of its "journal/" folder, by name
  std::optional<Json> main_price;          // its MAIN_PRICE_FILE_NAME, when readable
};

// True for an attempt folder's name: "attempt_" and at least two digits.
bool is_attempt_name(std::string_view name);

// The index. Every method may be called from any thread; its lock is taken last, after any
// lock of the runner's, and no call holds it while reading or writing a file.
class RunIndex {
 public:
  // Runs are under `data_root`/runs and, for run_ids that cannot name a folder, their outcome
  // records in `data_root`/outcomes.
  explicit RunIndex(std::filesystem::path data_root);

  // A task has begun on `serial` at `at`: the run is listed as running (replacing an earlier
  // run of the same run_id).
  void run_started(const std::string& run_id, const std::string& serial, const std::string& title,
                   std::chrono::system_clock::time_point at);
  // The task has ended at `at` with a snapshot (`snapshot`) or the failure `error`: its folder
  // is read for its attempts and latest screenshot, and its summary written into it.
  void run_ended(const std::string& run_id, const std::optional<Json>& snapshot,
                 const std::string& error, std::chrono::system_clock::time_point at);
  // The run's outcome is stored in `record` (absent: in memory only) and waits for the cloud.
  void outcome_stored(const std::string& run_id,
                      const std::optional<std::filesystem::path>& record);
  // The cloud took the run's outcome (kDelivered) or answered that it never will (kRefused).
  void delivery_settled(const std::string& run_id, RunDelivery delivery);
  // Pruning removed the run's folder (`whole`) or all of it but its outcome records.
  void pruned(const std::string& run_id, bool whole);

  // Reads every run folder and every outcome record of the data directory and merges what it
  // finds with what was learnt meanwhile (which wins). Looks at `stop` between runs and gives
  // up, leaving the index incomplete, when it answers true. Meant for a thread of its own.
  void rebuild(const std::function<bool()>& stop = {});
  // Whether a rebuild has finished.
  bool complete() const;

  // Up to `limit` runs (at most RUN_PAGE_MAX), newest first, older than `cursor` (a page's
  // `next`; absent: from the newest). An unreadable cursor gives an empty page.
  RunPage page(const std::optional<std::string>& cursor, std::size_t limit) const;
  // The run `run_id`, when the index holds it.
  std::optional<RunSummary> find(const std::string& run_id) const;
  // Each phone's latest screenshot, by serial.
  std::map<std::string, LastScreen> last_screens() const;

  // The attempt folders of an indexed run, read now, in name order; none for a run without a
  // folder or one the index does not hold. Only regular files with valid names are listed.
  std::vector<AttemptListing> attempts(const std::string& run_id) const;
  // The path of `name` in attempt folder `attempt` of run `run_id` (`name` may be
  // "journal/<file>"), when the index holds the run and that folder lists the file now.
  std::optional<std::filesystem::path> file(const std::string& run_id, const std::string& attempt,
                                            const std::string& name) const;
  // The path of the run's newest outcome record, when there is one on the disk.
  std::optional<std::filesystem::path> record(const std::string& run_id) const;

 private:
  // Newest first: the later start, then the greater run_id.
  struct Order {
    std::int64_t started_ms;
    std::string run_id;
    bool operator<(const Order& other) const {
      return started_ms != other.started_ms ? started_ms > other.started_ms : run_id > other.run_id;
    }
  };
  struct Entry {
    RunSummary summary;
    // The run's newest outcome record without its state suffix (".pending.json", ...).
    std::optional<std::filesystem::path> record_stem;
  };

  std::filesystem::path run_dir(const std::string& run_id) const;
  // Adds or replaces an entry; under mutex_.
  void put_locked(Entry entry);
  void erase_locked(const std::string& run_id);
  // Recomputes the latest screenshot of `serial`; under mutex_.
  void refresh_screen_locked(const std::string& serial);
  // Writes the run's summary file; never under mutex_.
  void write_summary(const RunSummary& summary) const;

  const std::filesystem::path data_root_;

  mutable std::mutex mutex_;                     // guards everything below
  std::unordered_map<std::string, Entry> runs_;  // by run_id
  std::map<Order, std::string> order_;           // run_ids, newest first
  std::map<std::string, LastScreen> screens_;    // by serial
  bool complete_ = false;
  bool rebuilding_ = false;
  // Until a rebuild has completed: what happened to runs it had not listed yet (their outcome
  // posted, their folder pruned), applied over what it reads.
  std::map<std::string, RunDelivery> late_delivery_;
  std::map<std::string, bool> late_pruned_;  // by run_id: whole
};

}  // namespace vtq
