// The Dewu flows driven against the simulated phone: opening a product by deeplink and by
// search, collecting the detail page and its SKU panel, and their fallbacks.

#include "agent/dewu/dewu_source.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "agent/dewu/sim_phone.h"

namespace vtq {
namespace {

using testing::dewu_scenario;
using testing::dewu_screen;
using testing::DEWU_SCREENS_DIR;
using testing::progress_lines;
using testing::SimPhone;
using Lines = std::vector<std::string>;
using Sleeps = std::vector<double>;

// Passed along with the dumps that replace the detail or panel screen below, so that a replaced
// screen still reports the product detail activity and differs only in its nodes.
const std::string DETAIL_ACTIVITY = "com.shizhuang.duapp/.modules.product.ui.ProductDetailActivity";
// Must stay above COLLECTION_LINES, which copies it during static initialization: within one file,
// globals are initialized in order of definition. This is the long title of the detail page; the
// search result card carries the shorter "青岚 晨雾淡香水 EDT" seen in SEARCH_LINES.
const std::string TITLE = "青岚 晨雾淡香水 EDT 清新花香调 女士香水";

// Commands of a cold start through the three launch popups to the home page.
const Lines COLD_START = {"input keyevent WAKEUP",
                          "input keyevent 82",
                          "wm size",
                          "input swipe 540 2160 540 480 300",
                          "am force-stop com.shizhuang.duapp",
                          "monkey -p com.shizhuang.duapp -c android.intent.category.LAUNCHER 1",
                          "dump popup_check_01.xml",
                          "input tap 935 695",
                          "dump popup_check_02.xml",
                          "input tap 540 1700",
                          "dump popup_check_03.xml",
                          "input tap 540 1600",
                          "dump home_01.xml"};
// Pauses in seconds, in the order they are requested: 1.0 after the force-stop, 6.0 for the
// launch, then 1.0 for each of the three popups closed. A launch that meets no popup leaves just
// {1.0, 6.0}, as the test of the unconfirmed home page shows.
const Sleeps COLD_START_SLEEPS = {1.0, 6.0, 1.0, 1.0, 1.0};

// Commands of the search route from the home page to the tapped result.
const Lines SEARCH_ROUTE = {"dump home_current.xml",
                            "input tap 351 189",
                            "dump search_page_01.xml",
                            "dump search_input_attempt_01.xml",
                            "input tap 510 186",
                            "input keycombination 113 29",
                            "input keyevent DEL",
                            "ime enable com.android.adbkeyboard/.AdbIME",
                            "ime set com.android.adbkeyboard/.AdbIME",
                            "am broadcast -a ADB_INPUT_B64 --es msg 5pmo6Zu+5reh6aaZ5rC0",
                            "dump search_input_verify_01.xml",
                            "input keyevent ENTER",
                            "dump search_results.xml",
                            "input tap 370 430",
                            "dump detail_open_01.xml"};
// 1.5 follows the tap on the search entry; 0.5, 0.2, 0.4 and 1.0 belong to the controller's
// typing; 2.5 follows ENTER and 3.0 the tap on the result. Fast mode shortens the first and the
// last two but leaves the typing pauses alone, so the grouping matters when a value is changed.
const Sleeps SEARCH_ROUTE_SLEEPS = {1.5, 0.5, 0.2, 0.4, 1.0, 2.5, 3.0};
// Each line starts with the label of the controller, here its serial SIM001. Step numbers run on
// from the cold start, which prints step 1 itself.
const Lines SEARCH_LINES = {"[SIM001] 2. 进入搜索页", "[SIM001] 3. 搜索：晨雾淡香水",
                            "[SIM001] 搜索结果 6 条",
                            "[SIM001] 4. 进入详情页：青岚 晨雾淡香水 EDT"};

// Commands of a collection on the detail page through the three capacity tiles.
const Lines COLLECTION = {"dump detail_snapshot.xml",   "screenshot detail_snapshot.png",
                          "dump popup_check_01.xml",    "dump detail_current.xml",
                          "input tap 174 1570",         "dump popup_check_01.xml",
                          "dump sku_panel_try1_01.xml", "input tap 198 1215",
                          "dump sku_selected_01.xml",   "input tap 528 1215",
                          "dump sku_selected_02.xml",   "input tap 858 1215",
                          "dump sku_selected_03.xml",   "input tap 1015 825"};
// 2.0 for the panel to open after the entry tap, 2.0 after each of the three tiles, and 1.0 after
// the close button.
const Sleeps COLLECTION_SLEEPS = {2.0, 2.0, 2.0, 2.0, 1.0};
// The first line lists the tiles' raw texts, while the quote lines use the normalized spec, so
// "100ml 正装" turns into "100ml". Prices are in hundredths of a yuan: ¥649 is printed as 64900.
const Lines COLLECTION_LINES = {
    "[SIM001] 容量规格 3 个：['30ml', '50ml', '100ml 正装']", "[SIM001] 30ml → 64900 (in_stock)",
    "[SIM001] 50ml → 89900 (in_stock)", "[SIM001] 100ml → 149900 (in_stock)",
    "[SIM001] 采集完成：" + TITLE + " 价格=89900 规格数=3 库存=in_stock"};

// Joins the expected sequences of the route parts in the order given, so a test can state a whole
// run as cold start, route and collection. The two overloads are told apart by element type, which
// lets callers write a bare braced list such as {4.0} between named parts.
Lines concat(std::initializer_list<Lines> parts) {
  Lines all;
  for (const Lines& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}
// When passing parts, mind the brackets: Sleeps(8, 1.2) is eight pauses of 1.2 seconds, while
// Sleeps{8, 1.2} would be two pauses, of 8 and 1.2 seconds.
Sleeps concat(std::initializer_list<Sleeps> parts) {
  Sleeps all;
  for (const Sleeps& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The snapshot the demo product gives, as posted to the cloud.
nlohmann::ordered_json expected_snapshot() {
  // Builds one SKU entry. The normalized spec and the raw tile text are separate arguments because
  // they differ for the third tile, "100ml" against "100ml 正装".
  auto quote = [](const char* spec, int price, const char* raw) {
    return nlohmann::ordered_json{{"spec", spec},
                                  {"price", price},
                                  {"sku_id", nullptr},
                                  {"stock_status", "in_stock"},
                                  {"raw_text", raw}};
  };
  // Prices are in hundredths of a yuan, so the page's ¥899 is 89900 and ¥1,280 is 128000;
  // lowest_price is the smallest of the three quotes, 64900. The double braces after "raw" matter:
  // {{"node_count", 23}} makes an object, while {"node_count", 23} would make a two-element array.
  // Changing the nodes of detail.xml may therefore need a new count here.
  return {{"title", TITLE},
          {"spu_id", nullptr},
          {"article_number", "QL-MW-EDT50"},
          {"brand", nullptr},
          {"price", 89900},
          {"market_price", 128000},
          {"sold_count", 12000},
          {"stock_status", "in_stock"},
          {"image_url", nullptr},
          {"seller", nullptr},
          {"skus",
           {quote("30ml", 64900, "30ml"), quote("50ml", 89900, "50ml"),
            quote("100ml", 149900, "100ml 正装")}},
          {"raw", {{"node_count", 23}}},  // value nodes of detail.xml
          {"lowest_price", 64900}};
}

// Shared ground for the tests that drive a flow. A test takes its own scenario, edits it if
// needed, starts a SimPhone on it, runs the flow between capture() and printed(), and then
// compares the phone's recorded commands, the requested pauses and the printed lines with the
// expected sequences.
class DewuFlows : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp keeps the test body from running, so without the simulator the tests
    // of this fixture are reported as skipped, not failed.
    if (!SimPhone::available()) GTEST_SKIP() << "vtq-phone-sim is not built";
  }
  // Each capture() has to be closed by printed() before the next one, because gtest allows a
  // single stdout capture at a time. Tests that don't look at the output call printed() all the
  // same, to end the capture.
  void capture() { ::testing::internal::CaptureStdout(); }
  // Ends the capture and returns what was printed since capture(), split into progress lines.
  Lines printed() { return progress_lines(::testing::internal::GetCapturedStdout()); }

  // The demo scenario starting on one of its screens.
  static nlohmann::json starting_on(const std::string& screen) {
    // A copy of its own, so edits made by one test don't reach another. Starting on a later screen
    // such as "detail" lets a test call one step of the flow without the cold start before it.
    nlohmann::json scenario = dewu_scenario();
    scenario["start"] = screen;
    return scenario;
  }
  // Drops every transition into `screen`.
  static void drop_transitions_to(nlohmann::json& scenario, const std::string& screen) {
    // A reference, so the erasures act on the caller's scenario and not on a copy.
    auto& list = scenario["transitions"];
    // Erasing invalidates the iterator, so the loop goes on from the one erase returns and steps
    // forward itself only when the entry is kept. That way two neighbouring matches are both
    // removed.
    for (auto it = list.begin(); it != list.end();)
      it = (*it)["to"] == screen ? list.erase(it) : it + 1;
  }
  // Both names are targets: a transition that used to lead into from_screen now leads into
  // to_screen. The screen a transition starts from is not touched.
  static void redirect(nlohmann::json& scenario, const std::string& from_screen,
                       const std::string& to_screen) {
    // The reference is needed for the new target to be written into the scenario itself.
    for (auto& t : scenario["transitions"])
      if (t["to"] == from_screen) t["to"] = to_screen;
  }
};

// The full deeplink run through the DewuSource object, checked on every side: commands, pauses,
// progress lines, files left behind and the snapshot. The search test below calls the free
// functions in namespace dewu instead and expects the same snapshot.
TEST_F(DewuFlows, DeeplinkCollectionFromColdStartToTheClosedPanel) {
  SimPhone phone(dewu_scenario());
  const DewuSource source;
  capture();
  ASSERT_TRUE(source.open_product(phone.adb(), "deeplink", "1009523", phone.out(), false));
  // The two flags ask for the SKU quotes and for normal, unscaled pauses.
  const auto snapshot = source.collect(phone.adb(), phone.out(), true, false);
  const Lines lines = printed();
  ASSERT_TRUE(snapshot);

  const std::string url =
      "dewu://" + std::string(DEWU_ROUTER_HOST) + "/router/product/ProductDetailPage?spuId=1009523";
  // The URL is in single quotes because the command passes through the phone's shell, where a bare
  // "?" or "&" would have a meaning of its own.
  EXPECT_EQ(phone.actions(), concat({COLD_START,
                                     {"am start -a android.intent.action.VIEW -d '" + url + "'",
                                      "dump detail_open_01.xml"},
                                     COLLECTION}));
  // The lone 4.0 is the wait after the deeplink. The detail page is then found in the first dump,
  // so no polling pause of 1.2 follows.
  EXPECT_EQ(phone.clock.sleeps, concat({COLD_START_SLEEPS, {4.0}, COLLECTION_SLEEPS}));
  EXPECT_EQ(lines, concat({{"[SIM001] 1. 重启并启动得物", "[popup] 关闭了 3 个弹窗",
                            "[SIM001] 2. deeplink 直达详情页：" + url},
                           COLLECTION_LINES}));
  // Thirteen names although more dumps were taken: popup_check_01.xml is written three times, once
  // at launch and twice around the opening of the panel, and each dump replaces the one before.
  EXPECT_EQ(phone.files(),
            (Lines{"detail_current.xml", "detail_open_01.xml", "detail_snapshot.png",
                   "detail_snapshot.xml", "home_01.xml", "main_price.json", "popup_check_01.xml",
                   "popup_check_02.xml", "popup_check_03.xml", "sku_panel_try1_01.xml",
                   "sku_selected_01.xml", "sku_selected_02.xml", "sku_selected_03.xml"}));
  const auto json = snapshot_to_dict(*snapshot);
  EXPECT_EQ(json, expected_snapshot()) << json.dump(2);
  // The node read as the main price is kept beside the dump it came from, in that screen's pixels.
  std::ifstream kept(phone.out() / std::string(MAIN_PRICE_FILE_NAME));
  // Both sides are parsed into plain json, so neither key order nor white space in the written
  // file counts.
  EXPECT_EQ(nlohmann::json::parse(kept), nlohmann::json::parse(R"({
    "dump": "detail_snapshot.xml", "screenshot": "detail_snapshot.png",
    "bounds": [48, 1180, 300, 1260], "text": "¥899", "price": 89900, "screen": [1080, 2400]})"));
}

// Same cold start and collection as in the deeplink test, with the search route between them.
// Since the expected snapshot is the same too, how the product was opened leaves no trace in the
// result.
TEST_F(DewuFlows, SearchCollectionFromColdStartToTheClosedPanel) {
  SimPhone phone(dewu_scenario());
  capture();
  ASSERT_TRUE(dewu::open_product(phone.adb(), "search", "晨雾淡香水", phone.out()));
  const auto snapshot = dewu::collect(phone.adb(), phone.out());
  const Lines lines = printed();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(phone.actions(), concat({COLD_START, SEARCH_ROUTE, COLLECTION}));
  EXPECT_EQ(phone.clock.sleeps,
            concat({COLD_START_SLEEPS, SEARCH_ROUTE_SLEEPS, COLLECTION_SLEEPS}));
  EXPECT_EQ(lines, concat({{"[SIM001] 1. 重启并启动得物", "[popup] 关闭了 3 个弹窗"},
                           SEARCH_LINES,
                           COLLECTION_LINES}));
  const auto json = snapshot_to_dict(*snapshot);
  EXPECT_EQ(json, expected_snapshot()) << json.dump(2);
}

// Fast mode multiplies the flow's pauses by 0.35. The list is the cold start, the search route and
// the collection in turn, 5 + 7 + 5 = 17 pauses: 6.0 becomes 2.1, 1.5 becomes 0.525, 2.5 becomes
// 0.875 and 2.0 becomes 0.7.
TEST_F(DewuFlows, FastModeScalesEveryScriptedPause) {
  SimPhone phone(dewu_scenario());
  capture();
  // Both calls need the fast flag; it is passed to each and not remembered from the first.
  ASSERT_TRUE(dewu::open_product(phone.adb(), "search", "晨雾淡香水", phone.out(), true));
  ASSERT_TRUE(dewu::collect(phone.adb(), phone.out(), true, true));
  printed();
  // The controller's own pauses while typing (0.5, 0.2, 0.4, 1.0) are not scaled.
  const Sleeps expected = {0.35, 2.1,   0.35, 0.35, 0.35, 0.525, 0.5, 0.2, 0.4,
                           1.0,  0.875, 1.05, 0.7,  0.7,  0.7,   0.7, 0.35};
  // The sizes are asserted first because the loop below indexes both lists by the same i.
  ASSERT_EQ(phone.clock.sleeps.size(), expected.size());
  // Compared with a tolerance, since a product such as 6.0 * 0.35 need not equal the literal 2.1
  // to the last bit.
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_NEAR(phone.clock.sleeps[i], expected[i], 1e-9) << "pause " << i;
}

TEST_F(DewuFlows, FailedDeeplinkFallsBackToTheSearchRouteFromAFreshColdStart) {
  nlohmann::json scenario = dewu_scenario();
  // This takes away the way in by deeplink and by search result alike, which is why a result
  // transition has to be added back. Its rectangle is centred on the tap of SEARCH_ROUTE: (230 +
  // 510) / 2 = 370 and (380 + 480) / 2 = 430.
  drop_transitions_to(scenario, "detail");
  // The search route still reaches the detail page through the results.
  scenario["transitions"].push_back(
      {{"on", "tap"}, {"from", "results"}, {"rect", {230, 380, 510, 480}}, {"to", "detail"}});
  SimPhone phone(scenario);
  capture();
  const auto detail = dewu::open_product(phone.adb(), "deeplink", "晨雾淡香水", phone.out());
  const Lines lines = printed();
  ASSERT_TRUE(detail);
  // The search route uses the same dump names as the failed deeplink wait, so the returned
  // detail_open_01.xml is the later dump, which replaced the first one.
  EXPECT_EQ(*detail, phone.out() / "detail_open_01.xml");

  // The search text is used as the product id here, since one argument serves both entries. How
  // the URL is formed is checked on its own in DeeplinkUrlIsBuiltOrTakenUnchanged.
  const std::string url = dewu::product_url("晨雾淡香水");
  Lines deeplink_try = {"am start -a android.intent.action.VIEW -d '" + url + "'"};
  // The wait for the detail page gives up after eight dumps with a pause of 1.2 after each, hence
  // the Sleeps(8, 1.2) below.
  for (int i = 1; i <= 8; ++i)
    deeplink_try.push_back("dump detail_open_0" + std::to_string(i) + ".xml");
  // The second cold start stops the app again, so the launch popups come back; the screen size
  // is known by then ("wm size" is asked once per controller).
  Lines second_cold_start = COLD_START;
  std::erase(second_cold_start, "wm size");
  EXPECT_EQ(phone.actions(), concat({COLD_START, deeplink_try, second_cold_start, SEARCH_ROUTE}));
  EXPECT_EQ(
      phone.clock.sleeps,
      concat({COLD_START_SLEEPS, {4.0}, Sleeps(8, 1.2), COLD_START_SLEEPS, SEARCH_ROUTE_SLEEPS}));
  EXPECT_EQ(lines, concat({{"[SIM001] 1. 重启并启动得物", "[popup] 关闭了 3 个弹窗",
                            "[SIM001] 2. deeplink 直达详情页：" + url,
                            "[SIM001] [WARN] deeplink 打开失败，退回搜索方式",
                            "[SIM001] 1. 重启并启动得物", "[popup] 关闭了 3 个弹窗"},
                           SEARCH_LINES}));
}

TEST_F(DewuFlows, DeeplinkUrlIsBuiltOrTakenUnchanged) {
  const std::string host(DEWU_ROUTER_HOST);
  EXPECT_EQ(dewu::product_url("12345"),
            "dewu://" + host + "/router/product/ProductDetailPage?spuId=12345");
  EXPECT_EQ(dewu::product_url("https://m.example.com/p?id=1&x=2"),
            "https://m.example.com/p?id=1&x=2");
  EXPECT_EQ(dewu::product_url("dewu://other/route?a=1"), "dewu://other/route?a=1");
  EXPECT_EQ(dewu::product_url("DEWU://x"),
            "dewu://" + host + "/router/product/ProductDetailPage?spuId=DEWU://x");
  EXPECT_EQ(dewu::product_url("http://x"),
            "dewu://" + host + "/router/product/ProductDetailPage?spuId=http://x");
}

TEST_F(DewuFlows, UrlWithAmpersandReachesThePhoneAsOneWord) {
  // The pattern added below is anchored at both ends, so the detail page opens only if the whole
  // URL arrives. Left unquoted, the shell would end the command at "&" and the phone would see the
  // URL without "&x=2".
  nlohmann::json scenario = starting_on("home");
  scenario["transitions"].push_back({{"on", "deeplink"},
                                     {"pattern", "^https://m\\.example\\.com/p\\?id=1&x=2$"},
                                     {"to", "detail"}});
  SimPhone phone(scenario);
  capture();
  EXPECT_TRUE(
      dewu::open_product_by_deeplink(phone.adb(), "https://m.example.com/p?id=1&x=2", phone.out()));
  printed();
}

TEST_F(DewuFlows, EntryTypeIsCaseSensitive) {
  // "Deeplink" is not the deeplink entry: the search route runs at once.
  SimPhone phone(dewu_scenario());
  // The lines checked below hold neither a deeplink step nor the fallback warning, which sets this
  // case apart from a deeplink that was tried and failed.
  capture();
  EXPECT_TRUE(dewu::open_product(phone.adb(), "Deeplink", "晨雾淡香水", phone.out()));
  const Lines lines = printed();
  EXPECT_EQ(phone.actions(), concat({COLD_START, SEARCH_ROUTE}));
  EXPECT_EQ(lines,
            concat({{"[SIM001] 1. 重启并启动得物", "[popup] 关闭了 3 个弹窗"}, SEARCH_LINES}));
}

// The three ways to find the search entry, in order of preference: by resource id, by text, and
// last a fixed point. Only the fixed point prints a warning, as nothing on the page confirmed it.
TEST_F(DewuFlows, SearchEntryByIdByTextAndByTheFixedPoint) {
  struct Case {
    const char* home_dump;
    const char* tap;
    bool warned;
  };
  const Case cases[] = {{"home.xml", "input tap 351 189", false},
                        {"home_text_entry.xml", "input tap 81 189", false},
                        {"home_no_entry.xml", "input tap 380 189", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.home_dump);
    nlohmann::json scenario = dewu_scenario();
    scenario["screens"]["home"] = dewu_screen(c.home_dump);
    scenario["start"] = "home";
    // One transition covering the whole 1080 by 2400 screen replaces all others, so any tap on the
    // home page leads to the search page. A wrong tap point therefore shows up in the command
    // comparison and not as a page that fails to open.
    scenario["transitions"] = {
        {{"on", "tap"}, {"from", "home"}, {"rect", {0, 0, 1080, 2400}}, {"to", "search"}}};
    SimPhone phone(scenario);
    capture();
    const auto page = dewu::open_search_page(phone.adb(), phone.out());
    const Lines lines = printed();
    ASSERT_TRUE(page);
    EXPECT_EQ(*page, phone.out() / "search_page_01.xml");
    EXPECT_EQ(phone.actions(), (Lines{"dump home_current.xml", c.tap, "dump search_page_01.xml"}));
    Lines expected = {"[SIM001] 2. 进入搜索页"};
    if (c.warned) expected.push_back("[SIM001] [WARN] 未找到搜索入口，使用兜底坐标");
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(phone.clock.sleeps, Sleeps{1.5});
  }
}

// The tap point is 35% of the width from the left edge and half of the height. For
// [0,150][1080,228] that is x = 0 + 1080 * 0.35 = 378 and y = (150 + 228) / 2 = 189.
TEST_F(DewuFlows, SearchBarIsTappedLeftOfCentreFromTheFirstIdWithBounds) {
  struct Case {
    const char* name;
    std::string nodes;
    const char* tap;
  };
  const std::string bar = "resource-id=\"com.shizhuang.duapp:id/bgSearchView\"";
  const std::string alt = "resource-id=\"com.shizhuang.duapp:id/flSearchB\"";
  // Second case: 101 + 900 * 0.35 = 416, and (150 + 229) / 2 = 189.5 becomes 189. Third: the nodes
  // with missing or empty bounds are passed over, and the other id gives 100 + 400 * 0.35 = 240.
  // Last: top plus bottom exceeds a 32-bit int, so the midpoint must not be taken from a plain int
  // sum.
  const Case cases[] = {
      {"35% of the width, truncated", "<node " + bar + " bounds=\"[0,150][1080,228]\" />",
       "input tap 378 189"},
      {"odd height rounds down", "<node " + bar + " bounds=\"[101,150][1001,229]\" />",
       "input tap 416 189"},
      {"second id when the first has no bounds",
       "<node " + bar + " /><node " + bar + " bounds=\"\" /><node " + alt +
           " bounds=\"[100,300][500,400]\" />",
       "input tap 240 350"},
      {"largest coordinates do not overflow",
       "<node " + bar + " bounds=\"[0,2147483647][1080,2147483647]\" />",
       "input tap 378 2147483647"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto dump = dir.path() / "home.xml";
    // The stream is a temporary, destroyed at the end of the statement, so the file is complete on
    // disk before the simulator is started on it.
    std::ofstream(dump) << "<?xml version='1.0' encoding='UTF-8' standalone='yes' ?>"
                           "<hierarchy rotation=\"0\">"
                        << c.nodes << "</hierarchy>";
    nlohmann::json scenario = dewu_scenario();
    scenario["screens"]["home"]["dump"] = dump.string();
    scenario["start"] = "home";
    // With no transitions the tap changes nothing, the search page does not appear and the call
    // returns empty. Only the place of the tap matters here.
    scenario["transitions"] = nlohmann::json::array();
    SimPhone phone(scenario);
    capture();
    EXPECT_FALSE(dewu::open_search_page(phone.adb(), phone.out()));
    EXPECT_EQ(printed(), (Lines{"[SIM001] 2. 进入搜索页"}));
    const Lines actions = phone.actions();
    // The first action is the dump of the home page and the second is the tap; the assert guards
    // the index below.
    ASSERT_GE(actions.size(), 2u);
    EXPECT_EQ(actions[1], c.tap);
  }
}

// Without a confirmed home page the search stops before it taps anything: eight dumps, a pause of
// 1.2 after each, and home_08.xml is the last command sent.
TEST_F(DewuFlows, SearchGivesUpWhenTheHomePageIsNotConfirmed) {
  nlohmann::json scenario = dewu_scenario();
  redirect(scenario, "popup_update", "detail");  // the app opens on a page without search bar
  SimPhone phone(scenario);
  capture();
  EXPECT_FALSE(dewu::search(phone.adb(), "晨雾淡香水", phone.out()));
  const Lines lines = printed();
  EXPECT_EQ(lines, (Lines{"[SIM001] 1. 重启并启动得物", "[SIM001] [WARN] 未能确认得物首页已就绪"}));
  EXPECT_EQ(phone.clock.sleeps, concat({{1.0, 6.0}, Sleeps(8, 1.2)}));
  EXPECT_EQ(phone.actions().back(), "dump home_08.xml");
}

TEST_F(DewuFlows, UnverifiedSearchTermIsAnError) {
  nlohmann::json scenario = starting_on("search");
  scenario["screens"]["search"].erase("input");  // typing does not reach the field
  SimPhone phone(scenario);
  capture();
  // Nothing typed ever arrived: the keyboard is not taking input, which no retry changes.
  try {
    dewu::submit_search(phone.adb(), "晨雾淡香水", phone.out());
    // Reached only when submit_search returns normally. An exception of another type is not caught
    // here and fails the test as well.
    ADD_FAILURE() << "no error";
  } catch (const PhoneNotReady& error) {
    EXPECT_EQ(std::string(error.what()), ADB_KEYBOARD_MISSING_CAUSE);
  }
  const Lines lines = printed();
  EXPECT_EQ(lines, (Lines{"[SIM001] 3. 搜索：晨雾淡香水"}));
  const Lines actions = phone.actions();
  // ENTER must not be sent for a term that could not be read back from the field, or the app would
  // search for something else.
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "input keyevent ENTER"), 0);
}

// An empty result list ends the route without a tap. The cause is printed as an error and also
// noted on the controller, where it can be read after the call has returned empty.
TEST_F(DewuFlows, SearchWithoutResultsIsAnError) {
  nlohmann::json scenario = dewu_scenario();
  scenario["screens"]["results"] = dewu_screen("launcher.xml");  // nothing to pick from
  SimPhone phone(scenario);
  capture();
  EXPECT_FALSE(dewu::open_product_by_search(phone.adb(), "晨雾淡香水", phone.out()));
  const Lines lines = printed();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(Lines(lines.end() - 2, lines.end()),
            (Lines{"[SIM001] 搜索结果 0 条", "[SIM001] [ERROR] 搜索无结果：晨雾淡香水"}));
  EXPECT_EQ(phone.actions().back(), "dump search_results.xml");
  // The product's cause, for the failure text: it says nothing against the phone.
  EXPECT_EQ(phone.adb().noted_cause(), "搜索无结果：晨雾淡香水");
}

// No card holds a word of the query: the best-ranked card is still taken, and the operator is
// told, once on the progress lines and once to the controller's listener.
TEST_F(DewuFlows, SearchWhoseChosenCardHoldsNoWordOfTheQueryWarns) {
  SimPhone phone(dewu_scenario());
  Lines warnings;
  // The listener receives the bare text, while the progress line adds the label and "[WARN]".
  // Comparing the whole list with a single entry below proves that it is told exactly once.
  phone.adb().on_warning = [&](const std::string& text) { warnings.push_back(text); };
  capture();
  ASSERT_TRUE(dewu::open_product(phone.adb(), "search", "1009523 礼盒", phone.out()));
  const Lines lines = printed();
  const std::string warning =
      "搜索结果的标题都不含搜索词「1009523 礼盒」里的词，仍进入排在最前的「青岚 晨雾淡香水 EDT」";
  EXPECT_EQ(warnings, Lines{warning});
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(Lines(lines.end() - 2, lines.end()),
            (Lines{"[SIM001] [WARN] " + warning, "[SIM001] 4. 进入详情页：青岚 晨雾淡香水 EDT"}));
}

// A second controller drives the same simulated phone, built with no serial. Its lines carry the
// label "unknown", so that label has to be given to progress_lines in place of the default one.
TEST_F(DewuFlows, ControllerWithoutSerialIsLabelledUnknown) {
  SimPhone phone(starting_on("detail"));
  ADBController anonymous("com.android.adbkeyboard/.AdbIME", std::nullopt, true, phone.clock,
                          testing::PHONE_SIM_PATH.string());
  capture();
  // SKUs are turned off, which leaves the closing line as the only output to compare.
  dewu::collect(anonymous, phone.out(), false);
  const Lines lines = progress_lines(::testing::internal::GetCapturedStdout(), "unknown");
  EXPECT_EQ(lines, (Lines{"[unknown] 采集完成：" + TITLE + " 价格=89900 规格数=0 库存=in_stock"}));
}

// ---- Collection and the SKU panel ----

TEST_F(DewuFlows, CollectWithoutSkusOpensNoPanel) {
  SimPhone phone(starting_on("detail"));
  capture();
  const auto snapshot = dewu::collect(phone.adb(), phone.out(), false);
  printed();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->price, 89900);
  EXPECT_TRUE(snapshot->skus.empty());
  EXPECT_EQ(phone.actions(), (Lines{"dump detail_snapshot.xml", "screenshot detail_snapshot.png"}));
}

// Each of the two attempts taps the entry, checks for popups and takes four dumps. The snapshot is
// still returned with the price of the detail page, and since no panel opened, none is closed.
TEST_F(DewuFlows, PanelThatNeverAppearsIsTriedTwiceAndNothingIsClosed) {
  nlohmann::json scenario = starting_on("detail");
  drop_transitions_to(scenario, "panel");
  SimPhone phone(scenario);
  capture();
  const auto snapshot = dewu::collect(phone.adb(), phone.out());
  const Lines lines = printed();
  ASSERT_TRUE(snapshot);
  EXPECT_TRUE(snapshot->skus.empty());
  EXPECT_EQ(snapshot->price, 89900);
  Lines expected = {"dump detail_snapshot.xml", "screenshot detail_snapshot.png",
                    "dump popup_check_01.xml", "dump detail_current.xml"};
  for (int attempt = 1; attempt <= 2; ++attempt) {
    expected.push_back("input tap 174 1570");
    expected.push_back("dump popup_check_01.xml");
    for (int i = 1; i <= 4; ++i)
      expected.push_back("dump sku_panel_try" + std::to_string(attempt) + "_0" + std::to_string(i) +
                         ".xml");
  }
  EXPECT_EQ(phone.actions(), expected);  // no BACK, no close tap
  // For each attempt, 2.0 after the tap and then 1.2 after each of the four dumps.
  EXPECT_EQ(phone.clock.sleeps, concat({{2.0}, Sleeps(4, 1.2), {2.0}, Sleeps(4, 1.2)}));
  EXPECT_EQ(lines, (Lines{"[SIM001] [WARN] 规格面板未出现，重试 1/2",
                          "[SIM001] [WARN] 规格面板未出现，重试 2/2",
                          "[SIM001] 采集完成：" + TITLE + " 价格=89900 规格数=0 库存=in_stock"}));
}

// A panel that opened is closed even when it gives no quotes: its dump is followed directly by the
// tap on the close button. The pauses are 2.0 for opening and 1.0 for closing, with none for
// tiles.
TEST_F(DewuFlows, PanelWithoutCapacityTilesIsClosedWithoutQuotes) {
  nlohmann::json scenario = starting_on("detail");
  scenario["screens"]["panel"] = dewu_screen("panel_no_capacity.xml", DETAIL_ACTIVITY);
  SimPhone phone(scenario);
  capture();
  const auto snapshot = dewu::collect(phone.adb(), phone.out());
  const Lines lines = printed();
  ASSERT_TRUE(snapshot);
  EXPECT_TRUE(snapshot->skus.empty());
  const Lines actions = phone.actions();
  EXPECT_EQ(Lines(actions.end() - 2, actions.end()),
            (Lines{"dump sku_panel_try1_01.xml", "input tap 1015 825"}));
  EXPECT_EQ(lines, (Lines{"[SIM001] [WARN] 规格面板里没找到容量维度，按单规格处理",
                          "[SIM001] 采集完成：" + TITLE + " 价格=89900 规格数=0 库存=in_stock"}));
  EXPECT_EQ(phone.clock.sleeps, (Sleeps{2.0, 1.0}));
}

TEST_F(DewuFlows, PanelWithoutCloseButtonIsClosedWithBack) {
  // The close button is looked up in the panel dump of the opening, not in a later one.
  nlohmann::json scenario = starting_on("detail");
  // Only the first panel screen is replaced. The screens shown after a tile is selected are
  // unchanged, so all three quotes can still be read.
  scenario["screens"]["panel"] = dewu_screen("panel_no_close.xml", DETAIL_ACTIVITY);
  SimPhone phone(scenario);
  capture();
  const auto snapshot = dewu::collect(phone.adb(), phone.out());
  printed();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->skus.size(), 3u);
  EXPECT_EQ(phone.actions().back(), "input keyevent BACK");
  EXPECT_EQ(phone.clock.sleeps.back(), 1.0);
}

