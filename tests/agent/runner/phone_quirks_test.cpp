// Real phones as they are, where a rule is subtle: a scrape on a phone of another size, a slow
// phone's late dump files, phones sharing a serial and the size check's re-reading. The
// simulated phones run in process on virtual time.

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
#include "agent/runner/phone_service.h"
#include "agent/runner/task_run.h"
#include "agent/shell/platform_support.h"
#include "agent/sources/default_sources.h"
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

// A phone whose size changed after it was chosen: the scrape reads the size itself and refuses
// to go on, naming the size and the fix. (The whole node, phone choice included, runs the same
// phones in the end-to-end quirk table.)
struct ResizedPhone {
  std::string name;
  json display;
  std::string detail_dump;
  std::string size_text;
};

void PrintTo(const ResizedPhone& row, std::ostream* os) {
  *os << row.name;
}

class ScrapeOnAnotherSize : public ::testing::TestWithParam<ResizedPhone> {};

// The Dewu screen set with PH1's quirks, written where the simulator reads it.
sim::Scenario scenario_with(const json& ph1, const std::filesystem::path& dir) {
  json scenario = testing::dewu_scenario();
  scenario["phones"] = {{"PH1", ph1}};
  const auto file = dir / "scenario.json";
  std::ofstream(file) << scenario.dump(2);
  return sim::load_scenario(file);
}

TaskOutcome deeplink_task(sim::InProcessAdb& adb, testing::FakeClock& clock,
                          const std::filesystem::path& dir) {
  const json task = {{"run_id", "r1"}, {"entry_type", "deeplink"}, {"entry_value", "1009523"}};
  return run_task(task, "adb", dir / "data", std::string("PH1"), "com.android.adbkeyboard/.AdbIME",
                  clock, {}, &adb);
}

TEST_P(ScrapeOnAnotherSize, RefusesWithTheSizeAndTheFix) {
  const ResizedPhone& row = GetParam();
  testing::TempDir dir;
  testing::FakeClock clock(false);
  const json ph1 = {
      {"display", row.display},
      {"screens", {{"detail", (testing::DEWU_SCREENS_DIR / row.detail_dump).string()}}}};
  sim::InProcessAdb adb(scenario_with(ph1, dir.path()), {"PH1"}, false, &clock);
  const auto started = clock.now();
  const TaskOutcome outcome = deeplink_task(adb, clock, dir.path());
  ASSERT_TRUE(outcome.error) << "posted a result: " << outcome.snapshot->dump();
  EXPECT_NE(outcome.error->find("未能打开商品详情页（原因：屏幕 " + row.size_text),
            std::string::npos)
      << *outcome.error;
  EXPECT_NE(outcome.error->find(kHint), std::string::npos) << *outcome.error;
  EXPECT_LE(duration_cast<seconds>(clock.now() - started).count(), 5);
}

INSTANTIATE_TEST_SUITE_P(Rows, ScrapeOnAnotherSize,
                         ::testing::Values(ResizedPhone{"override_of_another_size",
                                                        {{"physical", "1080x2400"},
                                                         {"override", "720x1600"}},
                                                        "detail_720x1600_dense.xml",
                                                        "720x1600"},
                                           ResizedPhone{"large_panel",
                                                        {{"physical", "1440x3200"}},
                                                        "detail_1440x3200_dense.xml",
                                                        "1440x3200"}),
                         [](const auto& info) { return info.param.name; });

std::string dense_720() {
  return (testing::DEWU_SCREENS_DIR / "detail_720x1600_dense.xml").string();
}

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
  sim::InProcessAdb adb(scenario_with({{"profile", "slow_phone"}}, dir.path()), {"PH1"}, false,
                        &clock);
  const auto started = clock.now();
  const TaskOutcome outcome = deeplink_task(adb, clock, dir.path());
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

// A dump that failed once and then worked leaves no cause behind: a later failure that lies
// with the product says so, and says nothing against the phone. The scrape makes one attempt,
// so that the early failure and the ending share it, as they do in a task's last attempt.
TEST(ProductEnding, AnEarlyDumpThatRecoveredNeverNamesThePhone) {
  testing::TempDir dir;
  // A search that finds nothing: a results page with no card at all.
  const std::string empty_results = (testing::DEWU_SCREENS_DIR / "launcher.xml").string();
  // A product page that never shows a price: the app's page, its buy button, no "¥".
  std::ifstream in(testing::DEWU_SCREENS_DIR / "detail.xml");
  std::string detail((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const std::string price : {"¥899", "¥1,280"})
    detail.replace(detail.find(price), price.size(), "暂无报价");
  const auto priceless = dir.path() / "detail_priceless.xml";
  std::ofstream(priceless) << detail;

  const struct {
    const char* name;
    json ph1;
    std::string entry_type, entry_value;
    std::string cause;
  } endings[] = {
      {"search_without_a_result",
       {{"screens", {{"results", empty_results}}}},
       "search",
       "晨雾淡香水",
       "搜索无结果：晨雾淡香水"},
      {"deeplink_to_a_removed_product",
       {{"screens", {{"results", empty_results}}}},
       "deeplink",
       "1000404",
       "搜索无结果：1000404"},
      {"detail_page_never_priced",
       {{"screens", {{"detail", priceless.string()}}}},
       "deeplink",
       "1009523",
       "商品页没有显示价格"},
  };
  const char* early_failures[] = {"idle_state", "null_root", "hang"};
  const ScrapeFunction one_attempt = [](const ScrapeRequest& request, Clock& clock) {
    ScrapeRequest once = request;
    once.attempts = 1;
    return run_scrape(once, clock);
  };
  for (const auto& ending : endings) {
    for (const char* early : early_failures) {
      SCOPED_TRACE(std::string(ending.name) + " after " + early);
      testing::TempDir run;
      json ph1 = ending.ph1;
      ph1["faults"] = {{{"match", "uiautomator dump"}, {"effect", early}, {"times", 1}}};
      testing::FakeClock clock(false);
      sim::InProcessAdb adb(scenario_with(ph1, run.path()), {"PH1"}, false, &clock);
      const json task = {
          {"run_id", "r1"}, {"entry_type", ending.entry_type}, {"entry_value", ending.entry_value}};
      const TaskOutcome outcome =
          run_task(task, "adb", run.path() / "data", std::string("PH1"),
                   "com.android.adbkeyboard/.AdbIME", clock, one_attempt, &adb);
      ASSERT_TRUE(outcome.error) << outcome.snapshot->dump();
      EXPECT_EQ(*outcome.error,
                "采集失败（重试 1 次）：未能打开商品详情页（原因：" + ending.cause + "）");
      const auto cause = phone_failure_cause(*outcome.error);
      EXPECT_FALSE(cause) << phone_cause_id(*cause);
    }
  }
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
