#include "agent/runner/phone_service.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "agent/doctor/phone_checks.h"
#include "agent/runner/observable_state.h"
#include "agent/scrape/scrape_driver.h"

namespace vtq {

namespace {

bool has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool has_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return has(text, p); });
}

std::string_view cause_text(PhoneCause cause) {
  switch (cause) {
    case PhoneCause::kLocked:
      return "屏幕锁着";
    case PhoneCause::kLoggedOut:
      return "得物未登录";
    case PhoneCause::kAppMissing:
      return "没有安装得物";
    case PhoneCause::kInputMethod:
      return "输入法不可用";
    case PhoneCause::kDumpTimeout:
      return "界面读取超时";
    case PhoneCause::kUnreachable:
      return "手机连不上";
    case PhoneCause::kAppVersion:
      return "得物版本的页面无法识别";
  }
  return "";
}

// A cause the checks can see: when they pass, the cause is gone. The others (logged out, dump
// time-outs, an app whose screens are not recognised) show only in the app.
bool checks_see(PhoneCause cause) {
  return cause != PhoneCause::kLoggedOut && cause != PhoneCause::kDumpTimeout &&
         cause != PhoneCause::kAppVersion;
}

// A cause that starting the app shows on its first page, without a task. Dump time-outs are not
// one: they come on the busy pages of a task (a detail page that never idles), and a first page
// that dumps well would bring back a phone whose tasks still time out.
bool app_shows(PhoneCause cause) {
  return cause == PhoneCause::kLoggedOut;
}

// Checks whose failure means the phone cannot serve at all. The screen size is not one of them
// here: the phone's fitness decides it, against the sizes the operator accepts.
bool blocking(std::string_view id) {
  return id == CHECK_APP || id == CHECK_SCREEN_LOCK || id == CHECK_ADB_STATE;
}

std::string minutes_text(Clock::Seconds s) {
  return std::to_string(static_cast<long long>(std::lround(s.count() / 60.0))) + " 分钟";
}

}  // namespace

std::optional<PhoneCause> phone_failure_cause(std::string_view error) {
  // The cloud's or the product's causes come first: the phone did its part.
  if (has_any(error, {"风控", SCRAPE_NO_SEARCH_RESULT_CAUSE, SCRAPE_NO_PRICE_CAUSE}))
    return std::nullopt;
  if (has_any(error, {"error: device", "device offline", "no devices/emulators", "已断开",
                      "unauthorized"}))
    return PhoneCause::kUnreachable;
  if (has_any(error, {"要求登录", "未登录", "请登录"})) return PhoneCause::kLoggedOut;
  if (has_any(error, {"No activities found", "monkey aborted", "Unable to resolve Intent",
                      "未安装得物", "得物未安装"}))
    return PhoneCause::kAppMissing;
  if (has(error, "的页面无法识别")) return PhoneCause::kAppVersion;
  if (has_any(error, {"Unknown input method", "ADBKeyboard 未安装", "ADBKeyboard 未启用", "输入法",
                      "输入校验失败", "搜索词输入失败"}))
    return PhoneCause::kInputMethod;
  if (has_any(error, {"锁屏", "屏幕已锁", "Keyguard", "keyguard"})) return PhoneCause::kLocked;
  if (has_any(error, {"dump 失败", "uiautomator dump", "DUMP TIMEOUT", "Timed out after",
                      "null root node", "could not get idle state"}))
    return PhoneCause::kDumpTimeout;
  return std::nullopt;
}

std::string_view phone_cause_id(PhoneCause cause) {
  switch (cause) {
    case PhoneCause::kLocked:
      return "locked";
    case PhoneCause::kLoggedOut:
      return "logged_out";
    case PhoneCause::kAppMissing:
      return "app_missing";
    case PhoneCause::kInputMethod:
      return "input_method";
    case PhoneCause::kDumpTimeout:
      return "dump_timeout";
    case PhoneCause::kUnreachable:
      return "unreachable";
    case PhoneCause::kAppVersion:
      return "app_version";
  }
  return "";
}

