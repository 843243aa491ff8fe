// Which phones serve: failure causes, the run of failures, probes with their back-off and the
// health pause, all on the fake clock.

#include "agent/runner/phone_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "agent/doctor/phone_checks.h"
#include "in_process_adb.h"
#include "scenario.h"
#include "support/dewu_scenario.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace vtq {
namespace {

TEST(PhoneFailureCause, ClassifiesTheTextsTasksFailWith) {
  const struct {
    const char* error;
    const char* cause;  // nullptr: not the phone's
  } cases[] = {
      {"采集失败（重试 3 次）：得物要求登录，请在设备上重新登录采集账号", "logged_out"},
      {"采集失败（重试 3 次）：命令执行失败: adb -s A shell monkey -p com.shizhuang.duapp\n"
       "** No activities found to run, monkey aborted.",
       "app_missing"},
      {"采集失败（重试 3 次）：命令执行失败: adb -s A shell ime set x\nUnknown input method x "
       "cannot be selected",
       "input_method"},
      {"采集失败（重试 3 次）：[ERROR] 搜索词输入失败：Dior", "input_method"},
      {"采集失败（重试 1 次）：ADBKeyboard 未安装或未启用", "input_method"},
      {"采集失败（重试 1 次）：得物未安装", "app_missing"},
      {"采集失败（重试 3 次）：uiautomator dump 连续 3 次超时（每次 8 秒），手机太慢或界面一直在变",
       "dump_timeout"},
      {"采集失败（重试 3 次）：手机已锁屏，需要解锁", "locked"},
      {"采集失败（重试 3 次）：uiautomator dump 多次重试后仍失败，远端 XML 未生成。",
       "dump_timeout"},
      {"采集失败（重试 3 次）：[ERROR] 详情页 dump 失败", "dump_timeout"},
      {"采集失败（重试 3 次）：命令执行失败: adb -s A shell ls\nTimed out after 8s",
       "dump_timeout"},
      {"采集失败（重试 3 次）：命令执行失败: adb -s A pull\nerror: device 'A' not found",
       "unreachable"},
      {"采集失败（重试 3 次）：error: device offline", "unreachable"},
      {"未能打开商品详情页（原因：手机已断开：error: device 'A' not found）", "unreachable"},
      {"未能打开商品详情页（原因：得物 版本 6.2.0 的页面无法识别）", "app_version"},
      {"设备已断开", "unreachable"},
      {"采集失败（重试 3 次）：屏幕已锁，无法操作", "locked"},
      {"采集失败（重试 3 次）：mCurrentFocus=Window{StatusBar Keyguard}", "locked"},
      // The cloud's and the product's causes never count against the phone.
      {"采集失败（重试 3 次）：命中得物风控，需要降低采集频率或人工过验证", nullptr},
      {"采集失败（重试 3 次）：[ERROR] 搜索无结果：Dior 999", nullptr},
      // A product cause noted in the failure names the step that failed, whatever dumps failed
      // before it and recovered.
      {"采集失败（重试 3 次）：未能打开商品详情页（原因：搜索无结果：Dior 999）", nullptr},
      {"采集失败（重试 3 次）：未能打开商品详情页（原因：商品页没有显示价格）", nullptr},
      {"采集失败（重试 3 次）：未解析到任何价格", nullptr},
      {"'entry_value'", nullptr},
      {"采集失败（重试 0 次）：节点正在停止，未开始采集", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const auto cause = phone_failure_cause(c.error);
    if (!c.cause) {
      EXPECT_FALSE(cause) << phone_cause_id(*cause);
    } else {
      ASSERT_TRUE(cause);
      EXPECT_EQ(phone_cause_id(*cause), c.cause);
    }
  }
}

// The checks of a phone, healthy but for the given battery readings.
std::vector<CheckResult> readings(double level, double celsius) {
  return {check_ok(CHECK_ADB_STATE, "online"), check_ok(CHECK_APP, "7.0"),
          check_ok(CHECK_BATTERY_LEVEL, "", level),
          check_ok(CHECK_BATTERY_TEMPERATURE, "", celsius)};
}

TEST(PhoneService, HealthPausesNewTasksWithHysteresis) {
  testing::FakeClock clock;
  PhoneService service(clock);
  const struct {
    double level, celsius;
    bool serves;
    const char* paused;
  } steps[] = {
      {50, 30, true, ""},
      {19, 30, false, "battery_low"},
      {25, 30, false, "battery_low"},
      {29, 30, false, "battery_low"},
      {30, 30, true, ""},
      {25, 30, true, ""},
      {25, 40, false, "too_hot"},
      {25, 38, false, "too_hot"},
      {25, 37, true, ""},
      {25, 39.9, true, ""},
      {10, 45, false, "too_hot"},
      {10, 36, false, "battery_low"},
      {35, 36, true, ""},
  };
  int pauses = 0, resumes = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(std::to_string(s.level) + "% " + std::to_string(s.celsius) + "°C");
    EXPECT_TRUE(service.checks_due("A"));
    for (const auto& change : service.record_checks("A", readings(s.level, s.celsius))) {
      pauses += change.level == "warn";
      resumes += change.level == "ok";
    }
    EXPECT_EQ(service.serves("A"), s.serves);
    EXPECT_EQ(service.views().at("A").paused, s.paused);
    EXPECT_FALSE(service.views().at("A").out_of_service);  // a pause is not out of service
    EXPECT_FALSE(service.checks_due("A"));
    clock.advance(PHONE_CHECK_INTERVAL);
  }
  EXPECT_EQ(pauses, 3);
  EXPECT_EQ(resumes, 3);
}

TEST(PhoneService, BlockingCheckKeepsAPhoneOutUntilItPassesAtAProbe) {
  testing::FakeClock clock;
  PhoneService service(clock);
  const auto broken = [] {
    return std::vector<CheckResult>{
        check_ok(CHECK_ADB_STATE, "online"), check_failure(CHECK_APP, "没有安装得物", "安装得物"),
        check_warning(CHECK_STAY_AWAKE, "会息屏", "打开不锁定屏幕")};  // a warning never blocks
  };
  service.record_checks("A", broken());
  EXPECT_FALSE(service.serves("A"));
  EXPECT_EQ(service.views().at("A").reason, "app");
  // Probes come after 5, 10, 20, 40, 60, 60 minutes while it stays broken.
  for (double minutes : {5.0, 10.0, 20.0, 40.0, 60.0, 60.0}) {
    SCOPED_TRACE(minutes);
    clock.advance(Clock::Seconds(minutes * 60 - 1));
    // Not read in between, however long the wait: only its probe reads it.
    EXPECT_FALSE(service.checks_due("A"));
    EXPECT_FALSE(service.serves("A"));
    clock.advance(Clock::Seconds(1));
    ASSERT_TRUE(service.checks_due("A"));
    const auto changes = service.record_checks("A", broken());
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].level, "err");
  }
  clock.advance(PHONE_PROBE_MAX_BACKOFF);
  const auto changes = service.record_checks("A", readings(80, 30));
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].message, "恢复派任务");
  EXPECT_TRUE(service.serves("A"));
  EXPECT_EQ(service.views().at("A").reason, "");
}

