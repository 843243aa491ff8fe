#pragma once
// Figures about this process that monitoring conventionally asks for. Each is best effort: a
// system that cannot tell leaves it absent.

#include <optional>

namespace vtq {

// This process's resource use at one moment.
struct ProcessMetrics {
  std::optional<double> resident_memory_bytes;
  std::optional<double> cpu_seconds;         // user and system time together
  std::optional<double> start_time_seconds;  // since the Unix epoch
  std::optional<double> open_fds;            // open file descriptors or handles
};

// Reads the figures now.
ProcessMetrics read_process_metrics();

}  // namespace vtq
