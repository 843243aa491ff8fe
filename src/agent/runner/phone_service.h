#pragma once
// Whether each phone may take tasks: its latest checks, its run of failed tasks, the back-off
// of its probes and the battery pause. A state machine on the Clock, with no I/O: the runner
// feeds it check results and task outcomes and asks it which phones serve.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/doctor/health_check.h"
#include "agent/platform/clock.h"
#include "agent/scrape/app_probe.h"
#include "agent/shell/platform_support.h"

namespace vtq {

// A phone's checks are read when it appears and then this often while it is in service; a phone
// out of service has them read at its probes only.
inline constexpr Clock::Seconds PHONE_CHECK_INTERVAL{600.0};
// Tasks failing in a row for a cause on the phone that take it out of service.
inline constexpr int PHONE_FAILURES_OUT_OF_SERVICE = 3;
// A phone out of service is probed after this, the wait doubling up to the maximum.
inline constexpr Clock::Seconds PHONE_PROBE_FIRST_BACKOFF{300.0};
inline constexpr Clock::Seconds PHONE_PROBE_MAX_BACKOFF{3600.0};
// A read of the checks that the phone left unanswered (a command past its limit, the phone gone
// from adb for a moment) changes nothing; the checks are read again this soon.
inline constexpr Clock::Seconds PHONE_CHECK_RETRY{60.0};
// Reads in a row left unanswered after which the phone is out as unreachable.
inline constexpr int PHONE_UNANSWERED_READS_UNREACHABLE = 3;

// A cause of a failed task that lies with the phone.
enum class PhoneCause {
  kLocked,
  kLoggedOut,
  kAppMissing,
  kInputMethod,
  kDumpTimeout,
  kUnreachable,
  kAppVersion  // the app's screens are not recognised: another version of it
};

// The phone cause a task's failure text names; none for causes of the cloud or the product
// (no such product, risk control) and for texts that name no cause.
std::optional<PhoneCause> phone_failure_cause(std::string_view error);
// "locked", "logged_out", "app_missing", "input_method", "dump_timeout", "unreachable",
// "app_version".
std::string_view phone_cause_id(PhoneCause cause);

// What the status shows of a phone's service beside its row's state.
struct PhoneServiceView {
  bool out_of_service = false;
  std::string reason;       // why it is out: a check id or a phone cause id; empty in service
  std::string reason_text;  // the same for people
  bool probing = false;     // out, and its next task is the probe (a cause no check sees)
  std::string probe_at;     // local "%H:%M" of its next probe, while out and not probing
  int failures_in_row = 0;  // tasks failed in a row for a cause on the phone
  std::string paused;       // "battery_low" or "too_hot" while new tasks wait for its health
  // The latest answer of each check, in their order; empty before the first. A check the latest
  // read left unanswered keeps its earlier answer (see stale) or, never answered, is left out.
  std::vector<CheckResult> checks;
  std::string checked_at;  // local "%H:%M" of the latest read; empty before the first
  // Check id → local "%H:%M" of its answer, for the checks that show an earlier read's answer.
  std::map<std::string, std::string> stale;
  std::string unanswered;    // adb's words when the latest read went unanswered; else empty
  int unanswered_reads = 0;  // reads in a row left unanswered
};

// One change for the log and the activity stream.
struct ServiceChange {
  std::string level;  // "info", "ok", "warn", "err"
  std::string message;
};

// Every method may be called from any thread.
class PhoneService {
 public:
  explicit PhoneService(Clock& clock);

  // The phones listed now: a phone that was away has its checks read again.
  void seen(const std::vector<DeviceRecord>& devices);
  // True when the phone's checks should be read now: it has none yet, or the last read went
  // unanswered PHONE_CHECK_RETRY ago (fewer than PHONE_UNANSWERED_READS_UNREACHABLE in a row), or
  // it is out of service and its probe is due, or it is in service (or its next task is its
  // probe) and the last are PHONE_CHECK_INTERVAL old.
  bool checks_due(const std::string& serial) const;
  // Takes the checks just read on the phone (adb_state first when known). Only answered checks
  // decide: a read with any check unanswered takes no phone out and brings none back, until the
  // PHONE_UNANSWERED_READS_UNREACHABLE-th such read in a row takes it out as unreachable.
  std::vector<ServiceChange> record_checks(const std::string& serial,
                                           std::vector<CheckResult> checks);
  // True when the phone is out for a cause only the app shows, its checks passed at its probe,
  // and the app is to be started and looked at now (no task is its probe).
  bool app_probe_due(const std::string& serial) const;
  // Takes what the look at the app showed: back in service when the app is up, out with the next
  // back-off otherwise.
  std::vector<ServiceChange> record_app_probe(const std::string& serial,
                                              const AppProbeResult& result);
  // Takes the outcome of a task the phone ran; `error` is the failure's text.
  std::vector<ServiceChange> record_task(const std::string& serial, bool succeeded,
                                         std::string_view error);
  // True when the phone may get a new task now (a probing phone gets one, its probe).
  bool serves(const std::string& serial) const;
  // The service of every phone known so far.
  std::map<std::string, PhoneServiceView> views() const;

 private:
  struct Phone {
    std::vector<CheckResult> checks;
    std::set<std::string> stale;  // ids in checks holding an earlier read's answer
    std::map<std::string, std::chrono::system_clock::time_point> answered_wall;  // by check id
    std::optional<std::chrono::steady_clock::time_point> checked_at;
    int unanswered_reads = 0;
    std::string unanswered;
    bool listed = true;
    int failures_in_row = 0;
    std::optional<PhoneCause> last_cause;
    bool out = false;
    bool out_for_check = false;  // a blocking check failed, rather than its tasks
    std::string reason, reason_text;
    bool probing = false;
    bool app_probe = false;  // out; its checks passed at its probe, the app is to be looked at
    std::chrono::steady_clock::time_point probe_at{};
    std::chrono::system_clock::time_point checked_wall{}, probe_wall{};
    Clock::Seconds backoff = PHONE_PROBE_FIRST_BACKOFF;
    bool low_battery = false, too_hot = false;
  };

  // Takes `phone` out (or keeps it out) for `reason`, its probe one back-off away;
  // `for_check` when a blocking check is the reason.
  void take_out(Phone& phone, std::string reason, std::string reason_text, bool for_check,
                std::vector<ServiceChange>& changes);
  void bring_back(Phone& phone, std::vector<ServiceChange>& changes);

  Clock& clock_;
  mutable std::mutex mutex_;  // guards phones_
  std::map<std::string, Phone> phones_;
};

}  // namespace vtq
