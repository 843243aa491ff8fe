#pragma once
// Standard output (or standard error) sent to a file for as long as an object lives: the scrape's
// progress lines, a hundred or so per task, stay out of a test's or a benchmark's own output.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace vtq::testing {

class StdoutToFile {
 public:
  // Appends `stream` (stdout or stderr) to `path`; when it cannot be opened, the stream stays
  // where it was.
  explicit StdoutToFile(const std::filesystem::path& path, std::FILE* stream = stdout)
      : stream_(stream), fd_(fileno(stream)) {
    std::fflush(stream_);
    saved_ = dup(fd_);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (saved_ >= 0 && fd >= 0) dup2(fd, fd_);
    if (fd >= 0) close(fd);
  }
  ~StdoutToFile() {
    std::fflush(stream_);
    if (saved_ < 0) return;
    dup2(saved_, fd_);
    close(saved_);
  }
  StdoutToFile(const StdoutToFile&) = delete;
  StdoutToFile& operator=(const StdoutToFile&) = delete;

 private:
  std::FILE* stream_;
  int fd_;
  int saved_ = -1;
};

}  // namespace vtq::testing
