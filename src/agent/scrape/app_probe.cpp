#include "agent/scrape/app_probe.h"

#include <system_error>

#include "agent/adb/adb_controller.h"

namespace vtq {
namespace {

// Thrown out of a pause once the node is stopping. Not a std::exception, so that nothing on the
// way that handles the flows' errors can take it for one of theirs.
struct ProbeStopped {};

// The caller's clock whose pauses end, and end the probe, when the node is stopping.
class StoppableClock : public Clock {
 public:
  StoppableClock(Clock& clock, const std::function<bool(Clock::Seconds)>& pause_or_stop)
      : clock_(clock), pause_or_stop_(pause_or_stop) {}
  std::chrono::steady_clock::time_point now() override { return clock_.now(); }
  std::chrono::system_clock::time_point wall_now() override { return clock_.wall_now(); }
  void sleep(Seconds duration) override {
    if (!pause_or_stop_) return clock_.sleep(duration);
    if (pause_or_stop_(duration)) throw ProbeStopped{};
  }

 private:
  Clock& clock_;
  const std::function<bool(Clock::Seconds)>& pause_or_stop_;
};

}  // namespace

AppProbeResult probe_app(const AppProbeRequest& request, Clock& clock,
                         const SourceRegistry& registry) {
  try {
    const PriceSource& source = registry.get(request.source_name);
    // Only the latest probe's screens are kept: they show what it saw.
    std::error_code ignored;
    std::filesystem::remove_all(request.output_dir, ignored);
    std::filesystem::create_directories(request.output_dir);
    StoppableClock stoppable(clock, request.pause_or_stop);
    ADBController adb(request.adb_keyboard_ime, request.device_id, /*verbose=*/true, stoppable,
                      request.adb_program,
                      request.processes ? *request.processes : system_process_runner());
    adb.accepted_sizes = request.accepted_sizes;
    if (source.open_app(adb, request.output_dir)) return {AppProbeVerdict::kReady, ""};
    return {AppProbeVerdict::kFailed, with_cause("未能确认首页已打开", adb.noted_cause())};
  } catch (const LoginRequired& e) {
    return {AppProbeVerdict::kLoggedOut, e.what()};
  } catch (const ProbeStopped&) {
    return {AppProbeVerdict::kFailed, "节点正在停止"};
  } catch (const std::exception& e) {
    return {AppProbeVerdict::kFailed, e.what()};
  }
}

}  // namespace vtq
