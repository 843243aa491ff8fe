// The controller against the phone simulator: every operation's command lines word by word
// (from the simulator's command log), the dump, screenshot and text-entry flows, their
// warnings, note files, pauses and fault paths.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/adb/adb_controller.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace vtq {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Given to every controller and also written to scenario.json as keyboard_ime, so the controller
// and the simulated phone name the same keyboard.
constexpr const char* IME = "com.android.adbkeyboard/.AdbIME";
constexpr const char* SEARCH_ID = "com.shizhuang.duapp:id/etSearch";
// These three are lines as commands.log holds them: selector and words, without the adb program.
// SIM001 is part of the text, so they fit only controllers made with that serial.
constexpr const char* DUMP = "-s SIM001 shell uiautomator dump /sdcard/__vtq_ui.xml";
constexpr const char* RM_UI = "-s SIM001 shell rm -f /sdcard/__vtq_ui.xml";
constexpr const char* LS_UI = "-s SIM001 shell ls /sdcard/__vtq_ui.xml";

// A search screen whose input field has bounds [0,84][1080,240] (centre 540,162).
std::string search_dump(const std::string& field_text = "") {
  // field_text is pasted into the attribute without escaping, so a caller must not pass quotes,
  // "<" or "&", or the dump stops being well-formed XML.
  return "<?xml version='1.0' encoding='UTF-8' standalone='yes' ?><hierarchy rotation=\"0\">"
         "<node index=\"0\" text=\"\" resource-id=\"\" class=\"android.widget.FrameLayout\" "
         "package=\"com.shizhuang.duapp\" bounds=\"[0,0][1080,2400]\">"
         "<node index=\"0\" text=\"" +
         field_text +
         "\" resource-id=\"com.shizhuang.duapp:id/etSearch\" class=\"android.widget.EditText\" "
         "package=\"com.shizhuang.duapp\" bounds=\"[0,84][1080,240]\" /></node></hierarchy>";
}

// Well-formed, but without a search field: tests use it where the dump succeeds and looking for
// the field finds nothing.
const char* PLAIN_DUMP =
    "<?xml version='1.0' encoding='UTF-8' standalone='yes' ?><hierarchy rotation=\"0\">"
    "<node index=\"0\" text=\"首页\" resource-id=\"com.shizhuang.duapp:id/home\" "
    "class=\"android.widget.TextView\" bounds=\"[0,0][1080,200]\" /></hierarchy>";

// Runs `call` with standard output captured and returns what it printed; an exception still
// ends the capture before it travels on.
std::string captured(const std::function<void()>& call) {
  ::testing::internal::CaptureStdout();
  // The capture must end on both paths, because gtest allows only one stdout capture at a time and
  // a later CaptureStdout would abort the test program.
  try {
    call();
  } catch (...) {
    // What the call printed goes to stderr here, since the caller gets an exception instead of the
    // returned text and would otherwise lose it.
    std::cerr << ::testing::internal::GetCapturedStdout();
    throw;
  }
  return ::testing::internal::GetCapturedStdout();
}

