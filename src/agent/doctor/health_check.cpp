/*
 * Builds check results and turns their statuses and ids into words. The three public constructors
 * go through one helper, which moves the texts into place, and the ok variant passes an empty fix.
 * The helper leaves the unanswered text empty, so a caller that got no answer sets it on the
 * returned result.
 */
#include "agent/doctor/health_check.h"

#include <array>
#include <utility>

namespace vtq {

std::string_view check_status_name(CheckStatus status) {
  // Leaving the switch for failure means a value outside the enumerators reads "failure".
  switch (status) {
    case CheckStatus::kOk:
      return "ok";
    case CheckStatus::kWarning:
      return "warning";
    case CheckStatus::kFailure:
      break;
  }
  return "failure";
}

std::string_view check_label(std::string_view id) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> LABELS = {{
      {"adb", "adb 程序"},
      {"adb_server", "adb 服务"},
      {"data_dir", "数据目录"},
      {"cloud", "云端与令牌"},
      {"clock", "时钟"},
      {"adb_state", "连接状态"},
      {"android_version", "Android 版本"},
      {"app", "得物 App"},
      {"adb_keyboard", "ADBKeyboard"},
      {"display", "屏幕分辨率"},
      {"font_scale", "字体大小"},
      {"screen_lock", "锁屏"},
      {"stay_awake", "充电时常亮"},
      {"battery_level", "电量"},
      {"battery_temperature", "电池温度"},
      {"storage", "手机存储"},
  }};
  // A linear search over 16 entries. An unknown id comes back as the same view, not a copy, so the
  // characters behind it must outlive the returned label; known ids give views of static text.
  for (const auto& [key, label] : LABELS)
    if (key == id) return label;
  return id;
}

namespace {
CheckResult make(std::string_view id, CheckStatus status, std::string detail, std::string fix,
                 std::optional<double> value) {
  CheckResult result;
  result.id = std::string(id);
  result.status = status;
  result.detail = std::move(detail);
  result.fix = std::move(fix);
  result.value = value;
  return result;
}
}  // namespace

CheckResult check_ok(std::string_view id, std::string detail, std::optional<double> value) {
  return make(id, CheckStatus::kOk, std::move(detail), {}, value);
}
CheckResult check_warning(std::string_view id, std::string detail, std::string fix,
                          std::optional<double> value) {
  return make(id, CheckStatus::kWarning, std::move(detail), std::move(fix), value);
}
CheckResult check_failure(std::string_view id, std::string detail, std::string fix,
                          std::optional<double> value) {
  return make(id, CheckStatus::kFailure, std::move(detail), std::move(fix), value);
}

}  // namespace vtq
