/*
 * Checks how a scrape is retried and how a look at the app is judged, using scripted price sources
 * in place of a phone and a fake clock in place of real waiting. A test hands a list of steps to
 * the fixture, which registers a source playing them and calls run_scrape; each attempt uses up
 * one step, first its open half and then, if the page opened, its collect half. What the scrape
 * did is then read from the returned snapshot or the error, the captured standard output, the
 * pauses the clock recorded, the attempt directories on disk and the source's own list of calls.
 * The probe tests at the end build their own registry and clock for each case and script just the
 * start of the app.
 */
#include "agent/scrape/scrape_driver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/adb/adb_controller.h"
#include "agent/dewu/dewu_waits.h"
#include "agent/scrape/app_probe.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace vtq {
namespace {

namespace fs = std::filesystem;

// The steps throw these two texts and the tests expect them back unchanged, inside the printed
// lines and the final errors.
const std::string RISK = "命中得物风控，需要降低采集频率或人工过验证";
const std::string LOGIN = "得物要求登录，请在设备上重新登录采集账号";

// What one attempt of the fake source does.
struct Step {
  // Runs in open_product: throws, or answers whether the page opened.
  std::function<bool()> open = [] { return true; };
  // Runs in collect when open answered true.
  std::function<std::optional<ProductSnapshot>()> collect = [] {
    // Prices are whole numbers of hundredths of a yuan, so 89900 is ¥899.
    return ProductSnapshot{.title = "香水", .price = 89900};
  };
};

// The body only throws, so without the written return type the lambda would return void and could
// not be stored in a std::function<bool()>.
Step risk_control() {
  return {.open = []() -> bool { throw RiskControlTriggered(RISK); }};
}
Step login_wall() {
  return {.open = []() -> bool { throw LoginRequired(LOGIN); }};
}
Step not_opened() {
  return {.open = [] { return false; }};
}
// The message is captured by value because the step runs long after this function's parameter is
// gone.
Step failing(std::string message) {
  return {.open = [message]() -> bool { throw std::runtime_error(message); }};
}
// Only collect is replaced; open keeps its default, which answers true, so the attempt gets as far
// as collecting.
Step succeeding(ProductSnapshot snapshot) {
  return {.collect = [snapshot] { return snapshot; }};
}

// A price source that plays one scripted step per attempt and records what it was given.
class ScriptedSource : public PriceSource {
 public:
  // One entry per call made on the source. The controller's settings are copied while the call
  // runs, so they can be checked after the scrape has returned; the adb pointer is kept only to
  // compare identities and must not be dereferenced later.
  struct Call {
    std::string what;
    const ADBController* adb;
    fs::path output_dir;
    bool fast_mode;
    bool collect_skus;
    std::optional<std::string> device_id;  // the controller's settings as seen during the call
    std::string ime;
    bool verbose;
  };

  explicit ScriptedSource(std::vector<Step> steps) : steps_(std::move(steps)) {}

  std::string_view source_name() const override { return "scripted"; }

  // Logs the call before anything can throw, so a failed attempt still counts in calls. The
  // interface makes this method const, which is why calls and opened_ are mutable.
  bool open_product(ADBController& adb, const std::string& entry_type,
                    const std::string& entry_value, const fs::path& output_dir,
                    bool fast_mode) const override {
    // Opening a product is given no collect_skus flag, so the false here is a filler and says
    // nothing about the request.
    calls.push_back({"open " + entry_type + "=" + entry_value, &adb, output_dir, fast_mode, false,
                     adb.device_id, adb.adb_keyboard_ime, adb.verbose});
    // Each attempt's files go into the attempt directory, which must already exist.
    if (!fs::is_directory(output_dir)) throw std::logic_error("attempt directory missing");
    // The index moves on before the step runs, so a step that throws is used up as well. An
    // attempt beyond the script makes at() throw std::out_of_range.
    return steps_.at(opened_++).open();
  }

  std::optional<ProductSnapshot> collect(ADBController& adb, const fs::path& output_dir,
                                         bool collect_skus, bool fast_mode) const override {
    calls.push_back({"collect", &adb, output_dir, fast_mode, collect_skus, adb.device_id,
                     adb.adb_keyboard_ime, adb.verbose});
    // Plays the other half of the step opened last: after the second open opened_ is 2, so this is
    // steps_[1]. Without an earlier open the index would wrap round and at() would throw.
    return steps_.at(opened_ - 1).collect();
  }