// Gives each test its own phone, kept in a temporary directory: scenario/ holds what the test sets
// up, state/ holds the command log and the phone's files. Two environment variables point the
// simulator at them. A test first calls scenario(), then runs operations on a controller(), then
// compares take_log(), clock_.sleeps and the files with what it expects.
class Sim : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = fs::path(VTQ_BINARY_DIR) / "vtq-phone-sim";
    // The skip returns before saved_ is filled, and gtest still calls TearDown, whose loop then
    // has nothing to restore.
    if (!fs::exists(sim_)) GTEST_SKIP() << "phone simulator not built at " << sim_;
    // Must come before the two setenv calls, or the test's own paths would be saved as the old
    // values.
    saved_ = {env("VTQ_SIM_SCENARIO"), env("VTQ_SIM_STATE")};
    ::setenv("VTQ_SIM_SCENARIO", (dir_.path() / "scenario").c_str(), 1);
    ::setenv("VTQ_SIM_STATE", (dir_.path() / "state").c_str(), 1);
    fs::create_directories(dir_.path() / "scenario");
    write(dir_.path() / "scenario" / "search.xml", search_dump());
    write(dir_.path() / "scenario" / "plain.xml", PLAIN_DUMP);
    // The spaces around the word are the point of this screen: the read-back has to trim them
    // before it compares.
    write(dir_.path() / "scenario" / "spaced.xml", search_dump(" 香水 "));
  }
  void TearDown() override {
    const char* names[] = {"VTQ_SIM_SCENARIO", "VTQ_SIM_STATE"};
    // saved_ and names share one order. A variable that was unset before is removed again, not set
    // to an empty string, and the bound is saved_.size() because saved_ is empty after a skip.
    for (size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i])
        ::setenv(names[i], saved_[i]->c_str(), 1);
      else
        ::unsetenv(names[i]);
    }
  }

  // Copies the value, since the pointer from getenv may go stale once setenv changes the variable;
  // nullopt keeps "unset" apart from "empty".
  static std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }
  // Replaces the whole file. The parent directory must exist already: a failed open is not
  // reported and simply leaves no file.
  static void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  // A file that does not exist reads as an empty string, so comparing the result with non-empty
  // text also proves the file is there.
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
  }

  // Writes scenario.json: the screen to start on, extra JSON members (faults, display, ...).
  void scenario(const std::string& start = "search", const std::string& extra = "") {
    // extra is pasted right behind the transitions array, so it must be empty or begin with a
    // comma and hold whole JSON members. start must be one of the three screens named here.
    // Calling this again replaces the file but leaves state/ as it was.
    write(dir_.path() / "scenario" / "scenario.json",
          std::string("{\"keyboard_ime\": \"") + IME + "\", \"start\": \"" + start +
              "\", \"screens\": {"
              "\"search\": {\"dump\": \"search.xml\", \"activity\": "
              "\"com.shizhuang.duapp/.search.SearchActivity\", \"input\": \"" +
              SEARCH_ID +
              "\"},"
              "\"plain\": {\"dump\": \"plain.xml\", \"activity\": \"a.b/.Main\"},"
              "\"spaced\": {\"dump\": \"spaced.xml\", \"activity\": \"a.b/.Main\"}}, "
              "\"transitions\": [{\"on\": \"launch\", \"package\": \"com.shizhuang.duapp\", "
              "\"to\": \"search\"}]" +
              extra + "}");
  }

  // No log file gives an empty list, the same as no commands.
  Lines log() const {
    Lines lines;
    std::ifstream in(dir_.path() / "state" / "commands.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Deletes the log after reading it, so the next comparison sees only the commands sent since
  // this call.
  Lines take_log() {
    Lines lines = log();
    fs::remove(dir_.path() / "state" / "commands.log");
    return lines;
  }

  // All controllers of a test share clock_, so their pauses add up in clock_.sleeps; a test that
  // loops over cases and checks pauses has to clear it.
  ADBController controller(std::optional<std::string> serial = "SIM001", bool verbose = true) {
    return ADBController(IME, std::move(serial), verbose, clock_, sim_.string());
  }

  testing::TempDir dir_;
  testing::FakeClock clock_;
  fs::path sim_;
  // The old values of VTQ_SIM_SCENARIO and VTQ_SIM_STATE, in that order; empty when SetUp skipped.
  std::vector<std::optional<std::string>> saved_;
};

// Each operation's words, exactly as the phone received them.
TEST_F(Sim, OperationCommandLines) {
  // The size behind the expected coordinates: x is the middle, 1080 / 2 = 540, and y a share of
  // 2400, such as 0.07 * 2400 = 168 for tap_ratio and 1800 - 0.3 * 2400 = 1080 for swipe_up(0.3).
  scenario("search", ", \"display\": {\"physical\": \"1080x2400\"}");
  struct Case {
    const char* name;
    std::function<void(ADBController&)> call;
    Lines expected;
  };
  // The expected words are exact, down to the default swipe_up ending at 479 and not 480. Quoting
  // shows as well: an empty package stays a word as '', and the single quote in the link is
  // closed, wrapped in double quotes and reopened. The text 香水 is sent as the base64 of its six
  // UTF-8 bytes, 6aaZ5rC0.
  const std::vector<Case> cases = {
      {"remove_remote_file",
       [](auto& c) { c.remove_remote_file("/sdcard/x.xml"); },
       {"-s SIM001 shell rm -f /sdcard/x.xml"}},
      {"tap", [](auto& c) { c.tap(540, 162); }, {"-s SIM001 shell input tap 540 162"}},
      {"swipe", [](auto& c) { c.swipe(1, 2, 3, 4); }, {"-s SIM001 shell input swipe 1 2 3 4 300"}},
      {"swipe_up",
       [](auto& c) { c.swipe_up(); },
       {"-s SIM001 shell wm size", "-s SIM001 shell input swipe 540 1800 540 479 320"}},
      {"swipe_down",
       [](auto& c) { c.swipe_down(); },
       {"-s SIM001 shell wm size", "-s SIM001 shell input swipe 540 720 540 2040 320"}},
      {"swipe_up ratio",
       [](auto& c) { c.swipe_up(0.3); },
       {"-s SIM001 shell wm size", "-s SIM001 shell input swipe 540 1800 540 1080 320"}},
      {"tap_ratio",
       [](auto& c) { c.tap_ratio(0.5, 0.07); },
       {"-s SIM001 shell wm size", "-s SIM001 shell input tap 540 168"}},
      {"keyevent",
       [](auto& c) {
         // Both keys go out in one command, in the order given.
         c.keyevent({"DEL", "ENTER"});
       },
       {"-s SIM001 shell input keyevent DEL ENTER"}},
      {"keycombination",
       [](auto& c) {
         c.keycombination({"113", "29"});
       },
       {"-s SIM001 shell input keycombination 113 29"}},
      {"back", [](auto& c) { c.back(); }, {"-s SIM001 shell input keyevent BACK"}},
      {"wake_and_unlock",
       [](auto& c) { c.wake_and_unlock(); },
       {"-s SIM001 shell input keyevent WAKEUP", "-s SIM001 shell input keyevent 82",
        "-s SIM001 shell wm size", "-s SIM001 shell input swipe 540 2160 540 480 300"}},
      {"force_stop",
       [](auto& c) { c.force_stop("com.shizhuang.duapp"); },
       {"-s SIM001 shell am force-stop com.shizhuang.duapp"}},
      {"force_stop empty", [](auto& c) { c.force_stop(""); }, {"-s SIM001 shell am force-stop ''"}},
      {"launch_package",
       [](auto& c) { c.launch_package("com.shizhuang.duapp"); },
       {"-s SIM001 shell monkey -p com.shizhuang.duapp -c android.intent.category.LAUNCHER 1"}},
      {"open_deeplink",
       [](auto& c) { c.open_deeplink("https://m.example.com/router/product?spuId=1&x=it's"); },
       {"-s SIM001 shell am start -a android.intent.action.VIEW -d "
        "'https://m.example.com/router/product?spuId=1&x=it'\"'\"'s'"}},
      {"enable_input_method",
       [](auto& c) { c.enable_input_method(IME); },
       {std::string("-s SIM001 shell ime enable ") + IME}},
      {"set_input_method",
       [](auto& c) { c.set_input_method(IME); },
       {std::string("-s SIM001 shell ime set ") + IME}},
      {"send_text_with_adb_keyboard",
       [](auto& c) { c.send_text_with_adb_keyboard("香水"); },
       {std::string("-s SIM001 shell ime enable ") + IME,
        std::string("-s SIM001 shell ime set ") + IME,
        "-s SIM001 shell am broadcast -a ADB_INPUT_B64 --es msg 6aaZ5rC0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With a shared controller only the first case that needs the size would log "wm size", and
    // the expected lines would depend on the order of the cases.
    ADBController adb = controller();  // a fresh size cache per case
    captured([&] { c.call(adb); });
    // take_log also empties the log, which keeps each case's commands apart.
    EXPECT_EQ(take_log(), c.expected);
  }
}

// The deeplink reaches the phone's shell as one word: nothing after "&" runs on its own.
TEST_F(Sim, DeeplinkIsOneShellWord) {
  scenario();
  ADBController adb = controller(std::nullopt, false);
  // Without quoting, the phone's shell would end the command at "&" and expand $(reboot).
  adb.open_deeplink("https://m.example.com/p?a=1&b=$(reboot)");
  const std::string shell_log = read(dir_.path() / "state" / "shell.log");
  // The whole link has to show up in the shell log between one pair of double quotes, which means
  // it arrived as a single word.
  EXPECT_NE(shell_log.find("\"https://m.example.com/p?a=1&b=$(reboot)\""), std::string::npos)
      << shell_log;
  EXPECT_EQ(shell_log.find("\"run\":false"), std::string::npos) << shell_log;
}

TEST_F(Sim, NoSelectorWithoutSerial) {
  scenario();
  // An unset serial and an empty one must behave alike: no "-s" at all, rather than "-s" followed
  // by nothing.
  for (const std::optional<std::string>& serial :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    ADBController adb = controller(serial, false);
    adb.tap(1, 2);
    EXPECT_EQ(take_log(), Lines{"shell input tap 1 2"});
  }
}

TEST_F(Sim, DisplaySizeIsParsedAndCached) {
  // The override is what apps lay out at; the panel's own size would put swipes off screen.
  scenario("search", ", \"display\": {\"physical\": \"1440x3200\", \"override\": \"1080x2400\"}");
  ADBController adb = controller(std::string("SIM001"), false);
  EXPECT_EQ(adb.get_display_size(), std::make_pair(1080, 2400));
  EXPECT_EQ(adb.get_display_size(), std::make_pair(1080, 2400));
  // The third use of the size still adds no second "wm size" line. Its numbers come from the
  // override: with 1440x3200 the swipe would start at 720 2400, not 540 1800.
  adb.swipe_up();
  EXPECT_EQ(take_log(),
            (Lines{"-s SIM001 shell wm size", "-s SIM001 shell input swipe 540 1800 540 479 320"}));

  // A controller told which sizes the pages fit refuses any other, naming the fix.
  scenario("search", ", \"display\": {\"physical\": \"1080x2400\", \"override\": \"720x1600\"}");
  // A new controller is needed, because the first one has cached 1080x2400 and would not ask the
  // phone again.
  ADBController refusing = controller(std::string("SIM001"), false);
  refusing.accepted_sizes = {{1080, 2400}};
  try {
    refusing.swipe_up();
    ADD_FAILURE() << "no refusal";
  } catch (const PhoneNotReady& error) {
    // The message must carry a command ready to run, with this controller's serial and the
    // accepted size filled in.
    EXPECT_NE(std::string(error.what()).find("adb -s SIM001 shell wm size 1080x2400"),
              std::string::npos)
        << error.what();
  }
  // Only the size query was sent: the refusal comes before any swipe reaches the phone.
  EXPECT_EQ(take_log(), Lines{"-s SIM001 shell wm size"});
}

TEST_F(Sim, DisplaySizeFallsBackAndCachesTheFallback) {
  scenario("search", ", \"faults\": [{\"match\": \"wm size\", \"effect\": \"fail\"}]");
  ADBController adb = controller(std::string("SIM001"), false);
  EXPECT_EQ(adb.get_display_size(), std::make_pair(1080, 2400));
  EXPECT_EQ(adb.get_display_size(), std::make_pair(1080, 2400));
  // One query for two calls: the fallback is cached like a real answer, so this controller does
  // not ask again after a failure.
  EXPECT_EQ(take_log(), Lines{"-s SIM001 shell wm size"});
}

TEST_F(Sim, CurrentActivityAndExistence) {
  scenario("plain");
  ADBController adb = controller(std::string("SIM001"), false);
  EXPECT_EQ(adb.current_activity(), "a.b/.Main");
  EXPECT_FALSE(adb.remote_file_exists("/sdcard/__vtq_ui.xml"));
  // Sent through run() and not dump_ui, because dump_ui removes the remote file when it is done
  // and there would be nothing left to find.
  adb.run({"shell", "uiautomator", "dump", "/sdcard/__vtq_ui.xml"});
  EXPECT_TRUE(adb.remote_file_exists("/sdcard/__vtq_ui.xml"));
  EXPECT_EQ(take_log(), (Lines{"-s SIM001 shell dumpsys activity activities", LS_UI, DUMP, LS_UI}));
}

TEST_F(Sim, GonePhone) {
  scenario("search", ", \"faults\": [{\"match\": \"*\", \"effect\": \"gone\"}]");
  ADBController adb = controller(std::string("SIM001"), false);
  try {
    adb.tap(540, 162);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    // The error text is the full command line, a line break, then what adb wrote to stderr.
    EXPECT_EQ(std::string(error.what()), "命令执行失败: " + sim_.string() +
                                             " -s SIM001 shell input tap 540 162\n"
                                             "error: device 'SIM001' not found");
  }
  // Check-off operations carry on silently.
  EXPECT_NO_THROW(adb.back());
  // The two queries answer with a default when the phone is gone, an empty activity and 1080x2400,
  // so a caller cannot tell from the size alone that the phone did not reply.
  EXPECT_EQ(adb.current_activity(), "");
  EXPECT_EQ(adb.get_display_size(), std::make_pair(1080, 2400));
  EXPECT_THROW(adb.send_text_with_adb_keyboard("x"), std::runtime_error);
  EXPECT_THROW(adb.launch_package("com.shizhuang.duapp"), std::runtime_error);
}

TEST_F(Sim, RunTimeLimitOnAHangingPhone) {
  scenario("search", ", \"faults\": [{\"match\": \"input tap\", \"effect\": \"hang\"}]");
  ADBController adb = controller(std::string("SIM001"), false);
  // The check is off, so the expiry comes back as a result with -1 and the note in stderr_text;
  // with it on, run() would throw.
  const CommandResult result =
      adb.run({"shell", "input", "tap", "1", "2"}, false, Clock::Seconds(0.5));
  EXPECT_EQ(result.returncode, -1);
  EXPECT_EQ(result.stderr_text, "Timed out after 0.5s");
  // The phone is usable again afterwards (the hung command held no lock).
  EXPECT_EQ(adb.current_activity(), "com.shizhuang.duapp/.search.SearchActivity");
}

// ---- dump_ui ----

const Lines GOOD_DUMP = {RM_UI, DUMP, LS_UI, "-s SIM001 pull /sdcard/__vtq_ui.xml {local}", RM_UI};
// One try that left no XML on the phone: ls finds nothing, so no pull follows. The rm in front
// matters, because a file left by an earlier dump would otherwise pass the ls and be taken for the
// new one.
const Lines MISSING_DUMP = {RM_UI, DUMP, LS_UI};

// Puts the real path in place of the first {local} of each line; 7 is the length of that mark.
// lines is a copy, so the shared constants stay unchanged.
Lines with_local(Lines lines, const fs::path& local) {
  for (auto& line : lines) {
    const auto at = line.find("{local}");
    if (at != std::string::npos) line.replace(at, 7, local.string());
  }
  return lines;
}

// Keeps order and repeats, since the log is compared as an exact sequence.
Lines concat(std::initializer_list<Lines> parts) {
  Lines all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST_F(Sim, DumpSucceedsAtOnce) {
  scenario();
  // None of the directories below the temporary one exist yet, so dump_ui has to create them
  // before the pull.
  const fs::path local = dir_.path() / "out" / "runs" / "r1" / "home_01.xml";
  ADBController adb = controller();
  bool answer = false;
  const std::string printed = captured([&] { answer = adb.dump_ui(local); });
  EXPECT_TRUE(answer);
  EXPECT_EQ(read(local), search_dump());
  EXPECT_EQ(take_log(), with_local(GOOD_DUMP, local));
  EXPECT_TRUE(clock_.sleeps.empty());
  EXPECT_EQ(printed.find("[WARN]"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_.path() / "out" / "runs" / "r1" / "home_01.error.txt"));
  // The simulator keeps the phone's files under state/phone; the closing rm must have removed the
  // remote XML.
  EXPECT_FALSE(fs::exists(dir_.path() / "state" / "phone" / "sdcard" / "__vtq_ui.xml"));
}

TEST_F(Sim, DumpNeverCreated) {
  scenario("search",
           ", \"faults\": [{\"match\": \"uiautomator dump\", \"effect\": \"idle_state\"}]");
  const fs::path local = dir_.path() / "runs" / "r1" / "attempt_01" / "home_03.xml";
  ADBController adb = controller();
  bool answer = false;
  const std::string printed = captured([&] { answer = adb.dump_ui(local); });
  EXPECT_FALSE(answer);

  // Three tries have two pauses between them, the second longer; there is none after the last try,
  // when nothing is left to wait for.
  EXPECT_EQ(clock_.sleeps, (std::vector<double>{1.0, 2.0}));
  // Each try ends at its ls, and one last rm follows when the tries are used up.
  EXPECT_EQ(take_log(), concat({MISSING_DUMP, MISSING_DUMP, MISSING_DUMP, {RM_UI}}));
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // The return code is 0 although no file was made, which is why success is judged by ls and not
    // by the status of the dump command.
    const std::string warning = "[WARN] uiautomator dump 失败 " + std::to_string(attempt) +
                                "/3: returncode=0, stderr=<empty>\n";
    EXPECT_NE(printed.find(warning), std::string::npos) << printed;
  }
  // The note sits beside the missing dump, with .error.txt in place of .xml.
  EXPECT_EQ(read(dir_.path() / "runs" / "r1" / "attempt_01" / "home_03.error.txt"),
            "uiautomator dump 多次重试后仍失败，远端 XML 未生成。\n");
  EXPECT_FALSE(fs::exists(local));
}

// An empty or malformed pull: the invalid-XML warning, then the dump warning, then 1 s.
TEST_F(Sim, DumpInvalidThenValid) {
  for (const char* effect : {"empty_dump", "malformed_dump"}) {
    SCOPED_TRACE(effect);
    // Both effects run in one test, so the log, the phone's files and the recorded pauses of the
    // first must not leak into the second.
    fs::remove_all(dir_.path() / "state");
    clock_.sleeps.clear();
    scenario("search",
             std::string(", \"faults\": [{\"match\": \"uiautomator dump\", \"effect\": \"") +
                 effect + "\", \"times\": 1}]");
    // The pull gets the path as given; the warning shows it in its normal form.
    const fs::path local = dir_.path().string() + "/./" + effect + "//d.xml";
    ADBController adb = controller();
    bool answer = false;
    const std::string printed = captured([&] { answer = adb.dump_ui(local); });
    EXPECT_TRUE(answer);

    const std::string invalid =
        "[WARN] 拉到的 UI XML 不合法 1/3: " + (dir_.path() / effect / "d.xml").string() + "\n";
    const std::string failed = "[WARN] uiautomator dump 失败 1/3: returncode=0, stderr=<empty>\n";
    const auto at_invalid = printed.find(invalid);
    const auto at_failed = printed.find(failed);
    ASSERT_NE(at_invalid, std::string::npos) << printed;
    ASSERT_NE(at_failed, std::string::npos) << printed;
    EXPECT_LT(at_invalid, at_failed);
    EXPECT_EQ(clock_.sleeps, std::vector<double>{1.0});
    // The bad file was pulled like a good one, so both tries show the full sequence; its fault is
    // found only after the pull, on the local copy.
    EXPECT_EQ(take_log(), with_local(concat({GOOD_DUMP, GOOD_DUMP}), local));
    EXPECT_FALSE(fs::exists(detail::dump_note_path(local)));
  }
}

TEST_F(Sim, DumpSucceedsOnSecondAttemptWithCustomDelay) {
  scenario(
      "search",
      ", \"faults\": [{\"match\": \"uiautomator dump\", \"effect\": \"null_root\", \"times\": 1}]");
  const fs::path local = dir_.path() / "d.xml";
  ADBController adb = controller();
  bool answer = false;
  const std::string printed =
      captured([&] { answer = adb.dump_ui(local, 3, Clock::Seconds(0.25)); });
  EXPECT_TRUE(answer);
  EXPECT_EQ(clock_.sleeps, std::vector<double>{0.25});
  size_t warnings = 0;
  // Starting one past the last match keeps find from returning the same warning for ever.
  for (size_t at = printed.find("[WARN]"); at != std::string::npos;
       at = printed.find("[WARN]", at + 1))
    ++warnings;
  // Just the dump warning: nothing was pulled in the failed try, so there is no invalid-XML
  // warning as in the test above.
  EXPECT_EQ(warnings, 1u);
  EXPECT_EQ(take_log(), with_local(concat({MISSING_DUMP, GOOD_DUMP}), local));
  // The failed try's cause went with it: it must not name a later step's failure.
  EXPECT_EQ(adb.noted_cause(), "");
}

TEST_F(Sim, DumpWithNoRetries) {
  scenario();
  const fs::path local = dir_.path() / "noext";
  ADBController adb = controller(std::string("SIM001"), false);
  // Zero tries means no dump at all, yet the closing rm, the note and the false answer still come.
  // The file name has no extension, so .error.txt is simply appended.
  EXPECT_FALSE(adb.dump_ui(local, 0));
  EXPECT_EQ(take_log(), Lines{RM_UI});
  EXPECT_TRUE(fs::exists(dir_.path() / "noext.error.txt"));
  EXPECT_TRUE(clock_.sleeps.empty());
}

TEST_F(Sim, DumpPullFailureRaises) {
  scenario("search", ", \"faults\": [{\"match\": \"pull\", \"effect\": \"fail\"}]");
  const fs::path local = dir_.path() / "d.xml";
  ADBController adb = controller(std::string("SIM001"), false);
  try {
    adb.dump_ui(local);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_TRUE(std::string(error.what())
                    .starts_with("命令执行失败: " + sim_.string() +
                                 " -s SIM001 pull /sdcard/__vtq_ui.xml " + local.string()))
        << error.what();
  }
  // A failed pull is not retried and throws at once. The log ends there, so the remote file stays
  // on the phone until a later dump's first rm.
  EXPECT_EQ(take_log(),
            (Lines{RM_UI, DUMP, LS_UI, "-s SIM001 pull /sdcard/__vtq_ui.xml " + local.string()}));
}

// ---- screencap ----

TEST_F(Sim, Screenshot) {
  // The same rm opens and closes every case. The first keeps an old picture from being pulled as
  // the new one; the last is expected even after a failure, unlike in dump_ui when its pull fails.
  const Lines rm = {"-s SIM001 shell rm -f /sdcard/__vtq_screen.png"};
  const std::string shot = "-s SIM001 shell screencap -p /sdcard/__vtq_screen.png";
  const fs::path local = dir_.path() / "shots" / "detail.png";
  const std::string pull = "-s SIM001 pull /sdcard/__vtq_screen.png " + local.string();
  struct Case {
    const char* name;
    const char* faults;
    bool raises;
    Lines expected;
  };
  const std::vector<Case> cases = {
      {"ok", "", false, concat({rm, {shot, pull}, rm})},
      {"screencap fails", ", \"faults\": [{\"match\": \"screencap\", \"effect\": \"fail\"}]", true,
       concat({rm, {shot}, rm})},
      {"pull fails", ", \"faults\": [{\"match\": \"pull\", \"effect\": \"fail\"}]", true,
       concat({rm, {shot, pull}, rm})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path() / "state");
    // Removes the picture of the case before, so an old file cannot satisfy the check, and
    // screencap has to create the directory again.
    fs::remove_all(dir_.path() / "shots");
    scenario("search", c.faults);
    ADBController adb = controller(std::string("SIM001"), false);
    if (c.raises) {
      try {
        adb.screencap(local);
        ADD_FAILURE() << "no error";
      } catch (const std::runtime_error& error) {
        EXPECT_TRUE(std::string(error.what()).starts_with("命令执行失败: ")) << error.what();
      }
    } else {
      adb.screencap(local);
      // The first eight bytes of any PNG file, enough to show that a picture arrived and that its
      // bytes were not altered on the way.
      EXPECT_EQ(read(local).substr(0, 8), "\x89PNG\r\n\x1a\n");
    }
    EXPECT_EQ(take_log(), c.expected);
    EXPECT_FALSE(fs::exists(dir_.path() / "state" / "phone" / "sdcard" / "__vtq_screen.png"));
  }
}

// ---- fill_text_field ----

Lines typing(const std::string& base64) {
  // The first two commands clear the field; the other three are those of
  // send_text_with_adb_keyboard. The argument is the base64 of the text, such as YWJj for abc.
  return {"-s SIM001 shell input keycombination 113 29", "-s SIM001 shell input keyevent DEL",
          std::string("-s SIM001 shell ime enable ") + IME,
          std::string("-s SIM001 shell ime set ") + IME,
          "-s SIM001 shell am broadcast -a ADB_INPUT_B64 --es msg " + base64};
}

TEST_F(Sim, FillTextFieldVerifies) {
  scenario();
  const fs::path out = dir_.path() / "attempt_01";
  ADBController adb = controller();
  bool answer = false;
  const std::string printed = captured([&] {
    // The first id matches nothing, so the second is tried. It lacks the package in front, yet
    // finds com.shizhuang.duapp:id/etSearch.
    answer = adb.fill_text_field("香水", out, {"id/missing", "id/etSearch"});
  });
  EXPECT_TRUE(answer);

  // One attempt from end to end: dump, tap on the field's centre, clear and type, then a second
  // dump to read the text back. The file names carry the default prefix and the attempt number in
  // two digits.
  EXPECT_EQ(take_log(), concat({with_local(GOOD_DUMP, out / "search_input_attempt_01.xml"),
                                {"-s SIM001 shell input tap 540 162"},
                                typing("6aaZ5rC0"),
                                with_local(GOOD_DUMP, out / "search_input_verify_01.xml")}));
  // The 0.5 belongs to the tap, as it is missing when no field is found; the other three follow in
  // the clearing and typing steps before the second dump.
  EXPECT_EQ(clock_.sleeps, (std::vector<double>{0.5, 0.2, 0.4, 1.0}));
  EXPECT_EQ(printed.find("[WARN]"), std::string::npos);
  EXPECT_NE(read(out / "search_input_verify_01.xml").find("text=\"香水\""), std::string::npos);
}

// No field in the dump: no tap, but the clearing and typing are sent all the same; the
// read-back is empty, so every attempt warns and the answer is false.
TEST_F(Sim, FillTextFieldWithoutTheField) {
  scenario("plain");
  const fs::path out = dir_.path() / "o";
  ADBController adb = controller();
  bool answer = false;
  const std::string printed =
      captured([&] { answer = adb.fill_text_field("香水", out, {SEARCH_ID}, "kw", 2); });
  EXPECT_FALSE(answer);

  // The commands of one attempt without a tap; nn is the two-digit number in the file names, and
  // kw the prefix passed in the call.
  const auto attempt = [&](const std::string& nn) {
    return concat({with_local(GOOD_DUMP, out / ("kw_attempt_" + nn + ".xml")), typing("6aaZ5rC0"),
                   with_local(GOOD_DUMP, out / ("kw_verify_" + nn + ".xml"))});
  };
  EXPECT_EQ(take_log(), concat({attempt("01"), attempt("02")}));
  // Three pauses for each of the two attempts.
  EXPECT_EQ(clock_.sleeps, (std::vector<double>{0.2, 0.4, 1.0, 0.2, 0.4, 1.0}));
  EXPECT_NE(printed.find("[WARN] 输入校验失败 1/2：期望 '香水'，实际 ''\n"), std::string::npos)
      << printed;
  EXPECT_NE(printed.find("[WARN] 输入校验失败 2/2：期望 '香水'，实际 ''\n"), std::string::npos);
}

TEST_F(Sim, FillTextFieldReadBackIsCleaned) {
  {
    SCOPED_TRACE("surrounding spaces are trimmed away");
    scenario("spaced");
    ADBController adb = controller(std::string("SIM001"), false);
    EXPECT_TRUE(adb.fill_text_field("香水", dir_.path() / "a", {SEARCH_ID}));
  }
  {
    // The read-back turns a run of spaces into one, while the wanted text is compared as given.
    // Two spaces against one can never match, so all three default attempts fail even though the
    // text was typed.
    SCOPED_TRACE("a double space never verifies");
    fs::remove_all(dir_.path() / "state");
    scenario();
    ADBController adb = controller();
    bool answer = false;
    const std::string printed = captured(
        [&] { answer = adb.fill_text_field("it's  \"x\"", dir_.path() / "b", {SEARCH_ID}); });
    EXPECT_FALSE(answer);
    // The warning prints both texts in single quotes with inner ones escaped by a backslash, which
    // makes the two spaces against one visible.
    EXPECT_NE(printed.find("[WARN] 输入校验失败 3/3：期望 'it\\'s  \"x\"'，实际 'it\\'s \"x\"'\n"),
              std::string::npos)
        << printed;
  }
}

// A failed dump skips the rest of that attempt silently: nothing typed, no pause.
TEST_F(Sim, FillTextFieldSkipsAttemptWhoseDumpFailed) {
  // Three faults use up exactly the three tries of the first dump_ui, so attempt 1 gets no dump
  // and attempt 2 works.
  scenario("search",
           ", \"faults\": [{\"match\": \"uiautomator dump\", \"effect\": \"idle_state\", "
           "\"times\": 3}]");
  const fs::path out = dir_.path() / "o";
  ADBController adb = controller();
  bool answer = false;
  const std::string printed =
      captured([&] { answer = adb.fill_text_field("abc", out, {SEARCH_ID}); });
  EXPECT_TRUE(answer);

  EXPECT_EQ(take_log(), concat({MISSING_DUMP,
                                MISSING_DUMP,
                                MISSING_DUMP,
                                {RM_UI},
                                with_local(GOOD_DUMP, out / "search_input_attempt_02.xml"),
                                {"-s SIM001 shell input tap 540 162"},
                                typing("YWJj"),
                                with_local(GOOD_DUMP, out / "search_input_verify_02.xml")}));
  // 1.0 and 2.0 are the pauses between the dump's own tries; the rest belong to attempt 2, so the
  // skipped attempt added none.
  EXPECT_EQ(clock_.sleeps, (std::vector<double>{1.0, 2.0, 0.5, 0.2, 0.4, 1.0}));
  EXPECT_TRUE(fs::exists(out / "search_input_attempt_01.error.txt"));
  EXPECT_EQ(printed.find("输入校验失败"), std::string::npos);
}

TEST_F(Sim, FillTextFieldTapFailureRaises) {
  scenario("search", ", \"faults\": [{\"match\": \"input tap\", \"effect\": \"fail\"}]");
  ADBController adb = controller(std::string("SIM001"), false);
  // The loop over attempts does not swallow a failed command: only a dump without a result or a
  // wrong read-back leads to another attempt, while a tap that fails ends the call.
  EXPECT_THROW(adb.fill_text_field("x", dir_.path() / "o", {SEARCH_ID}), std::runtime_error);
}

}  // namespace
}  // namespace vtq
