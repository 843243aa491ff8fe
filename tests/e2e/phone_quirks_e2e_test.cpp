// Real phones as they are, one row per situation, end to end: the built node (on shortened
// time), the local cloud and the command-line phone simulator (at the same pace), one task per
// row. The simulated phones play the quirk; what the cloud receives must be the right price or
// a failure whose text names the cause, and every row ends within its bound of phone time.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/dewu_scenario.h"
#include "support/node_run.h"
#include "support/temp_dir.h"

namespace vtq {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::eventually;
using testing::NodeRun;
using testing::NodeSetup;
using namespace std::chrono_literals;

// Phone and node time both run this many times faster than real time. No adb deadline is
// shortened below PACED_DEADLINE_FLOOR (paced_time.h), so a dump or a check always has seconds
// of real time, whatever the machine or the build.
constexpr int kPace = 10;
// For rows whose every dump fails at once, so that no limit is near: their waits run to the end.
constexpr int kFastPace = 40;
// For a phone whose dumps never end: each one runs to its limit, the deadline floor.
constexpr int kHangPace = 20;
// Real time a row's node may spend on its own work (starting a simulator process per adb
// command, a sanitizer's start-up in each) beyond its paced bound.
constexpr auto kOwnWork = 60s;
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
  // The serial given the task, or "" when no phone may get it.
  std::string picked = "PH1";
  std::string unfit_has{};  // what the node says of PH1 when it gets no task
  // What the cloud receives: the right price, or a failure holding every one of these.
  std::vector<std::string> error_has{};
  // Phone time from the node's start to the outcome at most; the node's own work, which is not
  // sped up, may take kOwnWork of real time on top.
  int bound_seconds;
  int pace = kPace;
  // Further tasks after the first, each of which must get the right price; and a phone that
  // must be used again for one of them (it came back).
  int more_tasks = 0;
  std::string used_again{};
  // What the node's output must hold, and what it must never hold, for this row.
  std::string says{};
  std::string never_says{};
};

void PrintTo(const Quirk& quirk, std::ostream* os) {
  *os << quirk.name;
}

std::string screen(const std::string& file) {
  return (testing::DEWU_SCREENS_DIR / file).string();
}

