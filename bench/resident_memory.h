#pragma once
// For benchmarks on Linux: this process's resident memory as the kernel reports it.

#include <cstdlib>
#include <fstream>
#include <string>

namespace vtq::bench {

// VmRSS of /proc/self/status in kB; 0 where it cannot be read.
inline long resident_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

}  // namespace vtq::bench
