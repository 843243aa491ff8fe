#pragma once
// Outcomes the cloud has not taken yet: kept in order, stored beside their run where they have
// one so that a node started again still delivers them, and posted again oldest first.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "agent/cloud/cloud_link.h"
#include "agent/platform/clock.h"

namespace vtq {

// An outcome whose posting failed; kept beside the run until the cloud has taken it.
struct PendingOutcome {
  std::string run_id;
  bool is_result = true;  // a result, else a failure
  Json payload;
  std::string message;                        // the event shown once it is posted
  std::optional<std::filesystem::path> file;  // where it is kept across restarts
  bool warned = false;                        // the operator was already told it is pending
  std::string serial;                         // the phone that ran it, for its events
};

// How one posting went.
enum class PostResult {
  kPosted,    // the cloud took it
  kKept,      // the cloud cannot take it now; try again later
  kDropped,   // the cloud answered that it never will
  kRejected,  // the cloud refuses this node
};

// The queue of kept outcomes. Safe for several threads: keeping never waits for a posting, and
// one flush at a time walks the queue, so no outcome is ever posted twice at once.
class OutcomeQueue {
 public:
  enum class FlushResult { kDone, kBlocked, kRejected };

  // Outcomes are stored under `output_root`/runs/<run_id>/; file names take their time from
  // `clock`.
  OutcomeQueue(std::filesystem::path output_root, Clock& clock);

  // Replaces the queue by the outcomes stored by an earlier run, oldest first.
  void load();
  // Appends `outcome`, stored in its run directory when its run_id names one.
  void keep(PendingOutcome outcome);
  // Posts the kept outcomes oldest first with `post` until one is kept back (kBlocked) or the
  // node is refused (kRejected); a posted or dropped outcome leaves the queue and its file is
  // renamed ".posted.json" or ".refused.json". Concurrent flushes run one after the other.
  FlushResult flush(const std::function<PostResult(PendingOutcome&)>& post);
  // The number of outcomes waiting.
  std::size_t size() const;

 private:
  std::filesystem::path output_root_;
  Clock& clock_;

  std::mutex flush_mutex_;    // one flush at a time; taken before mutex_, never inside it
  mutable std::mutex mutex_;  // guards pending_ and seq_
  // Oldest first. A deque keeps references to its elements valid while others are appended,
  // so the flusher can post the front one without holding mutex_.
  std::deque<PendingOutcome> pending_;
  std::uint64_t seq_ = 0;
};

}  // namespace vtq