  bool open_app(ADBController&, const fs::path&) const override {
    throw std::logic_error("a scrape never only opens the app");
  }

  mutable std::vector<Call> calls;

 private:
  std::vector<Step> steps_;
  mutable size_t opened_ = 0;
};

// Keeps the registry, clock and temporary directory alive for a whole test, so a test that calls
// run several times shares them. Such a test clears the recorded sleeps and picks a new output
// directory for each round.
class RunScrapeTest : public ::testing::Test {
 protected:
  // Runs the scrape with `steps` as the source's attempts, capturing stdout into `out`.
  ProductSnapshot run(std::vector<Step> steps, ScrapeRequest request) {
    // Every run registers another source under the same name. The looping tests look at the newest
    // source's calls and steps, so they hold only if the registry hands out the one added last.
    auto owned = std::make_unique<ScriptedSource>(std::move(steps));
    // Taken before the move, which leaves owned null. The registry owns the source from then on,
    // and this pointer merely borrows it for the checks.
    source = owned.get();
    registry.add(std::move(owned));
    // A request that names a source of its own keeps it, which is how the unknown-source test gets
    // its name through.
    if (request.source_name == DEFAULT_SOURCE) request.source_name = "scripted";
    if (request.output_dir.empty()) request.output_dir = dir.path() / "runs" / "r1";
    ::testing::internal::CaptureStdout();
    // The capture has to be ended on both paths: GoogleTest allows one stdout capture at a time,
    // so one left open by an exception would break the next run. Ending it before rethrowing also
    // lets tests check what a failed scrape printed.
    try {
      ProductSnapshot result = run_scrape(request, clock, registry);
      out = ::testing::internal::GetCapturedStdout();
      return result;
    } catch (...) {
      out = ::testing::internal::GetCapturedStdout();
      throw;
    }
  }

  // The message of the error `run` throws, which must be of type E.
  template <typename E>
  std::string failure(std::vector<Step> steps, ScrapeRequest request) {
    // An exception derived from E is accepted too; one of an unrelated type passes through and
    // fails the test as an uncaught exception.
    try {
      run(std::move(steps), std::move(request));
    } catch (const E& error) {
      return error.what();
    }
    ADD_FAILURE() << "the expected error was not thrown";
    return {};
  }

  // Lists whatever lies in the default output directory, plain files included, and gives an empty
  // set if the directory is missing. It does not see the directories of tests that choose their
  // own output_dir.
  std::set<std::string> attempt_dirs() const {
    std::set<std::string> names;
    const fs::path root = dir.path() / "runs" / "r1";
    if (!fs::exists(root)) return names;
    for (const auto& entry : fs::directory_iterator(root)) names.insert(entry.path().filename());
    return names;
  }

  // Everything else stays at the request's defaults, among them the three attempts that show as
  // 1/3 in the banners.
  static ScrapeRequest deeplink() { return {.entry_type = "deeplink", .entry_value = "1001"}; }