TEST(PhoneService, CausesTheChecksSeeEndAtTheProbeOthersNeedTheAppOrATask) {
  enum class Probe { kChecks, kApp, kTask };
  const struct {
    const char* error;
    Probe probe;
  } cases[] = {
      {"得物要求登录，请在设备上重新登录采集账号", Probe::kApp},
      {"详情页 dump 失败", Probe::kTask},
      {"** No activities found to run, monkey aborted.", Probe::kChecks},
      {"error: device 'A' not found", Probe::kChecks},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    testing::FakeClock clock;
    PhoneService service(clock);
    service.record_checks("A", readings(80, 30));
    // A cause elsewhere breaks the run; a success ends it.
    service.record_task("A", false, c.error);
    service.record_task("A", false, "命中得物风控");
    service.record_task("A", false, c.error);
    service.record_task("A", false, c.error);
    EXPECT_TRUE(service.serves("A"));
    EXPECT_EQ(service.record_task("A", false, c.error).size(), 1u);
    EXPECT_FALSE(service.serves("A"));
    EXPECT_EQ(service.views().at("A").failures_in_row, 3);
    clock.advance(PHONE_PROBE_FIRST_BACKOFF);
    ASSERT_TRUE(service.checks_due("A"));
    service.record_checks("A", readings(80, 30));
    EXPECT_EQ(service.serves("A"), c.probe != Probe::kApp);
    EXPECT_EQ(service.app_probe_due("A"), c.probe == Probe::kApp);
    EXPECT_EQ(service.views().at("A").probing, c.probe == Probe::kTask);
    EXPECT_EQ(service.views().at("A").out_of_service, c.probe != Probe::kChecks);
    if (c.probe == Probe::kApp) {
      // Still logged out, then a look that shows nothing: out each time, the back-off doubling,
      // no task and no checks in between; then the app is up.
      const AppProbeResult looks[] = {{AppProbeVerdict::kLoggedOut, "得物要求登录"},
                                      {AppProbeVerdict::kFailed, "未能确认首页已打开"}};
      Clock::Seconds backoff = PHONE_PROBE_FIRST_BACKOFF * 2;
      for (const auto& look : looks) {
        SCOPED_TRACE(look.detail);
        const auto changes = service.record_app_probe("A", look);
        ASSERT_EQ(changes.size(), 1u);
        EXPECT_EQ(changes[0].level, "err");
        EXPECT_FALSE(service.serves("A"));
        EXPECT_FALSE(service.app_probe_due("A"));
        EXPECT_EQ(service.views().at("A").reason, "logged_out");
        clock.advance(backoff - Clock::Seconds(1));
        EXPECT_FALSE(service.checks_due("A"));
        clock.advance(Clock::Seconds(1));
        ASSERT_TRUE(service.checks_due("A"));
        service.record_checks("A", readings(80, 30));
        EXPECT_TRUE(service.app_probe_due("A"));
        backoff *= 2;
      }
      const auto changes = service.record_app_probe("A", {AppProbeVerdict::kReady, ""});
      ASSERT_EQ(changes.size(), 2u);
      EXPECT_EQ(changes[1].message, "恢复派任务");
      EXPECT_TRUE(service.serves("A"));
      EXPECT_FALSE(service.app_probe_due("A"));
      EXPECT_EQ(service.views().at("A").failures_in_row, 0);
      // A look taken again changes nothing.
      EXPECT_TRUE(service.record_app_probe("A", {AppProbeVerdict::kLoggedOut, ""}).empty());
      continue;
    }
    if (c.probe != Probe::kTask) continue;
    // The probe fails: out again, the next probe twice as far.
    service.record_task("A", false, c.error);
    EXPECT_FALSE(service.serves("A"));
    clock.advance(PHONE_PROBE_FIRST_BACKOFF);
    EXPECT_FALSE(service.checks_due("A"));
    clock.advance(PHONE_PROBE_FIRST_BACKOFF);
    service.record_checks("A", readings(80, 30));
    service.record_task("A", true, "");
    EXPECT_TRUE(service.serves("A"));
    EXPECT_FALSE(service.views().at("A").out_of_service);
  }
}

