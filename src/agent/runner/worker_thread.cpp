/*
 * Runs one body on a named thread and records its end under the mutex, also after a throw, so that
 * the owner can poll, wait for a bounded time or join.
 */
#include "agent/runner/worker_thread.h"

#include <utility>

#include "agent/platform/thread.h"

namespace vtq {

WorkerThread::WorkerThread(const char* name, std::function<void()> body) : body_(std::move(body)) {
  // Only the pointer `name` is captured, so its text must outlive the thread's start.
  thread_ = std::thread([this, name] {
    name_current_thread(name);
    try {
      body_();
    } catch (...) {
      // The bodies handle their own errors; nothing may escape a thread.
    }
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
  });
}

WorkerThread::~WorkerThread() {
  if (thread_.joinable()) thread_.join();
}

bool WorkerThread::done() const {
  std::lock_guard lock(mutex_);
  return done_;
}

bool WorkerThread::join_for(Clock::Seconds timeout) {
  {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [this] { return done_; })) return false;
  }
  if (thread_.joinable()) thread_.join();
  return true;
}

}  // namespace vtq
