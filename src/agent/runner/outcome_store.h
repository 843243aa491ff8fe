#pragma once
// Outcomes on their way to the cloud. Every outcome is stored durably before its first posting,
// so that a node killed at any instant and started again delivers every outcome the cloud has
// not acknowledged (at least once; the stable id lets the cloud drop a copy). An outcome the
// cloud cannot take now waits on its own back-off schedule and never holds up new tasks.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "agent/cloud/cloud_link.h"
#include "agent/platform/clock.h"

namespace vtq {

// The longest wait between two postings of one outcome, jitter aside.
inline constexpr Clock::Seconds OUTCOME_MAX_BACKOFF{600.0};
// One pass over the waiting outcomes posts at most this many, for at most this long, so that a
// store of thousands never holds its thread from a stop or its turn for long.
inline constexpr std::size_t OUTCOME_PASS_MAX_POSTS = 50;
inline constexpr Clock::Seconds OUTCOME_PASS_MAX_TIME{20.0};
// The last try as the node stops starts no posting after this long.
inline constexpr Clock::Seconds OUTCOME_FINAL_TRY_TIME{4.0};
// The folder under the data directory for outcomes whose run_id cannot name a folder.
inline constexpr const char* OUTCOME_SPARE_DIR = "outcomes";
// Outcome records are "outcome-<time>-<seq>-<id>" with a suffix that tells their state.
inline constexpr const char* OUTCOME_FILE_PREFIX = "outcome-";
inline constexpr const char* OUTCOME_PENDING_SUFFIX = ".pending.json";  // waiting for the cloud
inline constexpr const char* OUTCOME_POSTED_SUFFIX = ".posted.json";    // delivered
inline constexpr const char* OUTCOME_REFUSED_SUFFIX = ".refused.json";  // the cloud never takes it

// One task's outcome as the cloud receives it, with what the store keeps about it.
struct PendingOutcome {
  std::string id;  // stable over every posting: the Idempotency-Key
  std::string run_id;
  bool is_result = true;  // a result, else a failure
  Json payload;
  std::string message;                          // the event shown once it is posted
  std::string serial;                           // the phone that ran it, for its events
  std::optional<std::filesystem::path> file;    // where it is stored; absent: memory only
  bool warned = false;                          // the operator was told it is waiting
  int failures = 0;                             // postings that were kept back so far
  std::chrono::steady_clock::time_point due{};  // earliest next posting
};

// How one posting went.
enum class PostResult {
  kPosted,      // the cloud took it
  kKept,        // the cloud cannot take it now; try again later
  kUnanswered,  // no answer at all (unreachable, timed out, stopping): kept, and the pass ends
  kDropped,     // the cloud answered that it never will
  kRejected,    // the cloud refuses this node
};

// The bounds of one pass over the waiting outcomes.
struct OutcomePassLimits {
  std::size_t max_posts = OUTCOME_PASS_MAX_POSTS;
  Clock::Seconds max_time = OUTCOME_PASS_MAX_TIME;  // no posting starts after this long
  std::function<bool()> stop;                       // checked before every posting
};

// The store. Safe for several threads: at most one posting of any outcome is under way at a
// time, and storing never waits for a posting.
class OutcomeStore {
 public:
  enum class FlushResult {
    kDone,        // nothing due is left
    kMore,        // the pass reached its limit or a stop while outcomes were still due
    kUnanswered,  // a posting got no answer; the rest wait for a later pass
    kRejected,    // the cloud refuses the node
  };

  // Files go under `data_root`: runs/<run_id>/outcome-….json, or outcomes/ for a run_id that
  // cannot name a folder; the waiting ones are also listed in outcomes/pending/. Back-off jitter
  // comes from `jitter` (a factor, 0.8 to 1.2 by default).
  OutcomeStore(std::filesystem::path data_root, Clock& clock, std::function<double()> jitter = {});

  // Replaces the queue by the outcomes stored by an earlier run, oldest first, all due now.
  // A stored outcome that cannot be read is renamed "….corrupt"; answers one warning per such
  // file, naming it.
  std::vector<std::string> load();

  // Gives `outcome` a new id and stores it durably; it is not queued yet (its first posting is
  // the caller's). Answers a warning when it could not be stored: it then lives in memory only.
  std::optional<std::string> store(PendingOutcome& outcome);
  // Records how the caller's posting of a stored outcome went: posted or dropped outcomes are
  // marked on disk (".posted.json", ".refused.json"); kept or rejected ones join the queue with
  // their next posting scheduled `base` later (doubling with every failure, at most
  // OUTCOME_MAX_BACKOFF, with jitter).
  void settle(PendingOutcome outcome, PostResult result, Clock::Seconds base);

  // One pass: posts, oldest first, the queued outcomes that are due, within `limits`, and
  // reschedules those kept back. Ends at the first posting that got no answer, and with
  // kRejected when the cloud refuses the node. Concurrent passes run one after the other.
  FlushResult flush_due(const std::function<PostResult(PendingOutcome&)>& post, Clock::Seconds base,
                        const OutcomePassLimits& limits = {});
  // The last try as the node stops: posts queued outcomes, due or not, oldest first, until the
  // first one the cloud does not take, starting none after `max_time`.
  void flush_all_until_kept(const std::function<PostResult(PendingOutcome&)>& post,
                            Clock::Seconds base, Clock::Seconds max_time = OUTCOME_FINAL_TRY_TIME);
  // The earliest time a queued outcome is due; absent when none waits.
  std::optional<std::chrono::steady_clock::time_point> next_due() const;

  // The number of outcomes waiting in the queue.
  std::size_t size() const;

 private:
  // Marks the file of a delivered outcome with `suffix`; the file itself stays on disk.
  void mark(const PendingOutcome& outcome, const char* suffix) const;
  void schedule(PendingOutcome& outcome, Clock::Seconds base);
  FlushResult flush(const std::function<PostResult(PendingOutcome&)>& post, Clock::Seconds base,
                    bool due_only, const OutcomePassLimits& limits);
  std::filesystem::path folder_for(const std::string& run_id) const;
  // Where a waiting record is listed.
  std::filesystem::path index_entry(const std::filesystem::path& record) const;
  // The waiting records by file name: from their list, or (a data directory of an earlier
  // version) from every folder, listing them for the next start.
  std::vector<std::pair<std::string, std::filesystem::path>> find_waiting() const;

  std::filesystem::path data_root_;
  Clock& clock_;
  std::function<double()> jitter_;

  std::mutex flush_mutex_;    // one flush at a time; taken before mutex_, never inside it
  mutable std::mutex mutex_;  // guards pending_, seq_ and random_
  // Oldest first. A deque keeps references to its elements valid while others are appended,
  // so the flusher can post one without holding mutex_; only the flusher removes elements.
  std::deque<PendingOutcome> pending_;
  std::uint64_t seq_ = 0;
  std::mt19937_64 random_;
};

namespace detail {
// A new outcome id: 32 lower-case hex digits, random.
std::string new_outcome_id(std::mt19937_64& random);
}  // namespace detail

}  // namespace vtq