// Phone A's checks as the running node reads them, through the simulated phone.
std::vector<CheckResult> read_checks(sim::InProcessAdb& phones) {
  std::vector<CheckResult> checks = {check_ok(CHECK_ADB_STATE, "已连接")};
  for (auto& c :
       check_phone(phones, "adb", "A", "com.android.adbkeyboard/.AdbIME", {DISPLAY_BUNDLED_SIZE}))
    checks.push_back(std::move(c));
  return checks;
}

// The bundled healthy phone A with `top` added to its scenario.
sim::Scenario healthy_phone_with(const nlohmann::json& top, const testing::TempDir& dir) {
  nlohmann::json scenario = testing::dewu_scenario();
  for (const auto& [key, value] : top.items()) scenario[key] = value;
  const auto file = dir.path() / "scenario.json";
  std::ofstream(file) << scenario.dump(2);
  return sim::load_scenario(file);
}

nlohmann::json stall(const char* command, int skip) {
  return {{"faults", {{{"match", command}, {"effect", "hang"}, {"skip", skip}, {"times", 1}}}}};
}

// A check command that gets no answer, or a phone gone from adb for a moment, tells nothing of
// the phone: it keeps serving, its earlier answers shown as such, and it is asked again soon.
TEST(PhoneService, AnUnansweredCheckIsUnknownAndThePhoneKeepsServing) {
  const struct {
    const char* name;
    nlohmann::json top;
    bool answered_before;  // the phone's checks were read well once before
    const char* stale_id;  // the check whose earlier answer is shown
    std::string words;     // what adb left the read with
  } rows[] = {
      {"getprop", stall("getprop", 1), true, "android_version",
       "「getprop ro.build.version.release」5 秒内没有应答"},
      {"dumpsys package", stall("dumpsys package", 1), true, "app",
       "「dumpsys package com.shizhuang.duapp」5 秒内没有应答"},
      {"locksettings", stall("locksettings", 1), true, "screen_lock",
       "「locksettings get-disabled」5 秒内没有应答"},
      {"the first getprop of a new phone", stall("getprop", 0), false, nullptr,
       "「getprop ro.build.version.release」5 秒内没有应答"},
      // Its hub drops right after the first read and is back half a minute later.
      {"away from its hub for a moment",
       {{"hubs",
         {{"hub",
           {{"serials", {"A"}},
            {"drop_after_commands", phone_check_commands("com.android.adbkeyboard").size()},
            {"back_after_ms", 30000}}}}}},
       true,
       "android_version",
       "手机已断开：error: device 'A' not found"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::TempDir dir;
    testing::FakeClock clock;
    sim::InProcessAdb phones(healthy_phone_with(row.top, dir), {"A"}, false, &clock);
    PhoneService service(clock);
    std::string answered_at;
    std::size_t answered_checks = 0;
    if (row.answered_before) {
      EXPECT_TRUE(service.record_checks("A", read_checks(phones)).empty());
      answered_at = service.views().at("A").checked_at;
      answered_checks = service.views().at("A").checks.size();
      clock.advance(PHONE_CHECK_INTERVAL);
    }
    ASSERT_TRUE(service.checks_due("A"));
    const auto changes = service.record_checks("A", read_checks(phones));
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].level, "warn");
    EXPECT_EQ(changes[0].message, "检查没有应答（" + row.words + "），" +
                                      (row.answered_before ? "沿用之前的检查结果，" : "") +
                                      "照常派任务，1 分钟后再读");
    EXPECT_TRUE(service.serves("A"));
    PhoneServiceView view = service.views().at("A");
    EXPECT_FALSE(view.out_of_service);
    EXPECT_EQ(view.reason, "");
    EXPECT_EQ(view.unanswered, row.words);
    EXPECT_EQ(view.unanswered_reads, 1);
    // Nothing the phone left unanswered shows as a failure: an earlier answer is shown, marked
    // with its time, and a check never answered is not shown.
    for (const auto& c : view.checks) EXPECT_EQ(c.status, CheckStatus::kOk) << c.id;
    if (row.stale_id) {
      ASSERT_EQ(view.stale.count(row.stale_id), 1u);
      EXPECT_EQ(view.stale.at(row.stale_id), answered_at);
      EXPECT_EQ(view.checks.size(), answered_checks);
    } else {
      EXPECT_TRUE(view.stale.empty());
      ASSERT_EQ(view.checks.size(), 1u);
      EXPECT_EQ(view.checks[0].id, CHECK_ADB_STATE);
    }

    // Asked again a minute later, not ten, and then the answers are fresh.
    clock.advance(PHONE_CHECK_RETRY - Clock::Seconds(1));
    EXPECT_FALSE(service.checks_due("A"));
    clock.advance(Clock::Seconds(1));
    ASSERT_TRUE(service.checks_due("A"));
    EXPECT_TRUE(service.record_checks("A", read_checks(phones)).empty());
    view = service.views().at("A");
    EXPECT_TRUE(view.stale.empty());
    EXPECT_EQ(view.unanswered, "");
    EXPECT_EQ(view.unanswered_reads, 0);
    for (std::string_view id : {CHECK_ANDROID_VERSION, CHECK_APP, CHECK_SCREEN_LOCK}) {
      const auto c = std::find_if(view.checks.begin(), view.checks.end(),
                                  [&](const CheckResult& r) { return r.id == id; });
      ASSERT_NE(c, view.checks.end()) << id;
      EXPECT_EQ(c->status, CheckStatus::kOk) << id;
    }
    EXPECT_TRUE(service.serves("A"));
  }
}