const std::vector<Quirk>& quirks() {
  static const std::vector<Quirk> rows = {
      {.name = "healthy", .ph1 = json::object(), .bound_seconds = 120},
      {.name = "override_size_fits_a_bigger_panel",
       .ph1 = {{"display", {{"physical", "1440x3200"}, {"override", "1080x2400"}}}},
       .bound_seconds = 120},
      {.name = "override_size_of_another_size_with_a_dense_page",
       .ph1 = {{"display", {{"physical", "1080x2400"}, {"override", "720x1600"}}},
               {"screens", {{"detail", screen("detail_720x1600_dense.xml")}}}},
       .picked = "",
       .unfit_has = "屏幕 720x1600",
       .bound_seconds = 30},
      {.name = "small_screen_beside_a_healthy_phone",
       .ph1 = {{"display", {{"physical", "720x1600"}}},
               {"density", "320"},
               {"screens", {{"detail", screen("detail_720x1600_dense.xml")}}}},
       .serials = {"PH1", "PH2"},
       .picked = "PH2",
       .unfit_has = kHint,
       .bound_seconds = 120},
      {.name = "large_screen",
       .ph1 = {{"display", {{"physical", "1440x3200"}}},
               {"density", "560"},
               {"screens", {{"detail", screen("detail_1440x3200_dense.xml")}}}},
       .picked = "",
       .unfit_has = "屏幕 1440x3200",
       .bound_seconds = 30},
      {.name = "density_and_font_differ_without_refusal",
       .ph1 = {{"density", "400"}, {"font_scale", "1.15"}},
       .bound_seconds = 120},
      {.name = "pin_lock",
       .ph1 = {{"lock", "pin"}},
       .error_has = {"未能打开商品详情页（原因：手机已锁屏，需要解锁）"},
       .bound_seconds = 60},
      {.name = "swipe_lock_and_screen_off_while_idle",
       // Off after 30 s without input, as phones are set: the node's own work, which is not
       // paced, then never turns it off between two inputs of one step.
       .ph1 = {{"lock", "swipe"}, {"screen_off", true}, {"screen_off_after_ms", 30000}},
       .bound_seconds = 180},
      {.name = "pin_lock_after_screen_goes_off",
       .ph1 = {{"lock", "pin"}, {"locked", false}, {"screen_off_after_ms", 5000}},
       .error_has = {"（原因：手机已锁屏，需要解锁）"},
       .bound_seconds = 90},
      {.name = "app_not_installed",
       .ph1 = {{"missing_packages", {"com.shizhuang.duapp"}}},
       .error_has = {"未能打开商品详情页（原因：得物未安装）"},
       .bound_seconds = 40},
      {.name = "login_page_after_launch",
       .ph1 = {{"transitions",
                {{{"on", "launch"}, {"package", "com.shizhuang.duapp"}, {"to", "login_wall"}},
                 {{"on", "deeplink"}, {"pattern", "."}, {"to", "login_wall"}}}}},
       .error_has = {"得物要求登录，请在设备上重新登录采集账号"},
       .bound_seconds = 90},
      {.name = "adb_keyboard_not_installed",
       .ph1 = {{"imes", json::array()}},
       .entry_type = "search",
       .entry_value = "晨雾淡香水",
       .error_has = {"未能打开商品详情页（原因：ADBKeyboard 未安装或未启用）"},
       .bound_seconds = 90},
      {.name = "typed_text_never_arrives",
       .ph1 = json::object(),
       .top = {{"keyboard_ime", "com.example/.OtherIME"},
               {"imes", json::array({"com.android.adbkeyboard/.AdbIME", "com.example/.OtherIME"})}},
       .entry_type = "search",
       .entry_value = "晨雾淡香水",
       .error_has = {"未能打开商品详情页（原因：ADBKeyboard 未安装或未启用）"},
       .bound_seconds = 120},
      {.name = "screen_never_idle",
       .ph1 = {{"faults", {{{"match", "uiautomator dump"}, {"effect", "idle_state"}}}}},
       .error_has = {"（原因：", "could not get idle state"},
       .bound_seconds = 600,
       .pace = kFastPace},
      {.name = "null_root_node",
       .ph1 = {{"faults", {{{"match", "uiautomator dump"}, {"effect", "null_root"}}}}},
       .error_has = {"（原因：", "null root node"},
       .bound_seconds = 600,
       .pace = kFastPace},
      {.name = "another_automation_tool",
       .ph1 = {{"faults", {{{"match", "uiautomator dump"}, {"effect", "registered"}}}}},
       .error_has = {"（原因：", "already registered"},
       .bound_seconds = 600,
       .pace = kFastPace},
      {.name = "dumps_never_finish",
       .ph1 = {{"faults", {{{"match", "uiautomator dump"}, {"effect", "hang"}}}}},
       .error_has = {"（原因：uiautomator dump 连续"},
       .bound_seconds = 600,
       .pace = kHangPace},
      // The phone's first check command answers past its limit: unknown, not failed, so the
      // healthy phone still takes the task.
      {.name = "first_check_command_stalls",
       .ph1 = {{"faults", {{{"match", "getprop"}, {"effect", "hang"}, {"times", 1}}}}},
       .bound_seconds = 120,
       .says = "[PH1] 检查没有应答（「getprop ro.build.version.release」5 秒内没有应答）",
       .never_says = "停止派任务"},
      {.name = "monkey_exits_non_zero_but_the_app_is_up",
       .ph1 = {{"faults", {{{"match", "monkey"}, {"effect", "exit"}, {"exit", 1}}}}},
       .bound_seconds = 120},
      {.name = "real_phone_timing", .ph1 = {{"profile", "real_phone"}}, .bound_seconds = 300},
      // A USB hub with PH1 and PH3 drops during PH1's task and comes back two listings later;
      // its drop counts the commands of both phones, their checks on appearance among them.
      {.name = "usb_hub_drops_mid_task_and_comes_back",
       .ph1 = {{"hub", "hub_a"}},
       .top = {{"hubs", json::parse(R"({"hub_a": {"serials": ["PH3"], "drop_after_commands": 60,
                                                   "back_after_listings": 2}})")}},
       .serials = {"PH1", "PH2", "PH3"},
       .error_has = {"未能打开商品详情页（原因：手机已断开：error: device 'PH1' not found）"},
       .bound_seconds = 400,
       .more_tasks = 3,
       .used_again = "PH1"},
      // Every id of the app renamed: no price is read from screens the node does not know.
      {.name = "app_of_another_version_with_renamed_ids",
       .ph1 = {{"app_version", {{"version", "6.2.0"}, {"id_suffix", "_v6"}}}},
       .error_has = {"未能打开商品详情页（原因：得物 版本 6.2.0 的页面无法识别）"},
       .bound_seconds = 60},
      {.name = "listing_banners_and_a_version_fight",
       .ph1 = json::object(),
       .top = {{"devices_banner",
                {"* daemon not running; starting now at tcp:5037",
                 "adb server version (40) doesn't match this client (41); killing...",
                 "* daemon started successfully"}}},
       .bound_seconds = 120},
  };
  return rows;
}

// The Dewu screen set at the node's pace with PH1's quirk, written where the simulator reads it.
fs::path write_scenario(const Quirk& quirk, const fs::path& dir) {
  json scenario = testing::dewu_scenario();
  for (const auto& [key, value] : quirk.top.items()) scenario[key] = value;
  scenario["phones"] = {{"PH1", quirk.ph1}};
  scenario["pace"] = quirk.pace;
  const fs::path file = dir / "scenario.json";
  std::ofstream(file) << scenario.dump(2);
  return file;
}

