// Pauses, waits, readiness predicates, popup dismissal and page guards of the Dewu screens.

#include "agent/dewu/dewu_waits.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "agent/dewu/sim_phone.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace vtq {
namespace {

using testing::dewu_scenario;
using testing::DEWU_SCREENS_DIR;
using testing::FakeClock;
using testing::SimPhone;
using testing::TempDir;

// One bounded node of a handwritten dump.
std::string node(std::string_view attrs, std::string_view bounds = "[0,0][100,100]") {
  // The attributes go in as they stand, so callers write their own quotes. Bounds are always
  // added; a test that needs a node without them writes the tag by hand. The default rectangle has
  // its centre at (50,50), which the tap and centre checks rely on.
  return "<node " + std::string(attrs) + " bounds=\"" + std::string(bounds) + "\" />";
}

// Wraps the given nodes in a one-root hierarchy. An empty string gives a well-formed dump with no
// nodes, and a name used twice in one directory replaces the earlier dump.
std::filesystem::path write_dump(const TempDir& dir, const std::string& name,
                                 const std::string& nodes) {
  const auto path = dir.path() / name;
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // any caller can read the path.
  std::ofstream(path) << "<?xml version='1.0' encoding='UTF-8' standalone='yes' ?><hierarchy "
                         "rotation=\"0\">"
                      << nodes << "</hierarchy>";
  return path;
}

// Used to put a dump just below or above a node count limit; zero times gives an empty string.
std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Fast mode multiplies by 0.35 and never goes below 0.15 s: 1.0 becomes 0.35, while 0.4 would be
// 0.14 and is raised to 0.15. Normal mode passes short lengths such as 0.4 through without that
// floor.
TEST(ScaledSleep, FastModeScalesWithAFloorAndNormalModeKeepsTheLength) {
  struct Case {
    double seconds;
    bool fast;
    double expected;
  };
  const Case cases[] = {{1.0, false, 1.0}, {6.0, false, 6.0}, {0.4, false, 0.4},  {0.4, true, 0.15},
                        {1.0, true, 0.35}, {1.2, true, 0.42}, {2.5, true, 0.875}, {6.0, true, 2.1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.seconds) + (c.fast ? " fast" : ""));
    FakeClock clock;
    scaled_sleep(clock, c.seconds, c.fast);
    // Must be an ASSERT, since the next line reads the first element, which does not exist if
    // nothing slept.
    ASSERT_EQ(clock.sleeps.size(), 1u);
    // The scaled value is a floating-point product and need not equal the decimal literal bit for
    // bit.
    EXPECT_NEAR(clock.sleeps[0], c.expected, 1e-12);
  }
}

// Runs all four predicates on every screen, so a predicate that is too loose shows up on a screen
// that belongs to another one.
TEST(Readiness, PredicatesOnTheDewuScreens) {
  struct Case {
    const char* dump;
    bool home, search, detail, panel;
  };
  // Only the two panel screens satisfy two predicates at once. A true detail result therefore does
  // not rule out an open panel; the panel predicate has to be asked for that. The login and risk
  // control screens satisfy none.
  const Case cases[] = {
      {"home.xml", true, false, false, false},
      {"home_text_entry.xml", true, false, false, false},
      {"home_no_entry.xml", false, false, false, false},
      {"search_page.xml", false, true, false, false},
      {"search_results.xml", false, true, false, false},
      {"detail.xml", false, false, true, false},
      {"panel.xml", false, false, true, true},  // the sheet shows "¥" and "立即购买" too
      {"panel_no_close.xml", false, false, true, true},
      {"login_wall.xml", false, false, false, false},
      {"risk_control.xml", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dump);
    const auto path = DEWU_SCREENS_DIR / c.dump;
    EXPECT_EQ(dewu_home_ready(path), c.home);
    EXPECT_EQ(dewu_search_page_ready(path), c.search);
    EXPECT_EQ(dewu_detail_page_ready(path), c.detail);
    EXPECT_EQ(dewu_sku_panel_open(path), c.panel);
  }
}

