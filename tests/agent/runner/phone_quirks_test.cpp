// Real phones as they are, one row per situation: the simulated phones (in process, on virtual
// time) play the quirk, the node picks a phone and runs one task on it, and the outcome is
// what the cloud would receive. No row may give a wrong price; a failure must name its cause;
// every row ends within its bound of phone time.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/dewu/sim_phone.h"
#include "agent/extract/dewu_pages.h"
#include "agent/runner/phone_fitness.h"
#include "agent/runner/task_run.h"
#include "agent/shell/platform_support.h"
#include "in_process_adb.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace vtq {
namespace {

using nlohmann::json;
using std::chrono::duration_cast;
using std::chrono::seconds;

// The detail page's main price in fen (¥899); any other price is a wrong one.
constexpr std::int64_t kRightPrice = 89900;
const std::string kHint = "adb -s PH1 shell wm size 1080x2400";

struct Quirk {
  std::string name;
  json ph1;                   // PH1's section of the scenario's "phones" (PH2 stays healthy)
  json top = json::object();  // top-level scenario members replaced
  std::vector<std::string> serials{"PH1"};
  std::string entry_type = "deeplink";
  std::string entry_value = "1009523";
  // What the phone choice does: the serial given a task, or "" when none is.
  std::string picked = "PH1";
  std::string unfit_has{};  // PH1's reason for getting no task, when it gets none
  // What the cloud receives: the right price, or a failure holding every one of these.
  std::vector<std::string> error_has{};
  int bound_seconds;  // phone time the task may take at most
  // Then, in order: a listing that shows exactly `listed`, or a task on `priced_on` that gets
  // the right price (the other phones go on; a phone that came back is used again).
  struct Then {
    std::vector<std::string> listed{};
    std::string priced_on{};
  };
  std::vector<Then> then{};
};

std::string dense_720() {
  return (testing::DEWU_SCREENS_DIR / "detail_720x1600_dense.xml").string();
}

void PrintTo(const Quirk& quirk, std::ostream* os) {
  *os << quirk.name;
}

const std::vector<Quirk>& quirks() {
  static const std::vector<Quirk> rows = {
      {.name = "healthy", .ph1 = json::object(), .bound_seconds = 120},
      {.name = "override_size_fits_a_bigger_panel",
       .ph1 = {{"display", {{"physical", "1440x3200"}, {"override", "1080x2400"}}}},
       .bound_seconds = 120},
      {.name = "override_size_of_another_size_with_a_dense_page",
       .ph1 = {{"display", {{"physical", "1080x2400"}, {"override", "720x1600"}}},
               {"screens", {{"detail", dense_720()}}}},
       .picked = "",
       .unfit_has = "屏幕 720x1600",
       .error_has = {"未能打开商品详情页（原因：屏幕 720x1600", kHint},
       .bound_seconds = 5},
      {.name = "small_screen_beside_a_healthy_phone",
       .ph1 = {{"display", {{"physical", "720x1600"}}},
               {"density", "320"},
               {"screens", {{"detail", dense_720()}}}},
       .serials = {"PH1", "PH2"},
       .picked = "PH2",
       .unfit_has = kHint,
       .bound_seconds = 120},
      {.name = "large_screen",
       .ph1 = {{"display", {{"physical", "1440x3200"}}},
               {"density", "560"},
               {"screens",
                {{"detail", (testing::DEWU_SCREENS_DIR / "detail_1440x3200_dense.xml").string()}}}},
       .picked = "",
       .unfit_has = "屏幕 1440x3200",
       .error_has = {"屏幕 1440x3200", "adb -s PH1 shell wm size 1080x2400"},
       .bound_seconds = 5},
      {.name = "density_and_font_differ_without_refusal",
       .ph1 = {{"density", "400"}, {"font_scale", "1.15"}},
       .bound_seconds = 120},
      {.name = "pin_lock",
       .ph1 = {{"lock", "pin"}},
       .error_has = {"未能打开商品详情页（原因：手机已锁屏，需要解锁）"},
       .bound_seconds = 30},
      {.name = "swipe_lock_and_screen_off_while_idle",
       .ph1 = {{"lock", "swipe"}, {"screen_off", true}, {"screen_off_after_ms", 5000}},
       .bound_seconds = 180},
      {.name = "pin_lock_after_screen_goes_off",
       .ph1 = {{"lock", "pin"}, {"locked", false}, {"screen_off_after_ms", 5000}},
       .error_has = {"（原因：手机已锁屏，需要解锁）"},
       .bound_seconds = 60},
      {.name = "app_not_installed",
       .ph1 = {{"missing_packages", {"com.shizhuang.duapp"}}},
       .error_has = {"未能打开商品详情页（原因：得物未安装）"},
       .bound_seconds = 10},
      {.name = "login_page_after_launch",
       .ph1 = {{"transitions",
                {{{"on", "launch"}, {"package", "com.shizhuang.duapp"}, {"to", "login_wall"}},
                 {{"on", "deeplink"}, {"pattern", "."}, {"to", "login_wall"}}}}},
       .error_has = {"得物要求登录，请在设备上重新登录采集账号"},
       .bound_seconds = 60},
      {.name = "adb_keyboard_not_installed",
       .ph1 = {{"imes", json::array()}},
       .entry_type = "search",
       .entry_value = "晨雾淡香水",
       .error_has = {"未能打开商品详情页（原因：ADBKeyboard 未安装或未启用）"},
       .bound_seconds = 60},
      {.name = "typed_text_never_arrives",
       .ph1 = json::object(),
       .top = {{"keyboard_ime", "com.example/.OtherIME"},
               {"imes", json::array({"com.android.adbkeyboard/.AdbIME", "com.example/.OtherIME"})}},
       .entry_type = "search",
       .entry_value = "晨雾淡香水",
       .error_has = {"未能打开商品详情页（原因：ADBKeyboard 未安装或未启用）"},
       .bound_seconds = 90},
      {.name = "screen_never_idle",
       .ph1 = {{"faults", {{{"match", "uiautomator dump"}, {"effect", "idle_state"}}}}},
       .error_has = {"（原因：", "could not get idle state"},
       .bound_seconds = 600},
      {.name = "null_root_node",
       .ph1 = {{"faults", {{{"match", "uiautomator dump"}, {"effect", "null_root"}}}}},
       .error_has = {"（原因：", "null root node"},
       .bound_seconds = 600},
      {.name = "another_automation_tool",
       .ph1 = {{"faults", {{{"match", "uiautomator dump"}, {"effect", "registered"}}}}},
       .error_has = {"（原因：", "already registered"},
       .bound_seconds = 600},
      {.name = "dumps_never_finish",
       .ph1 = {{"faults", {{{"match", "uiautomator dump"}, {"effect", "hang"}}}}},
       .error_has = {"（原因：uiautomator dump 连续"},
       .bound_seconds = 600},
      {.name = "monkey_exits_non_zero_but_the_app_is_up",
       .ph1 = {{"faults", {{{"match", "monkey"}, {"effect", "exit"}, {"exit", 1}}}}},
       .bound_seconds = 120},
      {.name = "real_phone_timing", .ph1 = {{"profile", "real_phone"}}, .bound_seconds = 300},
      // PH1 and PH3 hang on one hub, which drops at the 31st command sent to its phones (PH1's
      // task is under way) and is back after two listings without them.
      {.name = "usb_hub_drops_mid_task_and_comes_back",
       .ph1 = {{"hub", "hub_a"}},
       .top = {{"hubs", json::parse(R"({"hub_a": {"serials": ["PH3"], "drop_after_commands": 30,
                                                   "back_after_listings": 2}})")}},
       .serials = {"PH1", "PH2", "PH3"},
       .error_has = {"未能打开商品详情页（原因：手机已断开：error: device 'PH1' not found）"},
       .bound_seconds = 20,
       .then = {{.priced_on = "PH2"},
                {.listed = {"PH2"}},
                {.listed = {"PH2"}},
                {.listed = {"PH1", "PH2", "PH3"}},
                {.priced_on = "PH1"}}},
      // Every id of the app renamed: no price is read from screens the node does not know.
      {.name = "app_of_another_version_with_renamed_ids",
       .ph1 = {{"app_version", {{"version", "6.2.0"}, {"id_suffix", "_v6"}}}},
       .error_has = {"未能打开商品详情页（原因：得物 版本 6.2.0 的页面无法识别）"},
       .bound_seconds = 30},
  };
  return rows;
}

class PhoneQuirks : public ::testing::TestWithParam<Quirk> {};

// The Dewu screen set with PH1's quirk, written where the simulator reads it.
sim::Scenario scenario_for(const Quirk& quirk, const std::filesystem::path& dir) {
  json scenario = testing::dewu_scenario();
  for (const auto& [key, value] : quirk.top.items()) scenario[key] = value;
  scenario["phones"] = {{"PH1", quirk.ph1}};
  const auto file = dir / "scenario.json";
  std::ofstream(file) << scenario.dump(2);
  return sim::load_scenario(file);
}

TEST_P(PhoneQuirks, CloudGetsTheRightPriceOrTheCause) {
  const Quirk& quirk = GetParam();
  testing::TempDir dir;
  testing::FakeClock clock(false);
  sim::InProcessAdb adb(scenario_for(quirk, dir.path()), quirk.serials, false, &clock);

  // The phone choice, as the presence loop makes it.
  std::vector<DeviceRecord> devices = parse_device_lines(adb.run({"adb", "devices", "-l"}, {}).out);
  PhoneFitness fitness({DISPLAY_BUNDLED_SIZE}, [&](const std::string& serial) {
    return read_phone_display(adb, "adb", serial);
  });
  fitness.review(devices);
  EXPECT_EQ(pick_device(devices).value_or(""), quirk.picked);
  if (!quirk.unfit_has.empty()) {
    ASSERT_FALSE(devices.empty());
    EXPECT_NE(devices.front().unfit.find(quirk.unfit_has), std::string::npos)
        << devices.front().unfit;
    EXPECT_NE(devices.front().unfit.find(kHint), std::string::npos) << devices.front().unfit;
  }

  // The task runs on the phone chosen, or on PH1 when none was: the scrape must then refuse
  // on its own (the size changed after the phone appeared).
  const std::string serial = quirk.picked.empty() ? "PH1" : quirk.picked;
  const json task = {
      {"run_id", "r1"}, {"entry_type", quirk.entry_type}, {"entry_value", quirk.entry_value}};
  const auto run_on = [&](const std::string& phone) {
    return run_task(task, "adb", dir.path() / "data", phone, "com.android.adbkeyboard/.AdbIME",
                    clock, {}, &adb);
  };
  const auto started = clock.now();
  const TaskOutcome outcome = run_on(serial);
  const auto took = duration_cast<seconds>(clock.now() - started).count();

  if (quirk.error_has.empty()) {
    ASSERT_TRUE(outcome.snapshot) << outcome.error.value_or("");
    EXPECT_EQ((*outcome.snapshot)["price"], kRightPrice);
  } else {
    ASSERT_TRUE(outcome.error) << "posted a result: " << outcome.snapshot->dump();
    for (const auto& part : quirk.error_has)
      EXPECT_NE(outcome.error->find(part), std::string::npos) << *outcome.error;
  }
  EXPECT_LE(took, quirk.bound_seconds);

  for (const auto& then : quirk.then) {
    if (!then.priced_on.empty()) {
      const TaskOutcome again = run_on(then.priced_on);
      ASSERT_TRUE(again.snapshot) << then.priced_on << ": " << again.error.value_or("");
      EXPECT_EQ((*again.snapshot)["price"], kRightPrice);
      continue;
    }
    std::vector<std::string> listed;
    for (const auto& d : parse_device_lines(adb.run({"adb", "devices", "-l"}, {}).out))
      listed.push_back(d.serial);
    EXPECT_EQ(listed, then.listed);
  }

  // The lock screen's own buttons are never taken for a popup's.
  if (quirk.ph1.value("lock", "") == "pin") {
    for (const auto& line : adb.commands("PH1"))
      EXPECT_EQ(line.find("input tap"), std::string::npos) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, PhoneQuirks, ::testing::ValuesIn(quirks()),
                         [](const auto& info) { return info.param.name; });

// What the size check prevents: the rules, measured on 1080x2400, read a recommendation's price
// as the main one on the dense 720x1600 page.
TEST(DenseSmallScreen, WouldBeMisreadWithoutTheSizeCheck) {
  EXPECT_EQ(extract_product_detail(dense_720()).price, 59900);
}

// A dump killed on the host may still write its file: the late file must never be read as a
// later screen. The slow phone's first dumps run past the limit and write afterwards.
TEST(SlowPhone, LateDumpFilesAreNeverReadAndTheWaitIsBounded) {
  testing::TempDir dir;
  testing::FakeClock clock(false);
  Quirk quirk{.name = "slow", .ph1 = {{"profile", "slow_phone"}}, .bound_seconds = 0};
  sim::InProcessAdb adb(scenario_for(quirk, dir.path()), {"PH1"}, false, &clock);
  const json task = {{"run_id", "r1"}, {"entry_type", "deeplink"}, {"entry_value", "1009523"}};
  const auto started = clock.now();
  const TaskOutcome outcome = run_task(task, "adb", dir.path() / "data", std::string("PH1"),
                                       "com.android.adbkeyboard/.AdbIME", clock, {}, &adb);
  const auto took = duration_cast<seconds>(clock.now() - started).count();
  if (outcome.snapshot) {
    EXPECT_EQ((*outcome.snapshot)["price"], kRightPrice);
  } else {
    EXPECT_NE(outcome.error->find("（原因："), std::string::npos) << *outcome.error;
  }
  EXPECT_LE(took, 20 * 60);
  // After the first time-out the leftover dump is ended and later dumps use a file of their own.
  const auto lines = adb.commands("PH1");
  const auto kill = std::find(lines.begin(), lines.end(), "-s PH1 shell pkill -f uiautomator");
  ASSERT_NE(kill, lines.end());
  for (auto it = kill; it != lines.end(); ++it)
    EXPECT_EQ(it->find("uiautomator dump /sdcard/__vtq_ui.xml"), std::string::npos) << *it;
}

// Two phones that report one serial: adb refuses "-s" for them, so neither gets a task; the
// listing's banner lines are no phones.
TEST(SharedSerial, NeitherPhoneIsPickedAndBothSayWhy) {
  testing::TempDir dir;
  json scenario = testing::dewu_scenario();
  scenario["devices"] = {{{"serial", "TWIN"}, {"attributes", "usb:1-1 model:A transport_id:1"}},
                         {{"serial", "TWIN"}, {"attributes", "usb:1-2 model:B transport_id:2"}},
                         {{"serial", "SOLO"}, {"attributes", "usb:1-3 model:C transport_id:3"}}};
  scenario["duplicate_serials_refused"] = true;
  // Server start-up and a version fight print on stdout before the listing.
  scenario["devices_banner"] = {
      "* daemon not running; starting now at tcp:5037",
      "adb server version (40) doesn't match this client (41); killing...",
      "* daemon started successfully"};
  const auto file = dir.path() / "scenario.json";
  std::ofstream(file) << scenario.dump(2);
  sim::InProcessAdb adb(sim::load_scenario(file));
  std::vector<DeviceRecord> devices = parse_device_lines(adb.run({"adb", "devices", "-l"}, {}).out);
  ASSERT_EQ(devices.size(), 3u);
  PhoneFitness fitness({DISPLAY_BUNDLED_SIZE}, [&](const std::string& serial) {
    return read_phone_display(adb, "adb", serial);
  });
  const auto notes = fitness.review(devices);
  EXPECT_EQ(pick_device(devices), "SOLO");
  for (int i : {0, 1}) {
    EXPECT_EQ(devices[i].unfit_kind, "duplicate_serial");
    EXPECT_NE(devices[i].unfit.find("同一个序列号"), std::string::npos);
  }
  EXPECT_EQ(adb.run({"adb", "-s", "TWIN", "shell", "wm", "size"}, {}).err,
            "error: more than one device/emulator\n");
  ASSERT_EQ(notes.size(), 1u);  // one line for the pair, not one per listing
}

// A phone refused for its size is read again on every pass, so the operator's fix is seen.
TEST(PhoneFitnessReview, UnfitPhoneIsReadAgainAndFitPhoneIsNot) {
  int reads = 0;
  PhoneDisplay shown{ScreenSize{720, 1600}, 320, 1.0};
  PhoneFitness fitness({DISPLAY_BUNDLED_SIZE}, [&](const std::string&) {
    ++reads;
    return shown;
  });
  std::vector<DeviceRecord> devices{{"PH1", "online", std::string("M"), false}};
  auto notes = fitness.review(devices);
  EXPECT_EQ(devices[0].unfit_kind, "screen_size");
  EXPECT_EQ(devices[0].display, "720x1600 · 320dpi · 字体 1.0");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].message.find(kHint), std::string::npos) << notes[0].message;

  shown = {ScreenSize{1080, 2400}, 440, 1.0};
  devices = {{"PH1", "online", std::string("M"), false}};
  notes = fitness.review(devices);
  EXPECT_TRUE(devices[0].unfit.empty());
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].level, "info");

  devices = {{"PH1", "online", std::string("M"), false}};
  fitness.review(devices);
  EXPECT_EQ(reads, 2);  // a fitting phone keeps its verdict while it stays listed
  EXPECT_EQ(devices[0].display, "1080x2400 · 440dpi · 字体 1.0");

  // An unreadable size counts as not fitting.
  shown = {};
  devices = {{"PH2", "online", std::string("M"), false}};
  fitness.review(devices);
  EXPECT_EQ(devices[0].unfit_kind, "screen_size");
  EXPECT_NE(devices[0].unfit.find("读不到屏幕尺寸"), std::string::npos) << devices[0].unfit;
}

}  // namespace
}  // namespace vtq
