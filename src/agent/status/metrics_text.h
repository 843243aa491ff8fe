#pragma once
// The node's metrics in the Prometheus text exposition format 0.0.4.

#include <string>
#include <string_view>

#include "agent/platform/process_metrics.h"
#include "agent/runner/observable_state.h"

namespace vtq {

inline constexpr std::string_view METRICS_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

// A label value with backslash, double quote and line feed escaped.
std::string escape_label_value(std::string_view value);

// Every metric family, each with one # HELP and one # TYPE line: the process_ figures that are
// known, then the node's own (vtq_ prefix) from `snapshot`.
std::string metrics_text(const RunnerSnapshot& snapshot, const ProcessMetrics& process,
                         std::string_view version);

}  // namespace vtq
