#pragma once
// A thread of the runner with a name and a body: a phone's task cycles or the postings of
// waiting outcomes. Its stop request is the runner's stop event; its owner joins it in bounded
// slices.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "agent/platform/clock.h"

namespace vtq {

// The runner's threads are joined in slices of this length.
inline constexpr Clock::Seconds RUNNER_JOIN_SLICE{0.5};

class WorkerThread {
 public:
  // Starts the thread named `name` on `body`; throws std::system_error when it cannot start.
  // Whatever the body throws ends the thread and nothing else.
  WorkerThread(const char* name, std::function<void()> body);
  // Joins the thread, however long its body runs.
  ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // True once the body has returned.
  bool done() const;
  // Waits up to `timeout` for the body to return, then joins the thread; returns whether it
  // ended.
  bool join_for(Clock::Seconds timeout);

 private:
  const std::function<void()> body_;
  mutable std::mutex mutex_;  // guards done_
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;  // started last, once every other member is ready
};

}  // namespace vtq