// How often the phone was asked to open anything: the launch or the deeplink of a task.
long opened_on(const std::vector<std::string>& commands, const std::string& serial) {
  return std::count_if(commands.begin(), commands.end(), [&](const std::string& line) {
    return line.starts_with("-s " + serial + " shell") &&
           (line.find("monkey") != std::string::npos || line.find("am start") != std::string::npos);
  });
}

std::string joined(const std::vector<std::string>& serials) {
  std::string out;
  for (const auto& s : serials) out += (out.empty() ? "" : ",") + s;
  return out;
}

class PhoneQuirks : public ::testing::TestWithParam<Quirk> {};

TEST_P(PhoneQuirks, CloudGetsTheRightPriceOrTheCause) {
  for (const char* program : {"vtq-agent-paced", "vtq-devcloud", "vtq-phone-sim"})
    ASSERT_TRUE(fs::exists(testing::kNodeRunBin / program)) << program << " is not built";
  const Quirk& quirk = GetParam();
  testing::TempDir tmp;
  json tasks = json::array();
  for (int i = 0; i <= quirk.more_tasks; ++i)
    tasks.push_back({{"run_id", "quirk-" + std::to_string(i)},
                     {"entry_type", quirk.entry_type},
                     {"entry_value", quirk.entry_value}});
  NodeSetup setup;
  setup.program = {"vtq-agent-paced", std::to_string(quirk.pace)};
  setup.sim_serials = joined(quirk.serials);
  NodeRun run(tmp.path(), tasks, 0, write_scenario(quirk, tmp.path()), setup);
  const auto real_bound = std::chrono::seconds(quirk.bound_seconds / quirk.pace) + kOwnWork;

  if (quirk.picked.empty()) {
    // No phone may take the task: the node says why, and the task stays with the cloud.
    ASSERT_TRUE(eventually(
        [&] { return run.node_output().find(quirk.unfit_has) != std::string::npos; }, real_bound))
        << run.node_output();
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * 5000 / quirk.pace));  // 3 polls
    EXPECT_EQ(run.outcomes(), 0u) << run.node_output();
    EXPECT_EQ(opened_on(run.phone_commands(), "PH1"), 0);
  } else {
    const std::size_t tasks_given = 1 + quirk.more_tasks;
    ASSERT_TRUE(eventually([&] { return run.outcomes() >= tasks_given; }, real_bound))
        << run.node_output();
    const std::size_t failed = quirk.error_has.empty() ? 0 : 1;
    ASSERT_EQ(run.failures().size(), failed) << run.cloud_output() << run.node_output();
    ASSERT_EQ(run.results().size(), tasks_given - failed) << run.cloud_output();
    for (const auto& result : run.results())
      EXPECT_EQ(result["body"]["snapshot"]["price"], kRightPrice) << result.dump();
    if (failed) {
      const std::string error = run.failures()[0]["body"]["error"];
      for (const auto& part : quirk.error_has)
        EXPECT_NE(error.find(part), std::string::npos) << error;
    }
    const auto commands = run.phone_commands();
    if (quirk.more_tasks == 0) {
      for (const auto& serial : quirk.serials)
        EXPECT_EQ(opened_on(commands, serial) > 0, serial == quirk.picked) << serial;
    } else {
      EXPECT_GT(opened_on(commands, quirk.picked), 0);
      if (!quirk.used_again.empty()) {
        EXPECT_GE(opened_on(commands, quirk.used_again), 2);
      }
    }
    // The lock screen's own buttons are never taken for a popup's.
    if (quirk.ph1.value("lock", "") == "pin") {
      for (const auto& line : commands)
        EXPECT_EQ(line.find("input tap"), std::string::npos) << line;
    }
  }
  if (!quirk.says.empty()) {
    EXPECT_NE(run.node_output().find(quirk.says), std::string::npos) << run.node_output();
  }
  if (!quirk.never_says.empty()) {
    EXPECT_EQ(run.node_output().find(quirk.never_says), std::string::npos) << run.node_output();
  }
  // Every check of every phone got its answer, but in a row that stalls one on purpose: a row is
  // never carried by a check that went unanswered because the paced node gave a command less
  // time than starting it takes.
  EXPECT_EQ(run.node_output().find("未检查"), std::string::npos) << run.node_output();
  if (quirk.says.find("检查没有应答") == std::string::npos) {
    EXPECT_EQ(run.node_output().find("检查没有应答"), std::string::npos) << run.node_output();
  }
  if (!quirk.unfit_has.empty()) {
    const std::string console = run.node_output();
    EXPECT_NE(console.find(quirk.unfit_has), std::string::npos) << console;
    EXPECT_NE(console.find(kHint), std::string::npos) << console;
  }

  run.node().signal(SIGTERM);
  const auto status = run.node().wait(30s);
  ASSERT_TRUE(status.has_value()) << run.node_output();
  EXPECT_EQ(*status, 0) << run.node_output();
}

INSTANTIATE_TEST_SUITE_P(Rows, PhoneQuirks, ::testing::ValuesIn(quirks()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vtq
