/*
 * Decides the fault for each request by running down the configured counts under one mutex, so
 * concurrent requests never spend the same unit.
 */
#include "fault_script.h"

#include <utility>

namespace vtq::devcloud {

namespace {

// Takes one from a remaining count; whether there was one.
bool take(int& remaining) {
  // A negative count acts as zero.
  if (remaining <= 0) return false;
  --remaining;
  return true;
}

}  // namespace

const char* fault_name(PostFault fault) {
  switch (fault) {
    case PostFault::kStall:
      return "stalled";
    case PostFault::kDrip:
      return "drip";
    case PostFault::kNone:
    case PostFault::kReject:
    case PostFault::kFail:
    case PostFault::kRedirect:
      break;
  }
  // These outcomes are recorded by their HTTP status, so they need no name.
  return "";
}

FaultScript::FaultScript(FaultOptions options) : options_(std::move(options)) {}

PostFault FaultScript::next_post(const std::string& run_id) {
  std::lock_guard lock(mutex_);
  // Counts the failing run's postings too; with a limit of 2, the third posting is the first
  // rejected.
  ++posts_seen_;
  if (options_.reject_posts_after && posts_seen_ > *options_.reject_posts_after)
    return PostFault::kReject;
  // The failing run never uses up the counts meant for the others.
  if (!options_.fail_run.empty() && run_id == options_.fail_run) return PostFault::kFail;
  // Each return leaves later counts untouched, so they add up: one stall and two failures affect
  // three postings.
  if (take(options_.stall_posts)) return PostFault::kStall;
  if (take(options_.drip_posts)) return PostFault::kDrip;
  if (take(options_.redirect_posts)) return PostFault::kRedirect;
  if (take(options_.fail_posts)) return PostFault::kFail;
  return PostFault::kNone;
}

bool FaultScript::next_poll_is_garbage() {
  std::lock_guard lock(mutex_);
  return take(options_.garbage_polls);
}

}  // namespace vtq::devcloud