TEST(Readiness, EdgeCasesOfTheMarks) {
  TempDir dir;
  // A search bar without bounds still marks the home page; an entry text counts after cleaning.
  EXPECT_TRUE(dewu_home_ready(write_dump(
      dir, "a.xml", "<node resource-id=\"com.shizhuang.duapp:id/bgSearchView\" text=\"\" />")));
  // The trailing space is removed before the comparison. The longer "搜索商品123" further down is
  // refused, so the cleaned text has to match as a whole, not as a prefix.
  EXPECT_TRUE(dewu_home_ready(write_dump(dir, "b.xml", node("text=\"搜索商品 \""))));
  EXPECT_TRUE(
      dewu_home_ready(write_dump(dir, "c.xml", node("text=\"\" content-desc=\"搜索得物\""))));
  EXPECT_FALSE(dewu_home_ready(write_dump(dir, "d.xml", node("text=\"搜索商品123\""))));

  // The buy text and a half-width yen price; the full-width sign does not count.
  EXPECT_TRUE(dewu_detail_page_ready(
      write_dump(dir, "e.xml", node("text=\"去购买\"") + node("text=\"¥1299\""))));
  EXPECT_FALSE(dewu_detail_page_ready(
      write_dump(dir, "f.xml", node("text=\"去购买\"") + node("text=\"￥1299\""))));
  // The description is consulted only when the text is empty.
  EXPECT_FALSE(dewu_detail_page_ready(write_dump(
      dir, "g.xml", node("text=\"去购买\"") + node("text=\"到手价\" content-desc=\"¥899\""))));
  // Differs from the dump before it only in the empty text, which is what lets the price in the
  // description count.
  EXPECT_TRUE(dewu_detail_page_ready(
      write_dump(dir, "h.xml", node("text=\"去购买\"") + node("text=\"\" content-desc=\"¥899\""))));
  // A price without any buy mark is no detail page.
  EXPECT_FALSE(dewu_detail_page_ready(write_dump(dir, "i.xml", node("text=\"¥899\""))));

  // A tile alone marks the panel.
  EXPECT_TRUE(dewu_sku_panel_open(write_dump(
      dir, "j.xml", node("resource-id=\"com.shizhuang.duapp:id/tvName\" text=\"50ml\""))));
}

// A dump can carry both marks, and the guard reports just one error, so the order of its checks
// decides which one the caller sees.
TEST(PageGuards, LoginWinsOverRiskControlAndAnyNodeCounts) {
  TempDir dir;
  const auto both =
      write_dump(dir, "both.xml", node("text=\"立即登录\"") + node("text=\"拖动滑块\""));
  EXPECT_THROW(assert_page_usable(both), LoginRequired);
  // EXPECT_THROW checks only the type, so the call is repeated to read the message. A missing
  // exception is already reported by the line above.
  try {
    assert_page_usable(both);
  } catch (const LoginRequired& e) {
    EXPECT_STREQ(e.what(), "得物要求登录，请在设备上重新登录采集账号");
  }
  try {
    assert_page_usable(DEWU_SCREENS_DIR / "risk_control.xml");
    // Without this, a guard that threw nothing would leave the try block quietly and the test
    // would pass.
    ADD_FAILURE() << "no error";
  } catch (const RiskControlTriggered& e) {
    EXPECT_STREQ(e.what(), "命中得物风控，需要降低采集频率或人工过验证");
  }
  // A banner on an otherwise normal page is enough.
  const auto banner =
      write_dump(dir, "banner.xml", node("text=\"¥899\"") + node("content-desc=\"一键登录领券\""));
  // The login words stand in a description, inside a longer phrase and next to a price, and still
  // count as a login wall.
  EXPECT_TRUE(login_wall_open(banner));
  EXPECT_FALSE(risk_control_triggered(banner));
  EXPECT_NO_THROW(assert_page_usable(DEWU_SCREENS_DIR / "detail.xml"));
  EXPECT_THROW(assert_page_usable(DEWU_SCREENS_DIR / "login_wall.xml"), LoginRequired);
}

