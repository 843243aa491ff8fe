/*
 * Builds the JSON document behind the status page. status_json starts from the snapshot's own map
 * and widens each phone row in place with its adb state, operator hint, service state, check
 * results and last screen, then adds the node-wide values. status_json_text serialises that
 * document to text, which the HTTP server sends both as a plain answer and inside its event
 * stream. Nothing here keeps state between calls.
 */
#include "agent/status/status_json.h"

#include <cmath>

#include "agent/doctor/health_check.h"
#include "agent/status/run_pages.h"

namespace vtq {

std::string device_hint(std::string_view adb_state) {
  if (adb_state == "unauthorized") return "在手机上确认「允许 USB 调试」的提示，然后重新插拔";
  if (adb_state == "offline")
    return "手机已断开：重新插拔数据线；仍不行就在手机上关闭再打开 USB 调试";
  if (adb_state == "no permissions")
    return "没有 USB 权限：安装 Android 的 udev 规则、把当前用户加入 plugdev 组，然后重新插拔手机";
  if (adb_state == "recovery" || adb_state == "bootloader" || adb_state == "sideload" ||
      adb_state == "rescue")
    return "手机不在正常系统里：重启进入系统";
  if (adb_state == "authorizing" || adb_state == "connecting")
    return "正在连接：稍等片刻，或在手机上确认调试提示";
  if (adb_state.empty() || adb_state == "online") return "";
  return "adb 显示此手机不可用：重新插拔数据线，仍不行就重启这台手机";
}

Json status_json(const RunnerSnapshot& snapshot, std::string_view version, double uptime_seconds,
                 const std::map<std::string, LastScreen>& screens) {
  Json out = snapshot.to_json();
  const Json last_screens = last_screens_json(screens);
  // If the key were missing, this access would create a null value whose size is 0, and the loop
  // would do nothing.
  Json& rows = out["devices"];
  // Rows and devices are paired by position, so to_json must list phones in the order of
  // snapshot.devices; the double bound keeps a length mismatch from reading past either list.
  for (std::size_t i = 0; i < rows.size() && i < snapshot.devices.size(); ++i) {
    const DeviceSnapshot& d = snapshot.devices[i];
    rows[i]["adb_state"] = d.adb_state;
    // An unfit phone's detail already carries its fix; the row says which check it failed.
    rows[i]["hint"] = device_hint(d.adb_state);
    rows[i]["display"] = d.display;
    rows[i]["unfit"] = d.unfit_kind;
    // Whole seconds, rounded down: 12.9 becomes 12.0, and a phone without an elapsed time gets
    // null, not 0.
    rows[i]["elapsed_seconds"] =
        d.elapsed_seconds ? Json(std::floor(*d.elapsed_seconds)) : Json(nullptr);
    const PhoneServiceView& service = d.service;
    rows[i]["out_of_service"] = service.out_of_service;
    rows[i]["out_of_service_reason"] = service.reason;
    rows[i]["out_of_service_text"] = service.reason_text;
    rows[i]["probe_at"] = service.probe_at.empty() ? Json(nullptr) : Json(service.probe_at);
    rows[i]["probing"] = service.probing;
    rows[i]["paused"] = service.paused.empty() ? Json(nullptr) : Json(service.paused);
    rows[i]["checked_at"] = service.checked_at.empty() ? Json(nullptr) : Json(service.checked_at);
    rows[i]["checks_unanswered"] =
        service.unanswered.empty() ? Json(nullptr) : Json(service.unanswered);
    rows[i]["checks_unanswered_reads"] = service.unanswered_reads;
    Json checks = Json::object();
    for (const auto& c : service.checks) {
      const auto stale = service.stale.find(c.id);
      Json check = Json::object();
      check["status"] = std::string(check_status_name(c.status));
      check["detail"] = c.detail;
      check["fix"] = c.fix;
      check["value"] = c.value ? Json(*c.value) : Json(nullptr);
      // A check the latest read left unanswered shows its earlier answer, and says when that was.
      check["stale"] = stale != service.stale.end();
      check["answered_at"] = stale != service.stale.end() ? stale->second : service.checked_at;
      // Checks are keyed by id, so a second check with the same id would replace the first.
      checks[c.id] = std::move(check);
    }
    rows[i]["checks"] = std::move(checks);
    const auto screen = last_screens.find(d.serial);
    rows[i]["last_screen"] = screen != last_screens.end() ? *screen : Json(nullptr);
  }
  out["version"] = std::string(version);
  out["uptime_seconds"] = std::floor(uptime_seconds);
  out["outcomes_pending"] = snapshot.outcomes_pending;
  out["data_bytes"] = snapshot.data_bytes;
  out["data_budget_bytes"] = snapshot.data_budget_bytes;
  return out;
}

std::string status_json_text(const RunnerSnapshot& snapshot, std::string_view version,
                             double uptime_seconds,
                             const std::map<std::string, LastScreen>& screens) {
  // The indent of -1 keeps everything on one line, which the event stream needs: it puts the text
  // behind a single "data: " prefix.
  return status_json(snapshot, version, uptime_seconds, screens)
      .dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace vtq
