#include "agent/entry/real_seams.h"

#include <memory>
#include <string>
#include <utility>

#include "agent/cloud/host_resolver.h"
#include "agent/cloud/tolvek_client.h"
#include "agent/doctor/phone_checks.h"
#include "agent/sources/default_sources.h"

namespace vtq {

namespace {

// A serial as a folder name: adb's network serials hold ':', which some file systems refuse.
std::string folder_of(const std::string& serial) {
  std::string out = serial;
  for (char& c : out) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.';
    if (!plain) c = '_';
  }
  if (out.empty() || out == "." || out == "..") out = "_" + out;
  return out;
}

}  // namespace

RunnerSeams with_real_seams(const RunnerOptions& options, const ProxySettings& proxy,
                            RunnerSeams seams) {
  ProcessRunner* const processes = seams.processes;
  if (!seams.make_client) {
    // One set of name lookups for the whole node: the loop's, every worker's and the posting
    // thread's sessions wait for the same lookup of a name rather than each starting its own.
    seams.make_client = [resolver = std::make_shared<HostResolver>(), proxy](
                            const std::string& server, const std::string& token, bool verify) {
      return std::make_unique<TolvekClient>(server, token, verify, ClientLimits{}, resolver, proxy);
    };
  }
  if (!seams.scrape) {
    seams.scrape = [](const ScrapeRequest& request, Clock& clock) {
      return run_scrape(request, clock);
    };
  }
  if (!seams.phone_checks) {
    seams.phone_checks = [processes, adb_path = options.adb_path, ime = options.ime,
                          sizes = options.screen_sizes](const std::string& serial) {
      return check_phone(processes ? *processes : system_process_runner(), adb_path, serial, ime,
                         sizes);
    };
  }
  if (!seams.app_probe) {
    seams.app_probe = [processes, options, clock = seams.clock](
                          const std::string& serial,
                          const std::function<bool(Clock::Seconds)>& pause_or_stop) {
      AppProbeRequest request;
      request.device_id = serial;
      request.output_dir = options.output_root / "probes" / folder_of(serial);
      request.adb_program = options.adb_path;
      request.processes = processes;
      request.adb_keyboard_ime = options.ime;
      request.accepted_sizes = options.screen_sizes;
      request.pause_or_stop = pause_or_stop;
      return probe_app(request, clock ? *clock : system_clock());
    };
  }
  return seams;
}

}  // namespace vtq
