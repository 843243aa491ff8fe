#include "agent/platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace vtq {
namespace {

using Clock = std::chrono::steady_clock;

// Time between SIGTERM and SIGKILL for a process group whose time limit expired.
constexpr std::chrono::milliseconds KILL_GRACE{500};
// Step of the exit check on systems without process descriptors (only after both pipes closed).
constexpr int EXIT_CHECK_STEP_MS = 10;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

void make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
#if defined(__linux__)
  if (::pipe2(fds, O_CLOEXEC) != 0)
    throw ProcessStartError(std::string("pipe: ") + std::strerror(errno));
#else
  if (::pipe(fds) != 0) throw ProcessStartError(std::string("pipe: ") + std::strerror(errno));
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
}

// A descriptor that becomes readable when the child exits (Linux 5.3+); -1 where there is none.
int open_exit_fd(pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

pid_t wait_retrying(pid_t pid, int* status, int flags) {
  pid_t r;
  do {
    r = ::waitpid(pid, status, flags);
  } while (r < 0 && errno == EINTR);
  return r;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Reads what is available on `fd` into `sink`; returns false at end of file or on error.
bool read_some(int fd, std::string& sink) {
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      sink.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

// After the child is gone, takes what is already buffered in the pipe without waiting: a
// grandchild (an adb server it started, say) may keep the pipe open for ever.
void drain_now(Fd& fd, std::string& sink) {
  if (fd.get() < 0) return;
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      sink.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  fd.reset();
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv,
                          std::optional<std::chrono::duration<double>> timeout) {
  if (argv.empty()) throw ProcessStartError("无法启动程序：参数为空");

  Fd out_read, out_write, err_read, err_write;
  make_pipe(out_read, out_write);
  make_pipe(err_read, err_write);

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions_, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions_, err_write.get(), STDERR_FILENO);

  // Own process group (so a time-out can end the child's helpers too), no blocked signals and
  // default dispositions, whatever the node itself has set up.
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int signo : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT, SIGCHLD})
    sigaddset(&defaults, signo);
  posix_spawnattr_setpgroup(&setup.attr_, 0);
  posix_spawnattr_setsigmask(&setup.attr_, &empty);
  posix_spawnattr_setsigdefault(&setup.attr_, &defaults);
  posix_spawnattr_setflags(&setup.attr_,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& word : argv) args.push_back(const_cast<char*>(word.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawnp reports a failed exec (missing program, not executable) as its result.
  const int rc = ::posix_spawnp(&pid, args[0], &setup.actions_, &setup.attr_, args.data(), environ);
  if (rc != 0) throw ProcessStartError("无法启动 " + argv[0] + "：" + std::strerror(rc));
  out_write.reset();
  err_write.reset();

  Fd exit_fd(open_exit_fd(pid));
  // A plain time point (not an optional) keeps GCC's uninitialised-use analysis quiet at -O2.
  const bool has_deadline = timeout.has_value();
  const Clock::time_point deadline =
      has_deadline ? Clock::now() + std::chrono::duration_cast<Clock::duration>(*timeout)
                   : Clock::time_point::max();

  ProcessResult result;
  bool exited = false;
  int status = 0;

  while (!exited) {
    struct pollfd fds[3];
    nfds_t count = 0;
    int out_slot = -1, err_slot = -1, exit_slot = -1;
    if (out_read.get() >= 0) {
      out_slot = static_cast<int>(count);
      fds[count++] = {out_read.get(), POLLIN, 0};
    }
    if (err_read.get() >= 0) {
      err_slot = static_cast<int>(count);
      fds[count++] = {err_read.get(), POLLIN, 0};
    }
    if (exit_fd.get() >= 0) {
      exit_slot = static_cast<int>(count);
      fds[count++] = {exit_fd.get(), POLLIN, 0};
    }

    int wait_ms = -1;
    if (has_deadline) {
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) break;
      wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    if (count == 0) {
      // Both pipes closed and no exit descriptor: wait for the exit itself.
      if (!has_deadline) {
        exited = wait_retrying(pid, &status, 0) == pid;
        break;
      }
      if (wait_retrying(pid, &status, WNOHANG) == pid) {
        exited = true;
        break;
      }
      ::poll(nullptr, 0, std::min(wait_ms, EXIT_CHECK_STEP_MS));
      continue;
    }

    // Without an exit descriptor, a helper that inherited a pipe could hide the exit: look
    // for it between reads.
    if (exit_fd.get() < 0) {
      if (wait_retrying(pid, &status, WNOHANG) == pid) {
        exited = true;
        break;
      }
      wait_ms = wait_ms < 0 ? EXIT_CHECK_STEP_MS : std::min(wait_ms, EXIT_CHECK_STEP_MS);
    }
    const int ready = ::poll(fds, count, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;  // unexpected: treat as a hang and end the child below
    }
    if (out_slot >= 0 && fds[out_slot].revents != 0 && !read_some(out_read.get(), result.out))
      out_read.reset();
    if (err_slot >= 0 && fds[err_slot].revents != 0 && !read_some(err_read.get(), result.err))
      err_read.reset();
    const bool exit_signalled = exit_slot >= 0 && fds[exit_slot].revents != 0;
    if (exit_signalled && wait_retrying(pid, &status, 0) == pid) exited = true;
  }

  if (!exited) {
    // Time limit expired: end the whole group, politely first.
    ::kill(-pid, SIGTERM);
    bool gone = false;
    const auto grace_end = Clock::now() + KILL_GRACE;
    while (!gone) {
      if (wait_retrying(pid, &status, WNOHANG) == pid) {
        gone = true;
        break;
      }
      const auto left = grace_end - Clock::now();
      if (left <= Clock::duration::zero()) break;
      int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
      if (exit_fd.get() >= 0) {
        struct pollfd pfd {
          exit_fd.get(), POLLIN, 0
        };
        ::poll(&pfd, 1, ms);
      } else {
        ::poll(nullptr, 0, std::min(ms, EXIT_CHECK_STEP_MS));
      }
    }
    ::kill(-pid, SIGKILL);  // also ends helpers left in the group
    if (!gone) wait_retrying(pid, &status, 0);
    result.timed_out = true;
    result.exit_code = -1;
  } else {
    result.exit_code = decode_status(status);
  }
  drain_now(out_read, result.out);
  drain_now(err_read, result.err);
  return result;
}

}  // namespace vtq