PhoneService::PhoneService(Clock& clock) : clock_(clock) {}

void PhoneService::seen(const std::vector<DeviceRecord>& devices) {
  std::lock_guard lock(mutex_);
  std::set<std::string> listed;
  for (const auto& d : devices) {
    if (d.connection_status == "online" && !d.is_emulator) listed.insert(d.serial);
  }
  for (auto& [serial, phone] : phones_) {
    const bool now_listed = listed.count(serial) != 0;
    if (now_listed && !phone.listed) phone.checked_at.reset();  // back: looked at afresh
    phone.listed = now_listed;
  }
}

bool PhoneService::checks_due(const std::string& serial) const {
  std::lock_guard lock(mutex_);
  const auto it = phones_.find(serial);
  if (it == phones_.end() || !it->second.checked_at) return true;
  const Phone& phone = it->second;
  const auto now = clock_.now();
  // A read the phone left unanswered told nothing, so the next comes soon rather than at the
  // phone's next turn; the one that makes it unreachable puts it on the probes' back-off.
  const bool retry =
      phone.unanswered_reads > 0 && phone.unanswered_reads < PHONE_UNANSWERED_READS_UNREACHABLE;
  // Nothing on a phone out of service changes by itself: reading it between probes would only
  // disturb it.
  if (phone.out && !phone.probing) {
    if (phone.app_probe || now < phone.probe_at) return false;
    return !retry || now - *phone.checked_at >= PHONE_CHECK_RETRY;
  }
  return now - *phone.checked_at >= (retry ? PHONE_CHECK_RETRY : PHONE_CHECK_INTERVAL);
}

void PhoneService::take_out(Phone& phone, std::string reason, std::string reason_text,
                            bool for_check, std::vector<ServiceChange>& changes) {
  const bool was_out = phone.out;
  phone.out = true;
  phone.out_for_check = for_check;
  phone.probing = false;
  phone.app_probe = false;
  phone.reason = std::move(reason);
  phone.reason_text = std::move(reason_text);
  phone.probe_at =
      clock_.now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(phone.backoff);
  phone.probe_wall = clock_.wall_now() +
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(phone.backoff);
  const std::string when = minutes_text(phone.backoff);
  phone.backoff = std::min(phone.backoff * 2, PHONE_PROBE_MAX_BACKOFF);
  changes.push_back({"err", (was_out ? "仍然停用：" : "停止派任务：") + phone.reason_text + "，" +
                                when + "后再检查"});
}

void PhoneService::bring_back(Phone& phone, std::vector<ServiceChange>& changes) {
  if (!phone.out) return;
  phone.out = false;
  phone.probing = false;
  phone.app_probe = false;
  phone.reason.clear();
  phone.reason_text.clear();
  phone.failures_in_row = 0;
  changes.push_back({"ok", "恢复派任务"});
}

