#pragma once
// One check's outcome, as the doctor prints it and the running node will show it: a fixed id,
// ok / warning / failure, what was found and a one-line fix.

#include <optional>
#include <string>
#include <string_view>

namespace vtq {

enum class CheckStatus { kOk, kWarning, kFailure };

struct CheckResult {
  std::string id;  // fixed check id (the same in the JSON, metrics and the status page)
  CheckStatus status = CheckStatus::kOk;
  std::string detail;           // what was found, one line
  std::string fix;              // one line telling the operator what to do; empty when ok
  std::optional<double> value;  // the measured number where there is one (%, °C, bytes)
  // adb's words when the phone gave no answer for this check (a command past its time limit, the
  // phone gone from adb): the check is unknown, and shown as a failure. Empty when answered.
  std::string unanswered;
};

// "ok", "warning" or "failure".
std::string_view check_status_name(CheckStatus status);

// The check's name for people ("电量", ...); the id itself for an unknown id.
std::string_view check_label(std::string_view id);

CheckResult check_ok(std::string_view id, std::string detail,
                     std::optional<double> value = std::nullopt);
CheckResult check_warning(std::string_view id, std::string detail, std::string fix,
                          std::optional<double> value = std::nullopt);
CheckResult check_failure(std::string_view id, std::string detail, std::string fix,
                          std::optional<double> value = std::nullopt);

}  // namespace vtq
