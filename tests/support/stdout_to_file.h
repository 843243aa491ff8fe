#pragma once
// Standard output sent to a file for as long as an object lives: the scrape's progress lines, a
// hundred or so per task, stay out of a test's or a benchmark's own output.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace vtq::testing {

class StdoutToFile {
 public:
  // Appends to `path`; when it cannot be opened, standard output stays where it was.
  explicit StdoutToFile(const std::filesystem::path& path) {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (saved_ >= 0 && fd >= 0) dup2(fd, STDOUT_FILENO);
    if (fd >= 0) close(fd);
  }
  ~StdoutToFile() {
    std::fflush(stdout);
    if (saved_ < 0) return;
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }
  StdoutToFile(const StdoutToFile&) = delete;
  StdoutToFile& operator=(const StdoutToFile&) = delete;

 private:
  int saved_ = -1;
};

}  // namespace vtq::testing
