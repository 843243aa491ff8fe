#pragma once
// Scripted misbehaviour of the local cloud, so that tests can watch the node live through it:
// which answer each posting and each heartbeat or task request gets instead of the normal one.

#include <mutex>
#include <optional>
#include <string>

namespace vtq::devcloud {

// What the cloud scripts for one request; the counts are of requests, in arrival order.
struct FaultOptions {
  int fail_posts = 0;      // the first N postings (results and failures) get a 500
  std::string fail_run;    // every posting for this run_id gets a 500, for ever
  int redirect_posts = 0;  // the first N postings get a 307 pointing elsewhere
  int stall_posts = 0;     // the first N postings are read and never answered
  int drip_posts = 0;      // the first N postings get a 200 head, then one byte a second
  int garbage_polls = 0;   // the first N heartbeat or task requests get a 200 that is no JSON
  std::optional<int> reject_posts_after;  // postings after the first K get a 401
};

// How one posting is to be answered.
enum class PostFault { kNone, kReject, kFail, kStall, kDrip, kRedirect };

// The names used for a scripted answer in the attempts record ("stalled", "drip").
const char* fault_name(PostFault fault);

// Decides, request by request, which scripted fault applies. Safe for the server's threads.
class FaultScript {
 public:
  explicit FaultScript(FaultOptions options);

  // The fault for the next posting of `run_id`: a rejection first, then the failing run, then
  // stalls, drips, redirects and failures while their counts last.
  PostFault next_post(const std::string& run_id);
  // Whether the next heartbeat or task request is to get a garbage answer.
  bool next_poll_is_garbage();

 private:
  std::mutex mutex_;  // guards options_ (its counts run down) and posts_seen_
  FaultOptions options_;
  int posts_seen_ = 0;
};

}  // namespace vtq::devcloud
