#include "agent/platform/console.h"

#include <windows.h>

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

// The console shows our UTF-8 bytes correctly only with the UTF-8 output code page; a console
// that refuses (or no console at all) is left as it is.
void force_utf8_output() {
  SetConsoleOutputCP(CP_UTF8);
}

}  // namespace vtq
