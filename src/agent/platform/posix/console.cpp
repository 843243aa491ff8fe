#include "agent/platform/console.h"

#include <cstdio>
#include <mutex>

namespace vtq {

void print_line(std::string_view line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// POSIX terminals take UTF-8 bytes as they are.
void force_utf8_output() {}

}  // namespace vtq