// The checks a phone that answers nothing leaves: every reading command after adb_state unknown.
std::vector<CheckResult> unanswered_read() {
  std::vector<CheckResult> checks = {check_ok(CHECK_ADB_STATE, "已连接")};
  for (std::string_view id : {CHECK_ANDROID_VERSION, CHECK_APP, CHECK_SCREEN_LOCK}) {
    CheckResult c = check_failure(id, "未检查：「getprop ro.build.version.release」5 秒内没有应答",
                                  "拔插数据线");
    c.unanswered = "「getprop ro.build.version.release」5 秒内没有应答";
    checks.push_back(std::move(c));
  }
  return checks;
}

// Unanswered reads neither take a phone out nor bring one back, nor move its probe; the third in
// a row makes it unreachable, with adb's words, until a read is answered.
TEST(PhoneService, ThreeUnansweredReadsInARowMakeAPhoneUnreachable) {
  const std::string words = "「getprop ro.build.version.release」5 秒内没有应答";
  const struct {
    const char* name;
    std::vector<CheckResult> first;  // what its checks said before
    const char* reason;              // why it is out while its reads go unanswered
    const char* unreachable;         // the change the third read makes
    Clock::Seconds probe;            // when it is probed then
  } rows[] = {
      {"in service", readings(80, 30), "", "停止派任务", PHONE_PROBE_FIRST_BACKOFF},
      {"out for its app, at its probe",
       {check_ok(CHECK_ADB_STATE, "online"), check_failure(CHECK_APP, "没有安装得物", "安装得物")},
       "app",
       "仍然停用",
       PHONE_PROBE_FIRST_BACKOFF * 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::FakeClock clock;
    PhoneService service(clock);
    service.record_checks("A", row.first);
    clock.advance(std::string_view(row.reason).empty() ? PHONE_CHECK_INTERVAL
                                                       : PHONE_PROBE_FIRST_BACKOFF);
    for (int read = 1; read < PHONE_UNANSWERED_READS_UNREACHABLE; ++read) {
      SCOPED_TRACE(read);
      ASSERT_TRUE(service.checks_due("A"));
      const auto changes = service.record_checks("A", unanswered_read());
      ASSERT_EQ(changes.size(), 1u);
      EXPECT_EQ(changes[0].level, "warn");
      EXPECT_EQ(service.views().at("A").reason, row.reason);
      EXPECT_EQ(service.views().at("A").unanswered_reads, read);
      clock.advance(PHONE_CHECK_RETRY);
    }
    ASSERT_TRUE(service.checks_due("A"));
    const auto changes = service.record_checks("A", unanswered_read());
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].level, "err");
    EXPECT_EQ(changes[0].message,
              std::string(row.unreachable) + "：手机连不上（连续 3 次检查没有应答：" + words +
                  "），" + std::to_string(int(row.probe.count() / 60)) + " 分钟后再检查");
    EXPECT_FALSE(service.serves("A"));
    EXPECT_EQ(service.views().at("A").reason, "unreachable");
    clock.advance(row.probe - Clock::Seconds(1));
    EXPECT_FALSE(service.checks_due("A"));
    clock.advance(Clock::Seconds(1));
    ASSERT_TRUE(service.checks_due("A"));
    const auto back = service.record_checks("A", readings(80, 30));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].message, "恢复派任务");
    EXPECT_TRUE(service.serves("A"));
    EXPECT_EQ(service.views().at("A").unanswered_reads, 0);
  }
}

}  // namespace
}  // namespace vtq