std::vector<ServiceChange> PhoneService::record_checks(const std::string& serial,
                                                       std::vector<CheckResult> checks) {
  std::vector<ServiceChange> changes;
  std::lock_guard lock(mutex_);
  Phone& phone = phones_[serial];
  const auto now = clock_.now();
  const auto wall = clock_.wall_now();
  const bool probe_due = phone.out && !phone.probing && now >= phone.probe_at;

  // What the phone answered replaces what it said before. A check it left unanswered is
  // unknown: it keeps its earlier answer, marked stale, and one never answered is not shown.
  std::string unanswered;
  std::vector<CheckResult> shown;
  std::set<std::string> stale;
  for (auto& c : checks) {
    if (c.unanswered.empty()) {
      phone.answered_wall[c.id] = wall;
      shown.push_back(std::move(c));
      continue;
    }
    if (unanswered.empty()) unanswered = c.unanswered;
    const auto earlier = std::find_if(phone.checks.begin(), phone.checks.end(),
                                      [&](const CheckResult& e) { return e.id == c.id; });
    if (earlier == phone.checks.end()) continue;
    shown.push_back(*earlier);
    stale.insert(c.id);
  }
  phone.checks = std::move(shown);
  phone.stale = std::move(stale);
  phone.checked_at = now;
  phone.checked_wall = wall;
  if (unanswered.empty()) {
    phone.unanswered_reads = 0;
    phone.unanswered.clear();
  } else {
    ++phone.unanswered_reads;
    phone.unanswered = unanswered;
  }
  const auto answered = [&](const CheckResult& c) { return phone.stale.count(c.id) == 0; };

  const CheckResult* blocker = nullptr;
  bool keyboard_failed = false;
  for (const auto& c : phone.checks) {
    if (c.status != CheckStatus::kFailure || !answered(c)) continue;
    if (c.id == CHECK_ADB_KEYBOARD) keyboard_failed = true;
    if (!blocker && blocking(c.id)) blocker = &c;
  }
  if (blocker) {
    // Taken out at once; while out, only a due probe moves its next probe further away.
    if (!phone.out || probe_due || phone.reason != blocker->id)
      take_out(phone, blocker->id,
               std::string(check_label(blocker->id)) + "检查未通过（" + blocker->detail + "）",
               true, changes);
  } else if (!unanswered.empty()) {
    // A phone that answers nothing time after time cannot take a task either; before that, its
    // service stays as it was, and so does its probe's back-off.
    const std::string_view unreachable = phone_cause_id(PhoneCause::kUnreachable);
    if (phone.unanswered_reads >= PHONE_UNANSWERED_READS_UNREACHABLE) {
      if (!phone.out || probe_due || phone.reason != unreachable)
        take_out(phone, std::string(unreachable),
                 std::string(cause_text(PhoneCause::kUnreachable)) + "（连续 " +
                     std::to_string(phone.unanswered_reads) + " 次检查没有应答：" + unanswered +
                     "）",
                 true, changes);
    } else {
      changes.push_back({"warn", "检查没有应答（" + unanswered + "），" +
                                     (phone.stale.empty() ? "" : "沿用之前的检查结果，") +
                                     (phone.out ? "" : "照常派任务，") +
                                     minutes_text(PHONE_CHECK_RETRY) + "后再读"});
    }
  } else if (phone.out && !phone.probing && !phone.app_probe &&
             (phone.out_for_check || probe_due)) {
    const auto cause = phone.last_cause;
    const bool gone =
        !cause || (*cause == PhoneCause::kInputMethod ? !keyboard_failed : checks_see(*cause));
    if (gone) {
      bring_back(phone, changes);
    } else if (app_shows(*cause)) {
      phone.app_probe = true;
      changes.push_back({"info", "检查通过，打开得物看是否已登录（不领任务）"});
    } else if (!checks_see(*cause)) {
      phone.probing = true;
      changes.push_back({"info", "检查通过，下一个任务用来确认" + std::string(cause_text(*cause)) +
                                     "是否已解决"});
    } else if (probe_due) {
      take_out(phone, phone.reason, phone.reason_text, false, changes);
    }
  }

  // The health pause, with its hysteresis: paused below one level, resumed at the other.
  const bool was_paused = phone.low_battery || phone.too_hot;
  for (const auto& c : phone.checks) {
    if (!c.value || !answered(c)) continue;
    if (c.id == CHECK_BATTERY_LEVEL) {
      if (*c.value < HEALTH_BATTERY_PAUSE_PERCENT) phone.low_battery = true;
      if (*c.value >= HEALTH_BATTERY_RESUME_PERCENT) phone.low_battery = false;
    } else if (c.id == CHECK_BATTERY_TEMPERATURE) {
      if (*c.value >= HEALTH_TEMPERATURE_PAUSE_C) phone.too_hot = true;
      if (*c.value <= HEALTH_TEMPERATURE_RESUME_C) phone.too_hot = false;
    }
  }
  const bool paused = phone.low_battery || phone.too_hot;
  if (paused && !was_paused) {
    changes.push_back({"warn", phone.too_hot ? "手机过热，暂停派任务，降到 37 °C 以下再继续"
                                             : "电量过低，暂停派任务，充到 30% 再继续"});
  } else if (!paused && was_paused) {
    changes.push_back({"ok", "电量和温度恢复正常，继续派任务"});
  }
  return changes;
}