TEST_F(DewuFlows, TileWhoseDumpFailsIsSkippedAndTheNextKeepsItsPosition) {
  nlohmann::json scenario = starting_on("detail");
  // The fault hits the dump taken after the second tile, three times in a row. That uses up the
  // controller's three attempts, so the dump as a whole fails and the run moves on to the third
  // tile.
  scenario["faults"] = {{{"match", "uiautomator dump"},
                         {"effect", "idle_state"},
                         {"screen", "panel_2"},
                         {"times", 3}}};
  SimPhone phone(scenario);
  capture();
  const auto snapshot = dewu::collect(phone.adb(), phone.out());
  const Lines lines = printed();
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->skus.size(), 2u);
  EXPECT_EQ(snapshot->skus[0].spec, "30ml");
  EXPECT_EQ(snapshot->skus[1].spec, "100ml");
  EXPECT_TRUE(std::filesystem::exists(phone.out() / "sku_selected_02.error.txt"));
  // The file number follows the position of the tile and not the count of quotes, so the third
  // tile writes sku_selected_03.xml though only two quotes exist.
  EXPECT_TRUE(std::filesystem::exists(phone.out() / "sku_selected_03.xml"));
  EXPECT_EQ(lines,
            (Lines{"[SIM001] 容量规格 3 个：['30ml', '50ml', '100ml 正装']",
                   "[SIM001] 30ml → 64900 (in_stock)", "[SIM001] [WARN] 50ml 选中后 dump 失败",
                   "[SIM001] 100ml → 149900 (in_stock)",
                   "[SIM001] 采集完成：" + TITLE + " 价格=89900 规格数=2 库存=in_stock"}));
  // The controller's own retry pauses (1 s, 2 s) sit between the tile pauses.
  EXPECT_EQ(phone.clock.sleeps, (Sleeps{2.0, 2.0, 2.0, 1.0, 2.0, 2.0, 1.0}));
}

