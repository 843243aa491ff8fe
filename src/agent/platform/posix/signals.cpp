#include "agent/platform/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>

namespace vtq {
namespace {

// Process-wide by nature: a signal handler has no other place to leave its request.
std::atomic<std::uint64_t> g_requests{0};
// Self-pipe that wakes a waiting main thread; written from the handler (write is
// async-signal-safe), read only by wait_for_stop_request.
int g_wake_pipe[2] = {-1, -1};
std::once_flag g_pipe_once;

static_assert(std::atomic<std::uint64_t>::is_always_lock_free,
              "the stop counter must be lock-free to be touched from a signal handler");

extern "C" void record_stop_request(int) {
  const int saved_errno = errno;
  g_requests.fetch_add(1, std::memory_order_relaxed);
  if (g_wake_pipe[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(g_wake_pipe[1], &byte, 1);  // full pipe: already awake
  }
  errno = saved_errno;
}

void open_wake_pipe() {
  int fds[2];
  if (::pipe(fds) != 0) return;
  for (int fd : fds) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  g_wake_pipe[0] = fds[0];
  g_wake_pipe[1] = fds[1];
}

void drain_wake_pipe() {
  char buffer[64];
  while (g_wake_pipe[0] >= 0 && ::read(g_wake_pipe[0], buffer, sizeof buffer) > 0) {
  }
}

}  // namespace

void install_stop_signal_handlers() {
  std::call_once(g_pipe_once, open_wake_pipe);
  struct sigaction action {};
  action.sa_handler = record_stop_request;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  // SIGBREAK exists only on Windows.
  for (int signo : {SIGINT, SIGTERM}) ::sigaction(signo, &action, nullptr);  // refusal: skipped
}

std::uint64_t stop_request_count() {
  return g_requests.load();
}

std::uint64_t wait_for_stop_request(std::uint64_t seen, std::chrono::duration<double> timeout) {
  using namespace std::chrono;
  std::call_once(g_pipe_once, open_wake_pipe);
  const auto deadline = steady_clock::now() + duration_cast<steady_clock::duration>(timeout);
  while (true) {
    drain_wake_pipe();
    const std::uint64_t now_count = g_requests.load();
    if (now_count != seen) return now_count;
    const auto left = deadline - steady_clock::now();
    if (left <= steady_clock::duration::zero()) return now_count;
    const auto ms = duration_cast<milliseconds>(left + milliseconds(1) - nanoseconds(1)).count();
    if (g_wake_pipe[0] < 0) {
      ::usleep(static_cast<useconds_t>(std::min<long long>(ms, 50) * 1000));
      continue;
    }
    struct pollfd pfd {
      g_wake_pipe[0], POLLIN, 0
    };
    ::poll(&pfd, 1, static_cast<int>(ms));  // EINTR or readiness: loop and re-check
  }
}

void ignore_broken_pipes() {
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace vtq
