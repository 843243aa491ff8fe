// The doctor against in-process simulated phones: a healthy phone passes every check, and each
// way a phone or the node can be set up wrong fails (or warns about) exactly its own check,
// with the mark, the fix, the JSON member and the exit status that belong to it.

#include "agent/doctor/doctor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include "agent/adb/adb_controller.h"
#include "agent/doctor/node_checks.h"
#include "agent/doctor/phone_checks.h"
#include "in_process_adb.h"
#include "scenario.h"
#include "support/temp_dir.h"

namespace vtq {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr const char* SERIAL = "PH1";
const std::string IME = "com.android.adbkeyboard/.AdbIME";

// The cloud: records heartbeats; answers them or throws what a test asks for.
struct FakeCloud {
  std::mutex mutex;  // guards the members below
  std::vector<Json> heartbeats;
  std::function<void()> fault;
};

class FakeLink : public CloudLink {
 public:
  explicit FakeLink(FakeCloud& cloud) : cloud_(cloud) {}
  void close() override {}
  std::optional<Json> heartbeat(const Json& payload) override {
    std::lock_guard lock(cloud_.mutex);
    cloud_.heartbeats.push_back(payload);
    if (cloud_.fault) cloud_.fault();
    return Json{{"poll_interval_seconds", 10}};
  }
  std::optional<Json> next_task() override { throw std::logic_error("the doctor takes no task"); }
  void push_result(const std::string&, const Json&, const std::string&) override {}
  void push_failure(const std::string&, const Json&, const std::string&) override {}
  void push_logs(const std::string&, const Json&) override {}

 private:
  FakeCloud& cloud_;
};

constexpr std::uint64_t GiB = DATA_GIB;

// One doctor run on one simulated phone, everything healthy unless a case changes it.
struct DoctorRun {
  sim::Scenario scenario = sim::load_scenario(fs::path(VTQ_TEST_DATA_DIR) / "dewu");
  DoctorInputs inputs;
  FakeCloud cloud;
  std::vector<std::string> phone_commands;
  // The data directory's file system, whatever the test machine's disk holds: 100 GiB, so the
  // node's default floor is 4 GiB and its budget 10 GiB.
  DiskSpace disk{100 * GiB, 50 * GiB};

  explicit DoctorRun(const fs::path& data_dir) {
    sim::use_serials(scenario, {SERIAL});
    inputs.agent_version = "0.1.1";
    inputs.adb_program = "adb";
    inputs.data_dir = data_dir;
    inputs.disk_space = [this](const fs::path&) { return disk; };
    inputs.server = "https://cloud.test/api";
    inputs.token = "token-for-doctor";
    inputs.keyboard_ime = IME;
    inputs.now = std::chrono::system_clock::from_time_t(1780000000);  // 2026
    inputs.make_link = [this] { return std::make_unique<FakeLink>(cloud); };
  }

