#include "agent/platform/process_metrics.h"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vtq {
namespace {

// Resident pages from /proc/self/statm (Linux); absent elsewhere.
std::optional<double> resident_bytes() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  if (!(in >> size >> resident)) return std::nullopt;
  return double(resident) * double(sysconf(_SC_PAGESIZE));
}

// Boot time (/proc/stat "btime") plus the process's start in clock ticks after boot (field 22
// of /proc/self/stat, counted after the parenthesised command name, which may hold spaces).
std::optional<double> start_time() {
  std::ifstream stat_file("/proc/self/stat");
  std::string line;
  if (!std::getline(stat_file, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  // After the name come the state (field 3) up to the start time (field 22).
  for (int i = 3; i < 22; ++i) fields >> field;
  unsigned long long ticks = 0;
  if (!(fields >> ticks)) return std::nullopt;
  std::ifstream system_stat("/proc/stat");
  for (std::string key; system_stat >> key;) {
    if (key == "btime") {
      double boot = 0;
      if (!(system_stat >> boot)) return std::nullopt;
      return boot + double(ticks) / double(sysconf(_SC_CLK_TCK));
    }
    std::getline(system_stat, key);
  }
  return std::nullopt;
}

std::optional<double> open_descriptors() {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/self/fd", ec), end;
  if (ec) return std::nullopt;
  double count = 0;
  for (; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    ++count;
  }
  return count - 1;  // the directory listing's own descriptor
}

}  // namespace

ProcessMetrics read_process_metrics() {
  ProcessMetrics m;
  m.resident_memory_bytes = resident_bytes();
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) == 0) {
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + t.tv_usec / 1e6; };
    m.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  }
  m.start_time_seconds = start_time();
  m.open_fds = open_descriptors();
  return m;
}

}  // namespace vtq