bool PhoneService::app_probe_due(const std::string& serial) const {
  std::lock_guard lock(mutex_);
  const auto it = phones_.find(serial);
  return it != phones_.end() && it->second.out && it->second.app_probe;
}

std::vector<ServiceChange> PhoneService::record_app_probe(const std::string& serial,
                                                          const AppProbeResult& result) {
  std::vector<ServiceChange> changes;
  std::lock_guard lock(mutex_);
  const auto it = phones_.find(serial);
  if (it == phones_.end() || !it->second.out || !it->second.app_probe) return changes;
  Phone& phone = it->second;
  phone.app_probe = false;
  switch (result.verdict) {
    case AppProbeVerdict::kReady:
      changes.push_back({"info", "得物已打开首页"});
      phone.last_cause.reset();
      bring_back(phone, changes);
      break;
    case AppProbeVerdict::kLoggedOut:
      take_out(phone, std::string(phone_cause_id(PhoneCause::kLoggedOut)),
               "得物仍未登录（打开得物看到登录页）", false, changes);
      break;
    case AppProbeVerdict::kFailed:
      // The cause is still unknown to be gone: it stays, with what kept the look from showing.
      take_out(phone, phone.reason,
               std::string(cause_text(phone.last_cause.value_or(PhoneCause::kLoggedOut))) +
                   "，打开得物未能确认（" + result.detail + "）",
               false, changes);
      break;
  }
  return changes;
}

std::vector<ServiceChange> PhoneService::record_task(const std::string& serial, bool succeeded,
                                                     std::string_view error) {
  std::vector<ServiceChange> changes;
  std::lock_guard lock(mutex_);
  Phone& phone = phones_[serial];
  const auto cause = succeeded ? std::nullopt : phone_failure_cause(error);
  if (!cause) {
    // The phone did its part: the run of failures ends, and so does a probe.
    phone.failures_in_row = 0;
    phone.last_cause.reset();
    if (succeeded) phone.backoff = PHONE_PROBE_FIRST_BACKOFF;
    if (phone.probing) bring_back(phone, changes);
    return changes;
  }
  ++phone.failures_in_row;
  phone.last_cause = cause;
  if (phone.probing || (!phone.out && phone.failures_in_row >= PHONE_FAILURES_OUT_OF_SERVICE)) {
    take_out(phone, std::string(phone_cause_id(*cause)),
             "连续 " + std::to_string(phone.failures_in_row) + " 个任务失败（" +
                 std::string(cause_text(*cause)) + "）",
             false, changes);
  }
  return changes;
}

bool PhoneService::serves(const std::string& serial) const {
  std::lock_guard lock(mutex_);
  const auto it = phones_.find(serial);
  if (it == phones_.end()) return true;
  const Phone& phone = it->second;
  if (phone.low_battery || phone.too_hot) return false;
  return !phone.out || phone.probing;
}

std::map<std::string, PhoneServiceView> PhoneService::views() const {
  std::lock_guard lock(mutex_);
  std::map<std::string, PhoneServiceView> out;
  for (const auto& [serial, phone] : phones_) {
    PhoneServiceView v;
    v.out_of_service = phone.out;
    v.reason = phone.reason;
    v.reason_text = phone.reason_text;
    v.probing = phone.probing;
    if (phone.out && !phone.probing)
      v.probe_at = detail::local_time_text(phone.probe_wall, "%H:%M");
    v.failures_in_row = phone.failures_in_row;
    v.paused = phone.too_hot ? "too_hot" : phone.low_battery ? "battery_low" : "";
    v.checks = phone.checks;
    if (phone.checked_at) v.checked_at = detail::local_time_text(phone.checked_wall, "%H:%M");
    for (const auto& id : phone.stale)
      v.stale.emplace(id, detail::local_time_text(phone.answered_wall.at(id), "%H:%M"));
    v.unanswered = phone.unanswered;
    v.unanswered_reads = phone.unanswered_reads;
    out.emplace(serial, std::move(v));
  }
  return out;
}

}  // namespace vtq