  DoctorReport run() {
    sim::InProcessAdb adb(scenario);
    inputs.processes = &adb;
    DoctorReport report = run_doctor(inputs);
    phone_commands = adb.commands(SERIAL);
    return report;
  }
};

const CheckResult* find_check(const DoctorReport& report, std::string_view id) {
  for (const auto& c : report.node)
    if (c.id == id) return &c;
  for (const auto& p : report.phones)
    for (const auto& c : p.checks)
      if (c.id == id) return &c;
  return nullptr;
}

std::vector<std::string> not_ok(const DoctorReport& report) {
  std::vector<std::string> ids;
  for (const auto& c : report.node)
    if (c.status != CheckStatus::kOk) ids.push_back(c.id);
  for (const auto& p : report.phones)
    for (const auto& c : p.checks)
      if (c.status != CheckStatus::kOk) ids.push_back(c.id);
  return ids;
}

const std::vector<std::string> PHONE_IDS = {
    "adb_state",     "android_version",     "app",         "adb_keyboard",
    "display",       "font_scale",          "screen_lock", "stay_awake",
    "battery_level", "battery_temperature", "storage"};
const std::vector<std::string> NODE_IDS = {"adb", "adb_server", "data_dir", "cloud", "clock"};

// A set-up that passes every check.
struct HealthyCase {
  std::string name;
  std::function<void(DoctorRun&)> arrange;
  std::string display;   // what the display check shows
  std::string data_dir;  // part of what the data directory check shows
};

void PrintTo(const HealthyCase& c, std::ostream* os) {
  *os << c.name;
}

class DoctorHealthy : public ::testing::TestWithParam<HealthyCase> {};

TEST_P(DoctorHealthy, PassesEveryCheckWithFixedReadingCommands) {
  const HealthyCase& c = GetParam();
  testing::TempDir tmp;
  DoctorRun setup(tmp.path());
  c.arrange(setup);
  const DoctorReport report = setup.run();

  ASSERT_EQ(report.phones.size(), 1u);
  std::vector<std::string> ids;
  for (const auto& c : report.node) ids.push_back(c.id);
  EXPECT_EQ(ids, NODE_IDS);
  ids.clear();
  for (const auto& c : report.phones[0].checks) ids.push_back(c.id);
  EXPECT_EQ(ids, PHONE_IDS);
  EXPECT_THAT(not_ok(report), ::testing::IsEmpty()) << doctor_text(report);
  EXPECT_EQ(doctor_exit_status(report), 0);
  EXPECT_EQ(find_check(report, "display")->detail, c.display);
  EXPECT_THAT(find_check(report, "data_dir")->detail, HasSubstr(c.data_dir));

  // Only the documented reading commands reach the phone, each one whole (no pipe).
  std::vector<std::string> expected;
  for (const auto& words : phone_check_commands("com.android.adbkeyboard")) {
    std::string line = std::string("-s ") + SERIAL + " shell";
    for (const auto& w : words) line += " " + w;
    expected.push_back(line);
  }
  EXPECT_EQ(setup.phone_commands, expected);

  // The one thing sent: a heartbeat listing the phone, and the output says so.
  ASSERT_EQ(setup.cloud.heartbeats.size(), 1u);
  EXPECT_EQ(setup.cloud.heartbeats[0]["devices"][0]["serial"], SERIAL);
  EXPECT_TRUE(report.heartbeat_sent);
  const std::string text = doctor_text(report);
  EXPECT_THAT(text, HasSubstr("已向云端发送一次心跳"));
  EXPECT_THAT(text, HasSubstr("[✓] 电量          电量 80%"));
  EXPECT_THAT(text, HasSubstr("全部 16 项检查通过。"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("修复：")));

  const Json json = doctor_json(report);
  EXPECT_EQ(json["schema"], 1);
  EXPECT_EQ(json["ok"], true);
  EXPECT_EQ(json["counts"], (Json{{"ok", 16}, {"warning", 0}, {"failure", 0}}));
  EXPECT_EQ(json["heartbeat_sent"], true);
  EXPECT_EQ(json["phones"][0]["serial"], SERIAL);
  EXPECT_EQ(json["phones"][0]["checks"][8], (Json{{"id", "battery_level"},
                                                  {"status", "ok"},
                                                  {"detail", "电量 80%"},
                                                  {"fix", nullptr},
                                                  {"value", 80}}));
}

INSTANTIATE_TEST_SUITE_P(
    AsTheNodeJudges, DoctorHealthy,
    ::testing::Values(
        HealthyCase{"Default", [](DoctorRun&) {}, "1080x2400，密度 440",
                    "可写，剩余 50.0 GB（节点至少留 4.0 GB，运行数据上限 10.0 GB）"},
        // --min-free-space 0: the node keeps no floor, so no free space is too little.
        HealthyCase{"NoFloorOnANearlyFullDisk",
                    [](DoctorRun& s) {
                      s.inputs.data_limits.min_free = 0;
                      s.inputs.data_limits.max_bytes = 0;
                      s.disk.available = 1 << 20;
                    },
                    "1080x2400，密度 440", "剩余 1 MB（不设剩余空间下限，运行数据不设上限）"},
        // --screen-sizes 1440x3200 on such a phone: the node gives it tasks.
        HealthyCase{"ScreenSizeTheNodeAccepts",
                    [](DoctorRun& s) {
                      s.scenario.physical_size = "1440x3200";
                      s.inputs.screen_sizes = {{1440, 3200}};
                    },
                    "1440x3200，密度 440", "可写"}),
    [](const ::testing::TestParamInfo<HealthyCase>& info) { return info.param.name; });

struct FailingCase {
  std::string name;
  std::function<void(DoctorRun&)> arrange;
  std::string id;  // the one check that is not ok
  CheckStatus status;
  std::string detail;  // part of what the check found
  std::string fix;     // part of the fix line
  std::optional<double> value = std::nullopt;
};

void PrintTo(const FailingCase& c, std::ostream* os) {
  *os << c.name;
}

class DoctorFailingCheck : public ::testing::TestWithParam<FailingCase> {};

TEST_P(DoctorFailingCheck, MarksItsOwnCheckWithTheFix) {
  const FailingCase& c = GetParam();
  testing::TempDir tmp;
  DoctorRun setup(tmp.path());
  c.arrange(setup);
  const DoctorReport report = setup.run();
  const std::string text = doctor_text(report);

  EXPECT_EQ(not_ok(report), std::vector<std::string>{c.id}) << text;
  const CheckResult* check = find_check(report, c.id);
  ASSERT_NE(check, nullptr) << text;
  EXPECT_EQ(check->status, c.status);
  EXPECT_THAT(check->detail, HasSubstr(c.detail));
  EXPECT_THAT(check->fix, HasSubstr(c.fix));
  EXPECT_EQ(check->fix.find('\n'), std::string::npos) << "a fix is one line";
  if (c.value) {
    EXPECT_EQ(check->value, c.value);
  }

  const bool failed = c.status == CheckStatus::kFailure;
  const std::string mark = failed ? "[✗] " : "[!] ";
  EXPECT_THAT(text, HasSubstr(mark + std::string(check_label(c.id))));
  EXPECT_THAT(text, HasSubstr("修复：" + check->fix + "\n"));
  EXPECT_EQ(doctor_exit_status(report), failed ? 1 : 0);

  const Json json = doctor_json(report);
  EXPECT_EQ(json["ok"], !failed);
  EXPECT_EQ(json["counts"][failed ? "failure" : "warning"], 1);
  bool found = false;
  const auto match = [&](const Json& checks) {
    for (const auto& j : checks) {
      if (j["id"] != c.id) continue;
      found = true;
      EXPECT_EQ(j["status"], failed ? "failure" : "warning");
      EXPECT_EQ(j["fix"], check->fix);
    }
  };
  match(json["node"]);
  for (const auto& p : json["phones"]) match(p["checks"]);
  EXPECT_TRUE(found) << json.dump(2);
}

sim::Fault fault(const std::string& match, const std::string& effect) {
  sim::Fault f;
  std::istringstream words(match);
  for (std::string w; words >> w;) f.match.push_back(w);
  f.effect = effect;
  return f;
}

INSTANTIATE_TEST_SUITE_P(
    OneCheckPerRow, DoctorFailingCheck,
    ::testing::Values(
        FailingCase{"NoAdb", [](DoctorRun& s) { s.inputs.adb_program.reset(); }, "adb",
                    CheckStatus::kFailure, "未找到 adb", "apt install adb"},
        FailingCase{"NoToken", [](DoctorRun& s) { s.inputs.token.reset(); }, "cloud",
                    CheckStatus::kFailure, "缺少节点令牌", "VTQ_AGENT_TOKEN"},
        FailingCase{"TokenRejected",
                    [](DoctorRun& s) { s.cloud.fault = [] { throw AgentRejected("令牌无效"); }; },
                    "cloud", CheckStatus::kFailure, "已向云端发送一次心跳", "重新签发令牌"},
        FailingCase{"CloudUnreachable",
                    [](DoctorRun& s) { s.cloud.fault = [] { throw ServerError("连接超时"); }; },
                    "cloud", CheckStatus::kFailure, "连不上 https://cloud.test/api", "--server"},
        // The proxy is named as it is connected to: its user name and password stay out.
        FailingCase{"CloudUnreachableThroughProxy",
                    [](DoctorRun& s) {
                      s.inputs.proxy.https_proxy = "http://user:secret@proxy.test:3128";
                      s.cloud.fault = [] { throw ServerError("无法连接云端（connect）"); };
                    },
                    "cloud", CheckStatus::kFailure,
                    "连不上 https://cloud.test/api（经代理 "
                    "http://proxy.test:3128）：无法连接云端（connect）",
                    "代理"},
        FailingCase{"ClockInThePast",
                    [](DoctorRun& s) { s.inputs.now = std::chrono::system_clock::from_time_t(0); },
                    "clock", CheckStatus::kFailure, "明显不对", "timedatectl set-ntp true"},
        FailingCase{"DataDirIsAFile",
                    [](DoctorRun& s) {
                      std::ofstream(s.inputs.data_dir / "file") << "x";
                      s.inputs.data_dir /= "file";
                    },
                    "data_dir", CheckStatus::kFailure, "不是目录", "--data-dir"},
        // Under the node's default floor (4 GiB of 100) it takes no task.
        FailingCase{"DataDiskUnderTheNodesFloor", [](DoctorRun& s) { s.disk.available = 3 * GiB; },
                    "data_dir", CheckStatus::kFailure, "剩余 3.0 GB（节点至少留 4.0 GB", "腾出空间",
                    3.0 * GiB},
        FailingCase{"DataDiskUnderTheFloorTheNodeWasGiven",
                    [](DoctorRun& s) {
                      s.inputs.data_limits.min_free = 20 * GiB;
                      s.disk.available = 19 * GiB;
                    },
                    "data_dir", CheckStatus::kFailure, "节点至少留 20.0 GB",
                    "剩余不到 20.0 GB 时节点先删旧的运行目录", 19.0 * GiB},
        FailingCase{"DataDiskUnderTwiceTheFloor", [](DoctorRun& s) { s.disk.available = 6 * GiB; },
                    "data_dir", CheckStatus::kWarning, "可写，剩余 6.0 GB", "腾出空间", 6.0 * GiB},
        FailingCase{"Unauthorized",
                    [](DoctorRun& s) { s.scenario.devices[0].state = "unauthorized"; }, "adb_state",
                    CheckStatus::kFailure, "未授权", "允许 USB 调试"},
        FailingCase{"AndroidVersionUnreadable",
                    [](DoctorRun& s) { s.scenario.faults.push_back(fault("getprop", "fail")); },
                    "android_version", CheckStatus::kFailure, "读不出 Android 版本", "拔插数据线"},
        FailingCase{"AppMissing", [](DoctorRun& s) { s.scenario.health.packages.clear(); }, "app",
                    CheckStatus::kFailure, "没有安装得物 App", "安装得物 App"},
        FailingCase{"KeyboardMissing", [](DoctorRun& s) { s.scenario.imes.clear(); },
                    "adb_keyboard", CheckStatus::kFailure, "没有安装 ADBKeyboard", "adb install"},
        FailingCase{
            "KeyboardNotEnabled",
            [](DoctorRun& s) { s.scenario.health.enabled_imes = std::vector<std::string>{}; },
            "adb_keyboard", CheckStatus::kWarning, "未启用", "节点输入时会自己启用"},
        FailingCase{"DisplayOverridden",
                    [](DoctorRun& s) { s.scenario.override_size = "720x1600"; }, "display",
                    CheckStatus::kFailure, "分辨率 720x1600", "wm size reset"},
        // A size the node was not given, though the doctor's default would pass it.
        FailingCase{"DisplayOutsideTheNodesSizes",
                    [](DoctorRun& s) {
                      s.inputs.screen_sizes = {{1440, 3200}, {720, 1600}};
                    },
                    "display", CheckStatus::kFailure,
                    "分辨率 1080x2400，密度 440，采集规则需要 1440x3200、720x1600",
                    "换一台 1440x3200 的手机"},
        FailingCase{"FontScaled", [](DoctorRun& s) { s.scenario.health.font_scale = "1.15"; },
                    "font_scale", CheckStatus::kWarning, "1.15", "字体大小"},
        FailingCase{"SecureLock", [](DoctorRun& s) { s.scenario.health.lock_disabled = "false"; },
                    "screen_lock", CheckStatus::kFailure, "设置了锁屏", "锁屏方式选「无」"},
        FailingCase{"LockUnknowable",
                    [](DoctorRun& s) { s.scenario.health.lock_disabled = "missing"; },
                    "screen_lock", CheckStatus::kWarning, "读不出锁屏设置", "手机上确认"},
        FailingCase{"SleepsWhileCharging", [](DoctorRun& s) { s.scenario.health.stay_awake = "0"; },
                    "stay_awake", CheckStatus::kWarning, "充电时会息屏", "不锁定屏幕"},
        FailingCase{"BatteryFlat", [](DoctorRun& s) { s.scenario.health.battery_level = 12; },
                    "battery_level", CheckStatus::kFailure, "电量 12%", "回到 30% 才继续", 12.0},
        FailingCase{"BatteryLowish", [](DoctorRun& s) { s.scenario.health.battery_level = 25; },
                    "battery_level", CheckStatus::kWarning, "电量 25%", "给手机充电", 25.0},
        FailingCase{"BatteryHot", [](DoctorRun& s) { s.scenario.health.battery_temperature = 415; },
                    "battery_temperature", CheckStatus::kFailure, "41.5 °C", "降到 37 °C 才继续",
                    41.5},
        FailingCase{"BatteryWarm",
                    [](DoctorRun& s) { s.scenario.health.battery_temperature = 380; },
                    "battery_temperature", CheckStatus::kWarning, "38.0 °C", "给手机降温", 38.0},
        FailingCase{"StorageFull", [](DoctorRun& s) { s.scenario.health.data_free_kb = 100000; },
                    "storage", CheckStatus::kFailure, "剩余 98 MB", "清理手机存储"},
        FailingCase{"LastCommandHangs",
                    [](DoctorRun& s) { s.scenario.faults.push_back(fault("df", "hang")); },
                    "storage", CheckStatus::kFailure, "5 秒内没有应答", "拔插数据线"}),
    [](const ::testing::TestParamInfo<FailingCase>& info) { return info.param.name; });

TEST(Doctor, PhoneThatStopsAnsweringIsNotAskedFurther) {
  testing::TempDir tmp;
  DoctorRun setup(tmp.path());
  setup.scenario.faults.push_back(fault("wm size", "hang"));
  const DoctorReport report = setup.run();
  // display and every check after it fail as unanswered; nothing more is sent after the hang.
  EXPECT_EQ(not_ok(report),
            (std::vector<std::string>{"display", "font_scale", "screen_lock", "stay_awake",
                                      "battery_level", "battery_temperature", "storage"}));
  ASSERT_FALSE(setup.phone_commands.empty());
  EXPECT_EQ(setup.phone_commands.back(), std::string("-s ") + SERIAL + " shell wm size");
}

TEST(Doctor, MissingDataDirectoryIsNamedButNeverCreated) {
  testing::TempDir tmp;
  DoctorRun setup(tmp.path() / "not" / "yet");
  const DoctorReport report = setup.run();
  const CheckResult* check = find_check(report, "data_dir");
  ASSERT_NE(check, nullptr);
  EXPECT_NE(check->status, CheckStatus::kOk);
  EXPECT_THAT(check->detail, HasSubstr("还不存在"));
  EXPECT_FALSE(fs::exists(tmp.path() / "not"));
  // A directory that exists is probed and left as it was.
  DoctorRun existing(tmp.path());
  existing.run();
  EXPECT_FALSE(fs::exists(tmp.path() / std::string(DOCTOR_PROBE_FILE)));
}

TEST(Doctor, SharedSerialAndEmulatorAreFlaggedWithoutAskingThePhone) {
  const DeviceRecord real{"X1", "online", "M2012K11AC", false, false};
  EXPECT_EQ(check_adb_state(real, true).status, CheckStatus::kFailure);
  EXPECT_THAT(check_adb_state(real, true).detail, HasSubstr("X1"));
  const DeviceRecord emulator{"emulator-5554", "online", "sdk_gphone64", true, false};
  EXPECT_EQ(check_adb_state(emulator, false).status, CheckStatus::kWarning);
  const DeviceRecord udev{"X2", "no permissions", std::nullopt, false, true};
  EXPECT_THAT(check_adb_state(udev, false).fix, HasSubstr("plugdev"));
}

TEST(DoctorReadings, ParseWhatPhonesPrint) {
  EXPECT_EQ(detail::effective_display_size("Physical size: 1080x2400\nOverride size: 720x1600"),
            "720x1600");
  EXPECT_EQ(detail::effective_display_size("Physical size: 1080x2400\r\n"), "1080x2400");
  EXPECT_EQ(detail::battery_level("  level: 42\n  scale: 50\n"), 84);
  EXPECT_EQ(detail::battery_level("  AC powered: false\n"), std::nullopt);
  EXPECT_EQ(detail::battery_temperature("  temperature: 326\n"), 32.6);
  // A long device name wraps the row; the numbers still follow the header.
  EXPECT_EQ(detail::df_available_bytes("Filesystem 1K-blocks Used Available Use% Mounted on\n"
                                       "/dev/block/bootdevice/by-name/userdata\n"
                                       "  115249236 4352280 110765852   4% /data\n"),
            110765852LL * 1024);
  EXPECT_EQ(detail::df_available_bytes("df: /data: Permission denied"), std::nullopt);
  EXPECT_EQ(detail::version_name("    versionCode=538\n    versionName=5.38.0\n"), "5.38.0");
}

}  // namespace
}  // namespace vtq