// The node limit is inclusive: 25 bounded nodes are still a small window, 26 are a page. Zero is
// not a window either, so an empty dump is never taken for a popup.
TEST(PopupShapes, OverlayWindowCountsBoundedNodes) {
  TempDir dir;
  const std::string plain = node("text=\"x\"");
  EXPECT_TRUE(detail::is_overlay_window(write_dump(dir, "25.xml", repeat(plain, 25))));
  EXPECT_FALSE(detail::is_overlay_window(write_dump(dir, "26.xml", repeat(plain, 26))));
  EXPECT_FALSE(detail::is_overlay_window(write_dump(dir, "0.xml", "")));
  // Nodes without bounds do not count.
  EXPECT_FALSE(detail::is_overlay_window(write_dump(dir, "nb.xml", "<node text=\"x\" />")));
}

// The function returns the centre of the control to tap, or nullopt when the dump does not have
// the shape: at most 12 nodes, no text or description anywhere, and exactly one clickable image or
// image button.
TEST(PopupShapes, TextlessPopupHasExactlyOneClickableControl) {
  TempDir dir;
  const std::string blank = node("class=\"android.widget.FrameLayout\"");
  // Its centre is ((240+840)/2, (1540+1660)/2) = (540,1600), the point expected in the matching
  // cases.
  const std::string image =
      node("class=\"android.widget.ImageView\" clickable=\"true\"", "[240,1540][840,1660]");
  const std::string button = node("class=\"android.widget.ImageButton\" clickable=\"true\"");
  struct Case {
    const char* name;
    std::string nodes;
    std::optional<Point> expected;
  };
  // Each refused case breaks one condition. The 12 and 13 node rows fix the limit: 11 blanks plus
  // the image pass, 12 blanks plus the image do not.
  const Case cases[] = {
      {"one image among 8", repeat(blank, 7) + image, Point{540, 1600}},
      {"an image button", repeat(blank, 3) + button, Point{50, 50}},
      {"two candidates", repeat(blank, 6) + image + image, std::nullopt},
      {"a clickable plain view",
       repeat(blank, 7) + node("class=\"android.view.View\" clickable=\"true\""), std::nullopt},
      {"not clickable", repeat(blank, 7) + node("class=\"android.widget.ImageView\""),
       std::nullopt},
      {"13 nodes", repeat(blank, 12) + image, std::nullopt},
      {"12 nodes", repeat(blank, 11) + image, Point{540, 1600}},
      {"some text", repeat(blank, 6) + node("text=\"好的\"") + image, std::nullopt},
      {"a description", repeat(blank, 6) + node("content-desc=\"图\"") + image, std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case overwrites the same t.xml, which works because the dump is read before the next
    // case writes it.
    EXPECT_EQ(detail::textless_popup_close_center(write_dump(dir, "t.xml", c.nodes)), c.expected);
  }
  EXPECT_EQ(detail::textless_popup_close_center(DEWU_SCREENS_DIR / "popup_notice.xml"),
            (Point{540, 1600}));
}

// ---- Through the simulated phone ----

class RuntimeOnSim : public ::testing::Test {
 protected:
  // Skipping in SetUp keeps the test body from running, so no test of this fixture starts a phone
  // when the simulator is absent.
  void SetUp() override {
    if (!SimPhone::available()) GTEST_SKIP() << "vtq-phone-sim is not built";
  }
  // A phone showing one screen of the set, or a handwritten dump.
  static nlohmann::json showing(const std::filesystem::path& dump) {
    // Starts from the full scenario and adds one more screen, so a test can still change faults,
    // phones or the activity on the result before building the phone.
    nlohmann::json scenario = dewu_scenario();
    // This screen declares no reaction to taps, so it stays up however often it is tapped. The
    // repeated taps expected in the popup cases depend on that.
    scenario["screens"]["shown"] = {{"dump", dump.string()},
                                    {"activity", "com.shizhuang.duapp/.ui.X"}};
    scenario["start"] = "shown";
    return scenario;
  }
};

TEST_F(RuntimeOnSim, WaitReturnsTheFirstPassingDumpWithoutPause) {
  SimPhone phone(showing(DEWU_SCREENS_DIR / "home.xml"));
  // The dump is named after the wait with a two-digit attempt number counted from 1, hence
  // home_01.xml.
  const auto found = wait_for(phone.adb(), phone.out(), dewu_home_ready, {.name = "home"});
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, phone.out() / "home_01.xml");
  EXPECT_TRUE(phone.clock.sleeps.empty());
  // The whole dump protocol of one successful dump, exactly.
  EXPECT_EQ(phone.commands(),
            (std::vector<std::string>{
                "-s SIM001 shell rm -f /sdcard/__vtq_ui.xml",
                "-s SIM001 shell uiautomator dump /sdcard/__vtq_ui.xml",
                "-s SIM001 shell ls /sdcard/__vtq_ui.xml",
                "-s SIM001 pull /sdcard/__vtq_ui.xml " + (phone.out() / "home_01.xml").string(),
                "-s SIM001 shell rm -f /sdcard/__vtq_ui.xml"}));
}

