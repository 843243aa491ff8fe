#pragma once
// Looking at a shopping app on a phone without a task: the app started afresh, as a task starts
// it, and the page it opens with read. The running node's probe of a phone taken out of service
// for a cause only the app shows (logged out).

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "agent/platform/clock.h"
#include "agent/platform/process.h"
#include "agent/scrape/price_source.h"
#include "agent/scrape/scrape_driver.h"

namespace vtq {

// What one look at the app is asked to do; build with designated initialisers.
struct AppProbeRequest {
  std::string device_id{};             // the phone serial
  std::filesystem::path output_dir{};  // emptied first; holds the probe's dumps afterwards
  std::string adb_program{"adb"};      // the adb program every command starts
  ProcessRunner* processes = nullptr;  // where adb commands run; the system's when null
  std::string adb_keyboard_ime{SCRAPE_DEFAULT_IME};
  std::string source_name{DEFAULT_SOURCE};
  // Screen sizes the page rules fit; a phone reading another size is refused. Empty: any.
  std::vector<std::pair<int, int>> accepted_sizes{{1080, 2400}};
  // Every pause of the probe, the controller's own included; answers true when the node is
  // stopping, and the probe ends there. Empty: a plain pause of the clock.
  std::function<bool(Clock::Seconds)> pause_or_stop{};
};

// What the look showed.
enum class AppProbeVerdict {
  kReady,      // the app's first page is up
  kLoggedOut,  // the app shows its login page
  kFailed      // neither could be seen (the detail says why), or the node is stopping
};

struct AppProbeResult {
  AppProbeVerdict verdict = AppProbeVerdict::kFailed;
  std::string detail;  // for people; empty when ready
};

// Starts the app of the source `request.source_name` on the phone and reads its first page
// (PriceSource::open_app). Never throws for what the phone or the app does: every failure is
// the result's detail.
AppProbeResult probe_app(const AppProbeRequest& request, Clock& clock,
                         const SourceRegistry& registry);

}  // namespace vtq
