/*
 * Forwards the runner interface to run_process through one function-local static object, built on
 * first use and lent by reference, so callers must not delete it.
 */
#include "agent/platform/process.h"

namespace vtq {
namespace {

class SystemProcessRunner final : public ProcessRunner {
 public:
  ProcessResult run(const std::vector<std::string>& argv,
                    std::optional<std::chrono::duration<double>> timeout) override {
    return run_process(argv, timeout);
  }
};

}  // namespace

ProcessRunner& system_process_runner() {
  static SystemProcessRunner runner;
  return runner;
}

}  // namespace vtq
