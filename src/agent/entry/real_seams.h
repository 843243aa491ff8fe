#pragma once
// The node's real work bound into the runner: cloud sessions over HTTPS, the scrape and the
// look at an app with the system's sources, and the doctor's phone checks. The one place that
// ties the runner to them.

#include "agent/platform/environment.h"
#include "agent/runner/runner.h"

namespace vtq {

// `seams` with every empty member of the node's real work filled in for `options`:
// - make_client: a TolvekClient through the proxy that `proxy` names for the server; every
//   session shares one set of name lookups;
// - scrape: run_scrape of the system's sources;
// - phone_checks: check_phone through `seams.processes` (the system's when null);
// - app_probe: probe_app of the system's sources through `seams.processes`, its screens in
//   "probes/<serial>" of the data directory.
// Members already set stay as they are.
RunnerSeams with_real_seams(const RunnerOptions& options, const ProxySettings& proxy,
                            RunnerSeams seams);

}  // namespace vtq
