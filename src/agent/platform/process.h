#pragma once
// Child processes: an argument vector, no shell, both output streams captured.

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vtq {

struct ProcessResult {
  int exit_code = 0;       // the child's exit status; -1 when it was killed on time-out
  std::string out;         // everything the child wrote to standard output
  std::string err;         // everything the child wrote to standard error
  bool timed_out = false;  // the time limit expired and the child's process group was killed
};

// The program could not be started (not found, not executable, ...).
class ProcessStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs argv[0] (looked up on PATH when it holds no separator) with the other words as
// arguments, standard input from the null device, in its own process group. Both pipes are
// drained while waiting. When `timeout` expires the whole group is terminated, then killed
// after a short grace, and reaped. Throws ProcessStartError when the program cannot start.
ProcessResult run_process(const std::vector<std::string>& argv,
                          std::optional<std::chrono::duration<double>> timeout = std::nullopt);

// Where a caller's child processes come from. The system one starts real programs with
// run_process; test front ends may answer the same argument vectors in-process. Implementations
// must be safe to call from several threads at once.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Same contract as run_process.
  virtual ProcessResult run(const std::vector<std::string>& argv,
                            std::optional<std::chrono::duration<double>> timeout) = 0;
};

// The runner that starts real child processes; shared, stateless.
ProcessRunner& system_process_runner();

}  // namespace vtq