// A wait gives up with an empty result, not an exception, when the app's ids are recognised but
// the wanted page never comes.
TEST_F(RuntimeOnSim, WaitThatNeverPassesMakesEveryDumpAndEveryPause) {
  for (bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "fast" : "normal");
    SimPhone phone(showing(DEWU_SCREENS_DIR / "detail.xml"));
    const auto found = wait_for(phone.adb(), phone.out(), dewu_search_page_ready,
                                {.name = "search_page", .attempts = 6, .fast_mode = fast});
    EXPECT_FALSE(found);
    EXPECT_EQ(phone.actions(),
              (std::vector<std::string>{"dump search_page_01.xml", "dump search_page_02.xml",
                                        "dump search_page_03.xml", "dump search_page_04.xml",
                                        "dump search_page_05.xml", "dump search_page_06.xml"}));
    // There are as many pauses as attempts, so the last failed dump is followed by a pause too.
    // Six attempts cost 7.2 s normally and 2.52 s in fast mode, where 1.2 is scaled to 0.42.
    EXPECT_EQ(phone.clock.sleeps, std::vector<double>(6, fast ? 0.42 : 1.2));
  }
}

// No command reaches the phone, not even the removal of an old dump file.
TEST_F(RuntimeOnSim, WaitWithZeroAttemptsDoesNothing) {
  SimPhone phone(showing(DEWU_SCREENS_DIR / "home.xml"));
  EXPECT_FALSE(wait_for(phone.adb(), phone.out(), dewu_home_ready, {.name = "x", .attempts = 0}));
  EXPECT_TRUE(phone.commands().empty());
  EXPECT_TRUE(phone.clock.sleeps.empty());
}

TEST_F(RuntimeOnSim, FailedDumpIsAFailedAttemptAndThePredicateIsNotAsked) {
  nlohmann::json scenario = showing(DEWU_SCREENS_DIR / "home.xml");
  // Three faults use up the tries the controller makes within one attempt, so attempt 1 fails as a
  // whole and the dump of attempt 2 is the first to succeed.
  scenario["faults"] = {{{"match", "uiautomator dump"}, {"effect", "idle_state"}, {"times", 3}}};
  SimPhone phone(scenario);
  int asked = 0;
  const auto found = wait_for(phone.adb(), phone.out(),
                              [&](const std::filesystem::path& p) {
                                // Counts the calls: only the dump that was really written may
                                // reach the predicate, so one call is expected over two attempts.
                                ++asked;
                                return dewu_home_ready(p);
                              },
                              {.name = "home", .attempts = 3});
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, phone.out() / "home_02.xml");
  EXPECT_EQ(asked, 1);
  // The controller's own retry pauses (1 s, 2 s, unscaled), then the wait's interval.
  EXPECT_EQ(phone.clock.sleeps, (std::vector<double>{1.0, 2.0, 1.2}));
  // A failed attempt leaves an error file under its own number, and the number is not reused for
  // the next dump.
  EXPECT_TRUE(std::filesystem::exists(phone.out() / "home_01.error.txt"));
}