  testing::TempDir dir;
  testing::FakeClock clock;
  SourceRegistry registry;
  ScriptedSource* source = nullptr;
  std::string out;
};

TEST_F(RunScrapeTest, FirstAttemptSuccessMakesOneAttemptDirectoryAndOneBanner) {
  const ProductSnapshot snapshot = run({Step{}}, deeplink());
  EXPECT_EQ(snapshot.title, "香水");
  EXPECT_EQ(snapshot.price, 89900);
  EXPECT_EQ(out, "=== 第 1/3 次采集：deeplink=1001 ===\n");
  EXPECT_EQ(attempt_dirs(), std::set<std::string>{"attempt_01"});
  EXPECT_TRUE(clock.sleeps.empty());
  ASSERT_EQ(source->calls.size(), 2u);
  EXPECT_EQ(source->calls[0].what, "open deeplink=1001");
  EXPECT_EQ(source->calls[0].output_dir, dir.path() / "runs" / "r1" / "attempt_01");
  EXPECT_EQ(source->calls[1].output_dir, dir.path() / "runs" / "r1" / "attempt_01");
}

TEST_F(RunScrapeTest, PassesOneControllerAndTheFlagsToEveryAttempt) {
  ScrapeRequest request{.entry_type = "search",
                        .entry_value = "香水 50ml",
                        .device_id = "SER1",
                        .adb_keyboard_ime = "x.y/.Ime",
                        .collect_skus = false,
                        .fast_mode = true};
  // The first attempt fails in open and the second succeeds, which makes three calls: open, open,
  // collect.
  run({failing("boom"), Step{}}, request);
  ASSERT_EQ(source->calls.size(), 3u);
  for (const auto& call : source->calls) {
    EXPECT_EQ(call.adb, source->calls[0].adb) << call.what;
    EXPECT_EQ(call.device_id, std::optional<std::string>("SER1")) << call.what;
    EXPECT_EQ(call.ime, "x.y/.Ime") << call.what;
    EXPECT_TRUE(call.verbose) << call.what;
    EXPECT_TRUE(call.fast_mode) << call.what;
  }
  EXPECT_EQ(source->calls[1].what, "open search=香水 50ml");
  EXPECT_EQ(source->calls[2].what, "collect");
  // Checked on the collect call alone, since an open call always records false here.
  EXPECT_FALSE(source->calls[2].collect_skus);
}

TEST_F(RunScrapeTest, RiskControlBacksOffThirtyThenHundredTwenty) {
  const ProductSnapshot snapshot =
      run({risk_control(), risk_control(), succeeding({.title = "t", .price = 100})}, deeplink());
  EXPECT_EQ(snapshot.price, 100);
  // Two pauses for three attempts: 30 seconds after the first and 120 after the second.
  EXPECT_EQ(clock.sleeps, (std::vector<double>{30, 120}));
  EXPECT_EQ(attempt_dirs(), (std::set<std::string>{"attempt_01", "attempt_02", "attempt_03"}));
  EXPECT_EQ(out,
            "=== 第 1/3 次采集：deeplink=1001 ===\n"
            "[WARN] " +
                RISK +
                "，退避 30s 后重试\n"
                "=== 第 2/3 次采集：deeplink=1001 ===\n"
                "[WARN] " +
                RISK +
                "，退避 120s 后重试\n"
                "=== 第 3/3 次采集：deeplink=1001 ===\n");
}

TEST_F(RunScrapeTest, RiskControlEveryTimePrintsAllThreeBackoffsButWaitsOnlyBetweenAttempts) {
  for (const bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "fast mode" : "normal");
    clock.sleeps.clear();
    ScrapeRequest request = deeplink();
    request.fast_mode = fast;
    request.output_dir = dir.path() / (fast ? "fast" : "normal");
    const std::string message =
        failure<ScrapeFailed>({risk_control(), risk_control(), risk_control()}, request);
    EXPECT_EQ(message, "采集失败（重试 3 次）：" + RISK);
    // The lines name the table's back-off in both modes.
    for (const char* wait : {"，退避 30s 后重试", "，退避 120s 后重试", "，退避 300s 后重试"}) {
      EXPECT_NE(out.find("[WARN] " + RISK + wait + "\n"), std::string::npos) << wait;
    }
    // The third line announces 300 seconds, yet no attempt follows it, so that pause is not taken.
    // Fast mode skips the risk-control pauses altogether, although it prints the same lines.
    EXPECT_EQ(clock.sleeps, (fast ? std::vector<double>{} : std::vector<double>{30, 120}));
  }
}

TEST_F(RunScrapeTest, BackoffStaysAtThreeHundredBeyondTheThirdAttempt) {
  ScrapeRequest request = deeplink();
  request.attempts = 5;
  failure<ScrapeFailed>(
      {risk_control(), risk_control(), risk_control(), risk_control(), risk_control()}, request);
  // Five failures leave four gaps. The third gap uses the last back-off, 300, and the fourth
  // repeats it.
  EXPECT_EQ(clock.sleeps, (std::vector<double>{30, 120, 300, 300}));
  EXPECT_NE(out.find("=== 第 5/5 次采集：deeplink=1001 ==="), std::string::npos);
}

TEST_F(RunScrapeTest, LoginWallEndsTheScrapeAtOnceWithItsOwnError) {
  const std::string message =
      failure<LoginRequired>({failing("x"), login_wall(), Step{}}, deeplink());
  // The error arrives as LoginRequired with its bare text, not wrapped in the "采集失败" message of
  // ScrapeFailed, so a caller can tell a lost login from an ordinary failure.
  EXPECT_EQ(message, LOGIN);
  // The 10 seconds belong to the ordinary failure of attempt 1; the login wall in attempt 2 adds
  // no pause.
  EXPECT_EQ(clock.sleeps, (std::vector<double>{10}));
  EXPECT_EQ(out,
            "=== 第 1/3 次采集：deeplink=1001 ===\n"
            "[WARN] 第 1 次采集失败：x\n"
            "=== 第 2/3 次采集：deeplink=1001 ===\n"
            "[ERROR] " +
                LOGIN + "\n");
  EXPECT_EQ(attempt_dirs(), (std::set<std::string>{"attempt_01", "attempt_02"}));
  EXPECT_EQ(source->calls.size(), 2u);  // attempt 3 never made
}