TEST_F(DewuFlows, DetailDumpFailureEndsTheCollection) {
  nlohmann::json scenario = starting_on("detail");
  scenario["faults"] = {{{"match", "uiautomator dump"}, {"effect", "null_root"}}};
  SimPhone phone(scenario);
  capture();
  EXPECT_FALSE(dewu::collect(phone.adb(), phone.out()));
  EXPECT_EQ(printed(), (Lines{"[SIM001] [ERROR] 详情页 dump 失败"}));
  EXPECT_TRUE(std::filesystem::exists(phone.out() / "detail_snapshot.error.txt"));
  // The screenshot comes after a successful dump, so a failed dump leaves only its error file.
  EXPECT_FALSE(std::filesystem::exists(phone.out() / "detail_snapshot.png"));
}

// A login wall or risk control is reported by exception and not by an empty result. Each block has
// its own scope, so one phone is gone before the next is started.
TEST_F(DewuFlows, GuardedPagesRaiseAfterTheScreenshot) {
  {
    SimPhone phone(starting_on("login_wall"));
    capture();
    EXPECT_THROW(dewu::collect(phone.adb(), phone.out()), LoginRequired);
    printed();
    // The picture is taken before the page is judged, so it remains as evidence when the exception
    // is thrown.
    EXPECT_TRUE(std::filesystem::exists(phone.out() / "detail_snapshot.png"));
  }
  {
    SimPhone phone(starting_on("risk_control"));
    capture();
    EXPECT_THROW(dewu::collect(phone.adb(), phone.out()), RiskControlTriggered);
    printed();
  }
  {
    // Risk control that shows up once the page was read still ends the collection.
    nlohmann::json scenario = starting_on("detail");
    scenario["screens"]["detail"]["dump"] = (DEWU_SCREENS_DIR / "risk_control.xml").string();
    SimPhone phone(scenario);
    capture();
    EXPECT_THROW(dewu::open_sku_panel(phone.adb(), phone.out()), RiskControlTriggered);
    printed();
    // The exception comes after the detail page is read again and before any tap on it.
    EXPECT_EQ(phone.actions(), (Lines{"dump popup_check_01.xml", "dump detail_current.xml"}));
  }
}