// A wait that fails on the app's screens with none of the known ids asks for the app's version
// then, and only then; a phone adb loses ends the wait at once. Both end the scrape.
TEST_F(RuntimeOnSim, FailedWaitNamesAnUnknownAppVersionOrALostPhone) {
  nlohmann::json renamed = showing(DEWU_SCREENS_DIR / "detail.xml");
  // The suffix changes the ids on the simulated screens, so none of the known ones is found and
  // the version has to be asked for.
  renamed["phones"] = {{"SIM001", {{"app_version", {{"version", "6.2.0"}, {"id_suffix", "_v6"}}}}}};
  SimPhone other(renamed);
  try {
    wait_for(other.adb(), other.out(), dewu_search_page_ready, {.name = "search", .attempts = 2});
    ADD_FAILURE() << "no error";
  } catch (const PhoneNotReady& error) {
    EXPECT_EQ(std::string(error.what()), "得物 版本 6.2.0 的页面无法识别");
  }
  // The version query comes once, after the last attempt, not after each failed dump.
  EXPECT_EQ(other.actions(), (std::vector<std::string>{"dump search_01.xml", "dump search_02.xml",
                                                       "dumpsys package com.shizhuang.duapp"}));

  nlohmann::json lost = showing(DEWU_SCREENS_DIR / "detail.xml");
  // The first dump succeeds and the phone disappears at the second, so only one of the eight
  // attempts ends in a pause.
  lost["faults"] = {{{"match", "uiautomator dump"}, {"effect", "gone"}, {"skip", 1}}};
  SimPhone gone(lost);
  try {
    wait_for(gone.adb(), gone.out(), dewu_search_page_ready, {.name = "search", .attempts = 8});
    ADD_FAILURE() << "no error";
  } catch (const PhoneNotReady& error) {
    EXPECT_EQ(std::string(error.what()), "手机已断开：error: device 'SIM001' not found");
  }
  EXPECT_EQ(gone.clock.sleeps, std::vector<double>{1.2});  // no pause after the phone left
}

// Both phones are asked without taking a dump first; the answer depends on the activity name set
// in the scenario.
TEST_F(RuntimeOnSim, DetailActivityComesFromTheResumedActivity) {
  nlohmann::json scenario = showing(DEWU_SCREENS_DIR / "detail.xml");
  scenario["screens"]["shown"]["activity"] =
      "com.shizhuang.duapp/.modules.product.ui.ProductDetailActivity";
  SimPhone detail_phone(scenario);
  EXPECT_TRUE(dewu_detail_activity(detail_phone.adb()));
  SimPhone home_phone(showing(DEWU_SCREENS_DIR / "home.xml"));
  EXPECT_FALSE(dewu_detail_activity(home_phone.adb()));
}

// Each tap brings up the next popup of the scenario, so the three ways of closing are tried in one
// run, each on a fresh dump.
TEST_F(RuntimeOnSim, LaunchPopupsAreClosedByIdByTextAndAsTextlessNotice) {
  // The app's launch: an update dialog (id close), a coupon layer over the home page (close by
  // its description, allowed by "立即领取"), a textless notice (its one image button).
  nlohmann::json scenario = dewu_scenario();
  scenario["start"] = "popup_update";
  SimPhone phone(scenario);
  ::testing::internal::CaptureStdout();
  // With the default number of rounds the third tap is the last step: no fourth dump checks that
  // the screen is clear. Each tap is followed by a pause of 1 s.
  const int closed = dismiss_popups(phone.adb(), phone.out());
  const auto lines = testing::progress_lines(::testing::internal::GetCapturedStdout());
  EXPECT_EQ(closed, 3);
  EXPECT_EQ(phone.actions(),
            (std::vector<std::string>{"dump popup_check_01.xml", "input tap 935 695",
                                      "dump popup_check_02.xml", "input tap 540 1700",
                                      "dump popup_check_03.xml", "input tap 540 1600"}));
  EXPECT_EQ(phone.clock.sleeps, (std::vector<double>{1.0, 1.0, 1.0}));
  EXPECT_EQ(lines, (std::vector<std::string>{"[popup] 关闭了 3 个弹窗"}));
}

