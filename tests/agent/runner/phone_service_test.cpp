// Which phones serve: failure causes, the run of failures, probes with their back-off and the
// health pause, all on the fake clock.

#include "agent/runner/phone_service.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/doctor/phone_checks.h"
#include "support/fake_clock.h"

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

}  // namespace
}  // namespace vtq