TEST_F(DewuFlows, BuyButtonIsTheSecondChoiceOfEntry) {
  nlohmann::json scenario = starting_on("detail");
  scenario["screens"]["detail"] = dewu_screen("detail_no_entry.xml", DETAIL_ACTIVITY);
  SimPhone phone(scenario);
  capture();
  const auto panel = dewu::open_sku_panel(phone.adb(), phone.out());
  const Lines lines = printed();
  EXPECT_FALSE(panel);
  // Index 2 is the first tap, after the popup check and the dump of the page. It goes to (800,
  // 2300) instead of the usual entry at (174, 1570). No panel opens from there in this scenario,
  // hence the empty result and the two warnings.
  EXPECT_EQ(phone.actions()[2], "input tap 800 2300");
  EXPECT_EQ(lines, (Lines{"[SIM001] [WARN] 规格面板未出现，重试 1/2",
                          "[SIM001] [WARN] 规格面板未出现，重试 2/2"}));
}

// The detail screen is given the nodes of the home page, which hold neither the usual entry nor a
// buy button. The function returns after one warning, with no tap, no pause and no second attempt.
TEST_F(DewuFlows, PageWithoutAnyEntryIsASingleSpecProduct) {
  nlohmann::json scenario = starting_on("detail");
  scenario["screens"]["detail"] = dewu_screen("home.xml", DETAIL_ACTIVITY);
  SimPhone phone(scenario);
  capture();
  EXPECT_FALSE(dewu::open_sku_panel(phone.adb(), phone.out()));
  EXPECT_EQ(printed(), (Lines{"[SIM001] [WARN] 未找到规格入口，按单规格商品处理"}));
  EXPECT_EQ(phone.actions(), (Lines{"dump popup_check_01.xml", "dump detail_current.xml"}));
  EXPECT_TRUE(phone.clock.sleeps.empty());
}

