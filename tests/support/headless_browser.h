#pragma once
// A headless chromium driven over the DevTools protocol on a pipe (file descriptors 3 and 4 of
// the browser, NUL-terminated JSON messages): it opens one page and evaluates expressions in it,
// so that a test can read the rendered document while the page keeps running.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace vtq::testing {

// The program `name` on PATH, if any.
inline std::optional<std::filesystem::path> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::filesystem::path candidate =
        std::filesystem::path(dirs.substr(start, end - start)) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

class HeadlessBrowser {
 public:
  // Starts `chromium` with a private profile under `profile_dir`, its own output appended to
  // `log`, and opens `url`. Throws std::runtime_error when the browser cannot be driven.
  HeadlessBrowser(const std::filesystem::path& chromium, const std::filesystem::path& profile_dir,
                  const std::filesystem::path& log, const std::string& url) {
    int to_browser[2], from_browser[2];
    if (pipe2(to_browser, O_CLOEXEC) != 0 || pipe2(from_browser, O_CLOEXEC) != 0)
      throw std::runtime_error("cannot make pipes for the browser");
    // The browser's ends are moved above 4 first, so that placing them at 3 and 4 cannot
    // overwrite one with the other; only those two copies reach the browser.
    for (int* fd : {&to_browser[0], &from_browser[1]}) {
      const int high = fcntl(*fd, F_DUPFD_CLOEXEC, 10);
      close(*fd);
      *fd = high;
    }
    std::vector<std::string> argv{chromium.string(),
                                  "--headless",
                                  "--disable-gpu",
                                  "--no-sandbox",
                                  "--no-first-run",
                                  "--remote-debugging-pipe",
                                  "--user-data-dir=" + profile_dir.string(),
                                  "about:blank"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_adddup2(&actions, to_browser[0], 3);
    posix_spawn_file_actions_adddup2(&actions, from_browser[1], 4);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // the browser's helpers go with it
    posix_spawnattr_setpgroup(&attr, 0);
    const int rc = posix_spawn(&pid_, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(to_browser[0]);
    close(from_browser[1]);
    write_fd_ = to_browser[1];
    read_fd_ = from_browser[0];
    if (rc != 0) throw std::runtime_error(std::string("cannot start chromium: ") + strerror(rc));

    const auto target = call("Target.createTarget", {{"url", url}});
    const auto attached =
        call("Target.attachToTarget", {{"targetId", target.at("targetId")}, {"flatten", true}});
    session_ = attached.at("sessionId").get<std::string>();
  }
  ~HeadlessBrowser() {
    if (write_fd_ >= 0) close(write_fd_);
    if (read_fd_ >= 0) close(read_fd_);
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  HeadlessBrowser(const HeadlessBrowser&) = delete;
  HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

  // The value of `expression` evaluated in the page (by value, as JSON).
  nlohmann::json evaluate(const std::string& expression) {
    const auto result =
        call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, session_);
    if (result.contains("exceptionDetails"))
      throw std::runtime_error("page script failed: " + result["exceptionDetails"].dump());
    return result.at("result").value("value", nlohmann::json());
  }

 private:
  nlohmann::json call(const std::string& method, const nlohmann::json& params,
                      const std::string& session = "") {
    nlohmann::json message = {{"id", ++last_id_}, {"method", method}, {"params", params}};
    if (!session.empty()) message["sessionId"] = session;
    std::string text = message.dump();
    text.push_back('\0');
    for (std::size_t sent = 0; sent < text.size();) {
      const ssize_t n = ::write(write_fd_, text.data() + sent, text.size() - sent);
      if (n <= 0) throw std::runtime_error("the browser closed its pipe (see its log)");
      sent += static_cast<std::size_t>(n);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      const std::size_t end = buffer_.find('\0');
      if (end != std::string::npos) {
        const auto reply = nlohmann::json::parse(buffer_.substr(0, end));
        buffer_.erase(0, end + 1);
        if (!reply.contains("id") || reply["id"] != last_id_) continue;  // events
        if (reply.contains("error"))
          throw std::runtime_error(method + " failed: " + reply["error"].dump());
        return reply.at("result");
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error(method + ": no answer from the browser");
      pollfd p{read_fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
        throw std::runtime_error("poll failed");
      if (p.revents == 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(read_fd_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("the browser ended (see its log)");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int write_fd_ = -1;
  int read_fd_ = -1;
  int last_id_ = 0;
  std::string buffer_;
  std::string session_;
};

}  // namespace vtq::testing