TEST_F(RunScrapeTest, LoginWallInTheFirstAttemptDoesNotWait) {
  failure<LoginRequired>({login_wall()}, deeplink());
  EXPECT_TRUE(clock.sleeps.empty());
}

TEST_F(RunScrapeTest, PageNeverOpenedRetriesAfterTenOrTwoSeconds) {
  for (const bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "fast mode" : "normal");
    clock.sleeps.clear();
    ScrapeRequest request = deeplink();
    request.fast_mode = fast;
    request.output_dir = dir.path() / (fast ? "fast" : "normal");
    EXPECT_EQ(failure<ScrapeFailed>({not_opened(), not_opened(), not_opened()}, request),
              "采集失败（重试 3 次）：未能打开商品详情页");
    // Unlike the risk-control back-off, this wait does not grow from one attempt to the next, and
    // fast mode shortens it instead of dropping it.
    EXPECT_EQ(clock.sleeps, (fast ? std::vector<double>{2, 2} : std::vector<double>{10, 10}));
    EXPECT_NE(out.find("[WARN] 第 3 次采集失败：未能打开商品详情页\n"), std::string::npos);
  }
}

TEST_F(RunScrapeTest, SnapshotChecks) {
  struct Case {
    const char* name;
    std::function<std::optional<ProductSnapshot>()> collect;
    const char* error;  // nullptr: the snapshot is returned
  };
  // A snapshot passes if it has a price or at least one spec option, even an unpriced one. The
  // price test must ask whether a price is present, not whether it is nonzero, or the last case
  // would fail.
  const std::vector<Case> cases = {
      {"nothing read", [] { return std::nullopt; }, "详情页解析为空"},
      {"no price, no spec option", [] { return ProductSnapshot{.title = "t"}; },
       "未解析到任何价格"},
      {"unpriced spec option counts",
       [] {
         ProductSnapshot s{.title = "t"};
         s.skus.push_back({.spec = "50ml", .stock_status = "unknown"});
         return s;
       },
       nullptr},
      {"zero is a price", [] { return ProductSnapshot{.title = "t", .price = 0}; }, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock.sleeps.clear();
    ScrapeRequest request = deeplink();
    request.attempts = 1;
    request.output_dir = dir.path() / std::to_string(n++);
    if (c.error) {
      EXPECT_EQ(failure<ScrapeFailed>({Step{.collect = c.collect}}, request),
                std::string("采集失败（重试 1 次）：") + c.error);
      EXPECT_EQ(out, "=== 第 1/1 次采集：deeplink=1001 ===\n[WARN] 第 1 次采集失败：" +
                         std::string(c.error) + "\n");
    } else {
      const ProductSnapshot got = run({Step{.collect = c.collect}}, request);
      // The scripted collect gives the same snapshot each time, so calling it again yields the
      // expected value. Comparing the dictionaries covers the fields they carry in one go.
      EXPECT_EQ(snapshot_to_dict(got), snapshot_to_dict(*c.collect()));
    }
    EXPECT_TRUE(clock.sleeps.empty());
  }
}

TEST_F(RunScrapeTest, FinalMessageCarriesOnlyTheLastError) {
  const std::string adb_error = "命令执行失败: adb shell input tap 1 2\nerror: device offline";
  EXPECT_EQ(
      failure<ScrapeFailed>({failing("first"), risk_control(), failing(adb_error)}, deeplink()),
      "采集失败（重试 3 次）：" + adb_error);
  // The back-off goes by the number of the attempt, not by how often risk control has struck: its
  // first appearance is in attempt 2, so the wait is 120 and not 30.
  EXPECT_EQ(clock.sleeps, (std::vector<double>{10, 120}));
  // A two-line message is printed whole.
  EXPECT_NE(out.find("[WARN] 第 3 次采集失败：" + adb_error + "\n"), std::string::npos);
}

TEST_F(RunScrapeTest, UnknownSourceFailsBeforeAnyAttempt) {
  ScrapeRequest request = deeplink();
  request.source_name = "x";
  EXPECT_EQ(failure<std::runtime_error>({Step{}}, request), "不支持的采集源: x");
  EXPECT_TRUE(out.empty());
  // The output directory is made before the source is looked up, and the lookup comes before the
  // first banner and the first attempt directory. That is why the directory exists here but is
  // empty and nothing was printed.
  EXPECT_TRUE(fs::is_directory(dir.path() / "runs" / "r1"));
  EXPECT_TRUE(attempt_dirs().empty());
  EXPECT_TRUE(source->calls.empty());
}

TEST_F(RunScrapeTest, AttemptDirectoryThatCannotBeMadeIsNotRetried) {
  fs::create_directories(dir.path() / "runs" / "r1");
  // A plain file under the second attempt's name makes creating that directory fail, while attempt
  // 1 can still run.
  std::ofstream(dir.path() / "runs" / "r1" / "attempt_02") << "a file in the way";
  failure<fs::filesystem_error>({failing("x"), Step{}}, deeplink());
  // No second banner appears, so the attempt's directory is made before its banner is printed. The
  // file system error also leaves without a warning line or another try.
  EXPECT_EQ(out, "=== 第 1/3 次采集：deeplink=1001 ===\n[WARN] 第 1 次采集失败：x\n");
  EXPECT_EQ(source->calls.size(), 1u);
}

TEST_F(RunScrapeTest, SingleAttemptNeverWaits) {
  ScrapeRequest request = deeplink();
  request.attempts = 1;
  EXPECT_EQ(failure<ScrapeFailed>({risk_control()}, request), "采集失败（重试 1 次）：" + RISK);
  EXPECT_TRUE(clock.sleeps.empty());
  // The warning names the 30 second back-off even though no attempt is left to wait for.
  EXPECT_EQ(out, "=== 第 1/1 次采集：deeplink=1001 ===\n[WARN] " + RISK + "，退避 30s 后重试\n");
}

// A stop wakes the pause between attempts at once and starts no further attempt; the failure
// counts the attempts actually made.
TEST_F(RunScrapeTest, AStopEndsThePauseAndStartsNoFurtherAttempt) {
  const struct {
    const char* name;
    std::vector<Step> steps;
    int stop_at_pause;  // the pause (1-based) during which the stop comes; 0: before attempt 1
    std::vector<double> pauses;
    std::string error;
    std::size_t opened;
  } cases[] = {
      {"during the risk-control back-off",
       {risk_control(), Step{}},
       1,
       {30},
       "采集失败（重试 1 次）：" + RISK,
       1},
      {"during the second retry wait",
       {failing("a"), failing("b"), Step{}},
       2,
       {10, 10},
       "采集失败（重试 2 次）：b",
       2},
      {"before the first attempt",
       {Step{}},
       0,
       {},
       "采集失败（重试 0 次）：节点正在停止，未开始采集",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> pauses;
    // Both callbacks read this one flag, as a real stop would be seen by both. With stop_at_pause
    // 0 it is set before the scrape begins, so not even the first attempt starts.
    bool stopped = c.stop_at_pause == 0;
    ScrapeRequest request = deeplink();
    request.output_dir = dir.path() / c.name;
    // Returning true tells the scrape that the stop came during this pause. In the second case the
    // first pause returns false and attempt 2 runs; the second pause returns true, so the error
    // counts two attempts and the third step stays unused.
    request.pause_or_stop = [&](Clock::Seconds pause) {
      pauses.push_back(pause.count());
      if (static_cast<int>(pauses.size()) == c.stop_at_pause) stopped = true;
      return stopped;
    };
    request.stop_requested = [&] { return stopped; };
    EXPECT_EQ(failure<ScrapeFailed>(c.steps, request), c.error);
    EXPECT_EQ(pauses, c.pauses);
    // Calls equal opened attempts here because each step that gets played fails in open, so no
    // collect call is added.
    EXPECT_EQ(source->calls.size(), c.opened);
    EXPECT_TRUE(clock.sleeps.empty());  // every pause went through the request's own wait
  }
}

TEST_F(RunScrapeTest, ZeroAttemptsIsRefusedBeforeAnythingHappens) {
  ScrapeRequest request = deeplink();
  request.attempts = 0;
  const std::string message = failure<std::runtime_error>({}, request);
  EXPECT_NE(message.find("采集次数至少为 1"), std::string::npos);
  // The count is checked before the output directory is made, so a refused request leaves nothing
  // on disk.
  EXPECT_FALSE(fs::exists(dir.path() / "runs"));
}

TEST(SourceRegistry, FindsRegisteredSourcesByName) {
  SourceRegistry registry;
  registry.add(std::make_unique<ScriptedSource>(std::vector<Step>{}));
  EXPECT_EQ(registry.get("scripted").source_name(), "scripted");
  try {
    registry.get("Scripted");
    FAIL() << "lookup is exact";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "不支持的采集源: Scripted");
  }
}

// A source whose start of the app is scripted.
class AppSource : public PriceSource {
 public:
  explicit AppSource(std::function<bool(ADBController&)> open) : open_(std::move(open)) {}
  std::string_view source_name() const override { return "app"; }
  bool open_product(ADBController&, const std::string&, const std::string&, const fs::path&,
                    bool) const override {
    throw std::logic_error("a look at the app opens no product");
  }
  std::optional<ProductSnapshot> collect(ADBController&, const fs::path&, bool,
                                         bool) const override {
    throw std::logic_error("a look at the app collects nothing");
  }
  // Passes the probe's controller on to the script, which can then note a cause on it or sleep on
  // its clock, as the cases below do.
  bool open_app(ADBController& adb, const fs::path&) const override { return open_(adb); }

 private:
  std::function<bool(ADBController&)> open_;
};

TEST(ProbeApp, WhatTheAppShowedIsTheVerdictAndAStopEndsItAtItsNextPause) {
  const struct {
    const char* name;
    std::function<bool(ADBController&)> open;
    AppProbeVerdict verdict;
    std::string detail;
  } cases[] = {
      {"home page", [](ADBController&) { return true; }, AppProbeVerdict::kReady, ""},
      {"login page", [](ADBController&) -> bool { throw LoginRequired(LOGIN); },
       AppProbeVerdict::kLoggedOut, LOGIN},
      {"not confirmed",
       [](ADBController& adb) {
         // The noted cause is expected in brackets after the general message. Answering false
         // without a note would leave this case's detail without its reason.
         adb.note_cause("uiautomator dump 连续 3 次超时");
         return false;
       },
       AppProbeVerdict::kFailed, "未能确认首页已打开（原因：uiautomator dump 连续 3 次超时）"},
      {"secure lock", [](ADBController&) -> bool { throw PhoneNotReady("手机已锁屏，需要解锁"); },
       AppProbeVerdict::kFailed, "手机已锁屏，需要解锁"},
      // The second pause is never reached: the stop came in the first.
      {"stop",
       [](ADBController& adb) {
         // The controller's clock hands this sleep to the request's pause_or_stop. The script
         // checks nothing itself, so the sleep has to break off the probe when the answer is true;
         // if it returned normally, the verdict would be kReady.
         adb.clock().sleep(Clock::Seconds(6));
         adb.clock().sleep(Clock::Seconds(1));
         return true;
       },
       AppProbeVerdict::kFailed, "节点正在停止"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::FakeClock clock;
    SourceRegistry registry;
    registry.add(std::make_unique<AppSource>(c.open));
    const fs::path out = dir.path() / "probes" / "A";
    fs::create_directories(out);
    // A leftover screen from before, which the probe has to remove while keeping the directory
    // itself.
    std::ofstream(out / "home_01.xml") << "an earlier probe's";
    std::vector<double> pauses;
    AppProbeRequest request{.device_id = "A", .output_dir = out, .source_name = "app"};
    request.pause_or_stop = [&](Clock::Seconds pause) {
      pauses.push_back(pause.count());
      // The name is a const char*, so it is turned into a string to compare the text and not the
      // pointers.
      return std::string(c.name) == "stop";
    };
    const AppProbeResult result = probe_app(request, clock, registry);
    EXPECT_EQ(result.verdict, c.verdict);
    EXPECT_EQ(result.detail, c.detail);
    // The empty list in the other cases also shows that the probe adds no pauses of its own around
    // open_app.
    EXPECT_EQ(pauses,
              std::string(c.name) == "stop" ? std::vector<double>{6} : std::vector<double>{});
    // Only this probe's screens are kept.
    EXPECT_TRUE(fs::is_directory(out));
    EXPECT_FALSE(fs::exists(out / "home_01.xml"));
  }
}

}  // namespace
}  // namespace vtq