// A copy of a dump of the set with some texts replaced.
std::string edited_dump(const testing::TempDir& dir, const std::string& file,
                        const std::vector<std::pair<std::string, std::string>>& edits) {
  std::ifstream in(DEWU_SCREENS_DIR / file);
  // The extra parentheses around the first argument keep this line from being read as a function
  // declaration.
  std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The edits are applied in order, and each replaces only the first occurrence of its text. A
  // text that is not found is reported as a failure, so a changed dump can't silently turn a case
  // into a test of the unedited page.
  for (const auto& [from, to] : edits) {
    const auto at = xml.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) xml.replace(at, from.size(), to);
  }
  // The copy lives in the caller's temporary directory, which has to outlast the phone that reads
  // it.
  const auto path = dir.path() / file;
  std::ofstream(path) << xml;
  return path.string();
}

// Covers how a quote gets its price and stock and how the quotes then feed the snapshot. A price
// found on the selected tile comes first, then an estimate from the price per ml; without either,
// a sold-out text gives out_of_stock, and otherwise the stock is unknown and a warning is printed.
TEST_F(DewuFlows, QuotesAndSnapshotStockFromTheSelectedTiles) {
  using Edits = std::vector<std::pair<std::string, std::string>>;
  // Removes both prices of the detail page. The page's own stock then reads out_of_stock, which
  // the first and last cases rely on.
  const Edits no_detail_price = {{"text=\"¥899\"", "text=\"到手价待定\""},
                                 {"text=\"¥1,280\"", "text=\"\""}};
  // Applied to the opening panel dump alone, which is enough to prevent the estimate.
  const Edits no_ml_prices = {{"¥21.6/ml", ""}, {"¥17.9/ml", ""}, {"¥14.9/ml", ""}};
  // Matches the whole attribute, quotes included, so that a price which is only part of a longer
  // text is left alone.
  auto no_price = [](const char* price) {
    return Edits{{std::string("text=\"") + price + "\"", "text=\"\""}};
  };
  // Blanks the price and adds the sold-out words to the line naming the selected spec. Both are
  // needed, because a price that can still be read outweighs the text.
  auto sold_out = [](const char* price, const char* spec) {
    return Edits{{std::string("text=\"") + price + "\"", "text=\"\""},
                 {std::string("已选：") + spec, std::string("已选：") + spec + " 暂时缺货"}};
  };
  // The edits are given per dump: the detail page, the opening panel, and the panel after each of
  // the three tiles. An empty list means an unchanged copy. The lines are written without the
  // serial label, which the loop adds.
  struct Case {
    const char* name;
    Edits detail, panel;
    std::array<Edits, 3> selected;
    std::vector<std::string> quote_lines;
    std::string summary;
  };
  // Case two: 21.6 per ml * 30 ml = 648, so 64800 and not the tile's 64900, which shows that the
  // estimate was used. Case one: the price becomes the lowest quote, yet three quotes in stock
  // don't lift out_of_stock. Cases three and four: the snapshot turns out_of_stock only when every
  // quote is sold out; one unknown among them leaves in_stock.
  const Case cases[] = {
      {"no main price: the lowest quote, stock stays as extracted",
       no_detail_price,
       {},
       {},
       {"30ml → 64900 (in_stock)", "50ml → 89900 (in_stock)", "100ml → 149900 (in_stock)"},
       "价格=64900 规格数=3 库存=out_of_stock"},
      {"estimate from the per-unit price; a price beats a sold-out text",
       {},
       {},
       {no_price("¥649"), Edits{{"已选：50ml", "已选：50ml 补货中"}}, {}},
       {"30ml → 64800 (in_stock)", "50ml → 89900 (in_stock)", "100ml → 149900 (in_stock)"},
       "价格=89900 规格数=3 库存=in_stock"},
      {"every quote sold out",
       {},
       no_ml_prices,
       {sold_out("¥649", "30ml"), sold_out("¥899", "50ml"), sold_out("¥1,499", "100ml 正装")},
       {"30ml → None (out_of_stock)", "50ml → None (out_of_stock)", "100ml → None (out_of_stock)"},
       "价格=89900 规格数=3 库存=out_of_stock"},
      {"sold out mixed with unknown",
       {},
       no_ml_prices,
       {sold_out("¥649", "30ml"), sold_out("¥899", "50ml"), no_price("¥1,499")},
       {"30ml → None (out_of_stock)", "50ml → None (out_of_stock)",
        "[WARN] 100ml 未解析到价格，且页面没有缺货标记", "100ml → None (unknown)"},
       "价格=89900 规格数=3 库存=in_stock"},
      {"no price anywhere",
       no_detail_price,
       no_ml_prices,
       {no_price("¥649"), no_price("¥899"), no_price("¥1,499")},
       {"[WARN] 30ml 未解析到价格，且页面没有缺货标记", "30ml → None (unknown)",
        "[WARN] 50ml 未解析到价格，且页面没有缺货标记", "50ml → None (unknown)",
        "[WARN] 100ml 未解析到价格，且页面没有缺货标记", "100ml → None (unknown)"},
       "价格=None 规格数=3 库存=out_of_stock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the phone, so it is destroyed after it and the edited dumps exist for as
    // long as the phone runs.
    testing::TempDir dir;
    nlohmann::json scenario = starting_on("detail");
    scenario["screens"]["detail"]["dump"] = edited_dump(dir, "detail.xml", c.detail);
    scenario["screens"]["panel"]["dump"] = edited_dump(dir, "panel.xml", c.panel);
    // The screen reached by tile i + 1 is panel_1 to panel_3, and its dump is
    // panel_selected_01.xml to panel_selected_03.xml, in the order of c.selected.
    for (int i = 0; i < 3; ++i)
      scenario["screens"]["panel_" + std::to_string(i + 1)]["dump"] =
          edited_dump(dir, "panel_selected_0" + std::to_string(i + 1) + ".xml", c.selected[i]);
    SimPhone phone(scenario);
    capture();
    const auto snapshot = dewu::collect(phone.adb(), phone.out());
    Lines lines = printed();
    ASSERT_TRUE(snapshot);
    Lines expected = {"[SIM001] 容量规格 3 个：['30ml', '50ml', '100ml 正装']"};
    for (const std::string& line : c.quote_lines) expected.push_back("[SIM001] " + line);
    expected.push_back("[SIM001] 采集完成：" + TITLE + " " + c.summary);
    EXPECT_EQ(lines, expected);
  }
}

// Lists are printed the way Python prints a list of strings: single quotes, double quotes when the
// text holds a single quote, and backslashes doubled. With the C++ escapes undone, a\b is expected
// as 'a\\b'. Plain TEST is used because no phone is involved, so this also runs without the
// simulator.
TEST(DewuSpecList, RawTextsAreQuotedLiterals) {
  EXPECT_EQ(dewu::detail::quoted_list({}), "[]");
  EXPECT_EQ(dewu::detail::quoted_list({"30ml", "50ml 正装"}), "['30ml', '50ml 正装']");
  EXPECT_EQ(dewu::detail::quoted_list({"it's", "a\\b"}), "[\"it's\", 'a\\\\b']");
}

}  // namespace
}  // namespace vtq