// Generic button texts also occur on ordinary pages, so they are tapped only in a small window or
// beside a signature text. Known close ids need neither, as the last case shows.
TEST_F(RuntimeOnSim, CloseTextIsTappedOnlyOnAPopup) {
  TempDir dir;
  // The tap goes to the centre: ((400+680)/2, (1400+1480)/2) = (540,1440).
  const std::string know = node("text=\"知道了\" clickable=\"true\"", "[400,1400][680,1480]");
  const std::string filler = node("text=\"商品详情\"");
  struct Case {
    const char* name;
    std::string nodes;
    std::vector<std::string> actions;
  };
  // Thirty fillers plus the button make 31 nodes, above the window limit of 25; nine plus the
  // button make 10, below it. In the id case tvNext comes first in the dump with its centre at
  // (5,5), yet closeIcon at (110,110) is tapped.
  const Case cases[] = {
      // A full page with a "知道了" button: nothing is tapped, the rounds stop after one dump.
      {"full page", repeat(filler, 30) + know, {"dump popup_check_01.xml"}},
      // The same button in a small window is a popup; it stays up, so every round taps it.
      {"small window",
       repeat(filler, 9) + know,
       {"dump popup_check_01.xml", "input tap 540 1440", "dump popup_check_02.xml",
        "input tap 540 1440"}},
      // A signature text allows the text search on a full page.
      {"signature",
       repeat(filler, 30) + node("text=\"允许\"") + know,
       {"dump popup_check_01.xml", "input tap 540 1440", "dump popup_check_02.xml",
        "input tap 540 1440"}},
      // Ids go in their listed order, whatever the document order.
      {"id order",
       repeat(filler, 30) +
           node("resource-id=\"com.shizhuang.duapp:id/tvNext\" text=\"下一步\"", "[0,0][10,10]") +
           node("resource-id=\"com.shizhuang.duapp:id/closeIcon\"", "[100,100][120,120]"),
       {"dump popup_check_01.xml", "input tap 110 110", "dump popup_check_02.xml",
        "input tap 110 110"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimPhone phone(showing(write_dump(dir, std::string(c.name) + ".xml", c.nodes)));
    // The limit of two rounds ends the loop for a popup that never closes; without a limit it
    // would be tapped for ever.
    dismiss_popups(phone.adb(), phone.out(), 2);
    EXPECT_EQ(phone.actions(), c.actions);
  }
  // The detail page of the set carries such a decoy.
  SimPhone phone(showing(DEWU_SCREENS_DIR / "detail.xml"));
  ::testing::internal::CaptureStdout();
  // Nothing closed means a result of 0, no summary line and no second round.
  EXPECT_EQ(dismiss_popups(phone.adb(), phone.out()), 0);
  EXPECT_TRUE(testing::progress_lines(::testing::internal::GetCapturedStdout()).empty());
  EXPECT_EQ(phone.actions(), (std::vector<std::string>{"dump popup_check_01.xml"}));
}

TEST_F(RuntimeOnSim, PopupRoundsStopAtAFailedDump) {
  nlohmann::json scenario = dewu_scenario();
  scenario["start"] = "popup_update";
  // Lets the first dump through and fails the second, so one popup is closed before the rounds
  // break off.
  scenario["faults"] = {{{"match", "uiautomator dump"}, {"effect", "null_root"}, {"skip", 1}}};
  SimPhone phone(scenario);
  // A failed dump is not an error for the caller: the rounds end and the popups closed so far are
  // still counted.
  EXPECT_EQ(dismiss_popups(phone.adb(), phone.out()), 1);
  EXPECT_EQ(phone.actions(), (std::vector<std::string>{"dump popup_check_01.xml",
                                                       "input tap 935 695", "dump failed"}));
  EXPECT_TRUE(std::filesystem::exists(phone.out() / "popup_check_02.error.txt"));
}

// Unlike a failed dump, a failed tap is not swallowed: the exception leaves the function before
// the summary is printed.
TEST_F(RuntimeOnSim, FailedPopupTapLeavesWithTheAdbError) {
  nlohmann::json scenario = dewu_scenario();
  scenario["start"] = "popup_update";
  scenario["faults"] = {{{"match", "input tap"}, {"effect", "fail"}, {"stderr", "boom"}}};
  SimPhone phone(scenario);
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(dismiss_popups(phone.adb(), phone.out()), std::runtime_error);
  const auto lines = testing::progress_lines(::testing::internal::GetCapturedStdout());
  EXPECT_TRUE(lines.empty());  // no summary line
}

}  // namespace
}  // namespace vtq
