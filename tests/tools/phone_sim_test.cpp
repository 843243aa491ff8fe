// Runs the built vtq-phone-sim as adb would be run and checks what it answers and records.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

// POSIX leaves this declaration to the program. spawn() copies these entries into the child's
// environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

const std::string SIM = VTQ_BINARY_DIR "/vtq-phone-sim";
const std::string DATA = VTQ_TEST_DATA_DIR "/phone_sim";
const std::string UI = "/sdcard/__vtq_ui.xml";
const std::string KEYBOARD = "com.android.adbkeyboard/.AdbIME";

// `code` holds the exit status, or -1 when the program did not end by exiting.
struct SimResult {
  int code = -1;
  std::string out;
  std::string err;
};

// A file that is missing or cannot be opened reads as an empty string, just like an empty file.
// Tests that must tell the two apart check the exit code or fs::exists as well.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A final newline adds no empty last line, while blank lines in the middle are kept: "a\n\nb\n"
// gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Starts a program with stdout/stderr redirected to files; `env` entries are added first.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const fs::path& out, const fs::path& err) {
  // The pointers borrow the strings in `argv`, which outlive the call. The const_cast is there
  // only because posix_spawn takes char* const[].
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The test's own entries stand before the inherited ones because getenv in the usual C libraries
  // returns the first match. A VTQ_SIM_* variable already set in the environment of the test run
  // therefore loses to the one given here.
  std::vector<std::string> env_strings = env;
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  // Pointers are taken only once env_strings has stopped growing. Taking them in the loop above
  // would leave them dangling as soon as the vector reallocated and moved its strings.
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With /dev/null as stdin the child reads end-of-file at once instead of waiting on the terminal
  // of the test run.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // O_TRUNC matters because sim() uses the same two files for each call: a short answer must not
  // keep the tail of a longer one before it.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  // This is posix_spawn and not posix_spawnp, so argv[0] must be a path; PATH is not searched.
  // Errors come back as the return value, not in errno.
  const int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits until the child ends, starting again when a signal interrupts the wait. A child killed by
// a signal gives -1, which cannot be confused with an exit status, as those run from 0 to 255.
int wait_exit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The phone-shell quoting the node applies to package names and URLs.
std::string q(const std::string& value) {
  // Without the quotes an empty value would vanish from the command line, and the words after it
  // would move up by one.
  if (value.empty()) return "''";
  const std::string safe = "_@%+=:,./-";
  bool plain = true;
  for (const char c : value) {
    // The ranges are spelled out because isalnum depends on the locale. Bytes of UTF-8 text fall
    // outside them, so a value such as "香水" gets quoted.
    const bool ascii_alnum =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ascii_alnum && safe.find(c) == std::string::npos) plain = false;
  }
  if (plain) return value;
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so a quote in the value closes the string, adds a
  // double-quoted ' and opens the string again: it's becomes 'it'"'"'s'.
  for (const char c : value) out += c == '\'' ? std::string("'\"'\"'") : std::string(1, c);
  return out + "'";
}

// The words a real /bin/sh makes of `line` (no command run: the words are only printed).
std::vector<std::string> sh_words(const std::string& line, const fs::path& tmp) {
  // `set --` turns the words of the line into positional parameters, and the loop prints each one
  // followed by a NUL, which no argument can contain, while newlines and spaces can occur. The
  // newline before `for` ends a comment in the line: after "a b # a comment" a semicolon would be
  // swallowed together with the loop.
  const pid_t pid =
      spawn({"/bin/sh", "-c", "set -- " + line + "\nfor a; do printf '%s\\0' \"$a\"; done"}, {},
            tmp / "sh.out", tmp / "sh.err");
  EXPECT_EQ(wait_exit(pid), 0) << slurp(tmp / "sh.err");
  const std::string out = slurp(tmp / "sh.out");
  std::vector<std::string> words;
  // Each word ends at its NUL, so empty words survive: the bytes a, NUL, NUL give "a" from 0 to 1,
  // then "" at 2, and the loop stops at 3.
  for (size_t start = 0; start < out.size();) {
    const size_t end = out.find('\0', start);
    words.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

// Fixture for running the simulator one command at a time. Each command is a new process, so
// whatever one command changes on the phone reaches the next one through the state directory,
// which all commands of a test share.
class PhoneSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from this function only. A derived SetUp that calls this one goes on
    // running and has to ask IsSkipped() itself.
    if (!fs::exists(SIM)) GTEST_SKIP() << "vtq-phone-sim is not built at " << SIM;
  }

  // Built anew for each call, so a scenario set by use_scenario() in the middle of a test applies
  // from the next command on, with the state directory unchanged.
  std::vector<std::string> env() const {
    return {"VTQ_SIM_SCENARIO=" + scenario_, "VTQ_SIM_STATE=" + state_.string()};
  }

  // Runs one command to its end before reading its output. The output files are the same for each
  // call, so commands that must overlap go through spawn() with files of their own.
  SimResult sim(std::vector<std::string> args) {
    args.insert(args.begin(), SIM);
    const pid_t pid = spawn(args, env(), tmp_.path() / "out", tmp_.path() / "err");
    SimResult r;
    r.code = wait_exit(pid);
    r.out = slurp(tmp_.path() / "out");
    r.err = slurp(tmp_.path() / "err");
    return r;
  }

  // The words reach the phone as one shell line, so characters special to a shell take effect
  // there. A value that has to arrive whole goes through q() first.
  SimResult shell(std::vector<std::string> words) {
    words.insert(words.begin(), {"-s", "SIM001", "shell"});
    return sim(words);
  }

  // Dumps the screen and pulls it; the dump's text.
  std::string dump() {
    // The spelling "hierchary" is part of the expected text, which is compared exactly. Correcting
    // it here would make the check fail.
    EXPECT_EQ(shell({"uiautomator", "dump", UI}).out, "UI hierchary dumped to: " + UI + "\n");
    const fs::path local = tmp_.path() / "pulled.xml";
    EXPECT_EQ(sim({"-s", "SIM001", "pull", UI, local.string()}).code, 0);
    return slurp(local);
  }

  // Returns the text from "mResumedActivity: " to the end of its line, or an empty string when
  // there is none. If no newline follows, the length is larger than the rest of the text and
  // substr stops at its end.
  std::string activity() {
    const std::string out = shell({"dumpsys", "activity", "activities"}).out;
    const size_t at = out.find("mResumedActivity: ");
    return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
  }

  std::vector<std::string> command_log() const { return lines_of(slurp(state_ / "commands.log")); }

  // Reads one JSON object per line. A line typed by a test can leave several entries, one for each
  // command the simulator split it into. A line that is not valid JSON throws and so fails the
  // test.
  std::vector<json> shell_log() const {
    std::vector<json> entries;
    for (const auto& line : lines_of(slurp(state_ / "shell.log")))
      entries.push_back(json::parse(line));
    return entries;
  }

  // A scenario over the test dumps with extra top-level fields (faults, display, ...).
  void use_scenario(const json& extra) {
    json s = json::parse(slurp(DATA + "/scenario.json"));
    // The new scenario is written to the temporary directory, away from the dumps, so each dump
    // name gets the path of the data directory in front.
    for (auto& [name, screen] : s["screens"].items())
      screen["dump"] = DATA + "/" + screen["dump"].get<std::string>();
    // A key given here replaces the whole top-level value and is not merged into it: passing
    // "transitions" drops the transitions of the file.
    for (const auto& [key, value] : extra.items()) s[key] = value;
    scenario_ = (tmp_.path() / "scenario.json").string();
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // next command is started.
    std::ofstream(scenario_) << s.dump(2);
  }

  // Must stay above state_, whose initializer calls tmp_.path(); members are initialized in the
  // order of their declaration.
  vtq::testing::TempDir tmp_;
  fs::path state_ = tmp_.path() / "state";
  std::string scenario_ = DATA;
};

TEST_F(PhoneSimTest, ListsDevicesLikeAdb) {
  const SimResult r = sim({"devices", "-l"});
  EXPECT_EQ(r.code, 0);
  // Compared byte for byte, including the column padding and the blank line at the end. The three
  // entries cover a phone on USB, an emulator without a usb field and a phone that has not
  // authorized this host.
  EXPECT_EQ(r.out,
            "List of devices attached\n"
            "SIM001                 device usb:1-1 product:alioth model:M2012K11AC device:alioth "
            "transport_id:1\n"
            "emulator-5554          device product:sdk_gphone64_x86_64 model:sdk_gphone64_x86_64 "
            "device:emu64xa transport_id:3\n"
            "OLDPHONE               unauthorized usb:1-2 transport_id:4\n\n");
}

TEST_F(PhoneSimTest, RefusesDevicesItCannotReach) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The last case names no device while several are attached, so the simulator must refuse rather
  // than choose one.
  const std::vector<Case> cases = {
      {{"-s", "NOPE", "shell", "wm", "size"}, "error: device 'NOPE' not found\n"},
      {{"-s", "OLDPHONE", "shell", "wm", "size"}, "error: device unauthorized.\n"},
      {{"shell", "wm", "size"}, "error: more than one device/emulator\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    const SimResult r = sim(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    // Only the start of the message is compared, so the simulator may add further lines after it.
    // stdout must stay empty.
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
  }
}

TEST_F(PhoneSimTest, AnswersSizeAndActivityQueries) {
  EXPECT_EQ(shell({"wm", "size"}).out, "Physical size: 1080x2400\n");
  EXPECT_EQ(activity(),
            "mResumedActivity: ActivityRecord{5f3e2a1 u0 com.miui.home/.launcher.Launcher t42}");
  use_scenario({{"display", {{"physical", "1080x2400"}, {"override", "720x1600"}}}});
  EXPECT_EQ(shell({"wm", "size"}).out, "Physical size: 1080x2400\nOverride size: 720x1600\n");
}

// The log takes commands that fail as well: one for an unknown device and a pull of a file that
// was not dumped. A backslash is logged doubled and a newline as \n, so each invocation stays on
// one line and ElementsAre can compare them by position.
TEST_F(PhoneSimTest, LogsEveryCommandLineInOrder) {
  sim({"devices", "-l"});
  shell({"input", "tap", "540", "162"});
  sim({"-s", "NOPE", "shell", "rm", "-f", UI});
  shell({"am", "start", "-d", "'a\\b\nc'"});
  sim({"-s", "SIM001", "pull", UI, "/nonexistent/x.xml"});
  EXPECT_THAT(command_log(), ElementsAre("devices -l", "-s SIM001 shell input tap 540 162",
                                         "-s NOPE shell rm -f /sdcard/__vtq_ui.xml",
                                         "-s SIM001 shell am start -d 'a\\\\b\\nc'",
                                         "-s SIM001 pull /sdcard/__vtq_ui.xml /nonexistent/x.xml"));
}

TEST_F(PhoneSimTest, WalksTheAppThroughItsTransitions) {
  const std::string D = "com.shizhuang.duapp";
  EXPECT_EQ(shell({"monkey", "-p", D, "-c", "android.intent.category.LAUNCHER", "1"}).code, 0);
  EXPECT_THAT(activity(), HasSubstr(D + "/.modules.home.ui.HomeActivity"));
  shell({"input", "tap", "10", "100"});  // outside the search bar: nothing happens
  EXPECT_THAT(activity(), HasSubstr("HomeActivity"));
  shell({"input", "tap", "378", "189"});
  EXPECT_THAT(activity(), HasSubstr("SearchActivity"));
  shell({"input", "keyevent", "ENTER"});
  EXPECT_THAT(activity(), HasSubstr("SearchResultActivity"));
  shell({"input", "tap", "280", "460"});
  EXPECT_THAT(activity(), HasSubstr("ProductDetailActivityV3"));
  // The dump has to change together with the activity; otherwise a test could stand on the product
  // page and still read the text of an earlier screen.
  EXPECT_THAT(dump(), HasSubstr("text=\"¥599\""));
  // In this scenario BACK on the product page leads to the home screen, not to the search results
  // it was opened from.
  shell({"input", "keyevent", "KEYCODE_BACK"});
  EXPECT_THAT(activity(), HasSubstr("HomeActivity"));
  // A force-stop of the app in front returns to the launcher.
  shell({"am", "force-stop", D});
  EXPECT_THAT(activity(), HasSubstr("com.miui.home/.launcher.Launcher"));
}

TEST_F(PhoneSimTest, OpensOnlyDeeplinksTheScenarioKnows) {
  const std::string good = "dewu://m.dewu.com/router/product/ProductDetailPage?spuId=12345";
  // One digit more makes a different link, which shows that the whole URL is compared and not just
  // its beginning. `am start` exits with 0 even so, and the failure can be seen only on stderr.
  SimResult r = shell({"am", "start", "-a", "android.intent.action.VIEW", "-d", q(good + "9")});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.err, HasSubstr("Error: Activity not started, unable to resolve Intent"));
  EXPECT_THAT(activity(), HasSubstr("Launcher"));
  r = shell({"am", "start", "-a", "android.intent.action.VIEW", "-d", q(good)});
  EXPECT_EQ(r.out, "Starting: Intent { act=android.intent.action.VIEW dat=" + good + " }\n");
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(activity(), HasSubstr("ProductDetailActivityV3"));

  r = shell({"monkey", "-p", "com.unknown.app", "-c", "android.intent.category.LAUNCHER", "1"});
  EXPECT_EQ(r.code, 252);
  EXPECT_EQ(r.out, "** No activities found to run, monkey aborted.\n");
}

// Starts each test with the app open on its search screen, where typed text goes into the search
// field.
class PhoneSimTypingTest : public PhoneSimTest {
 protected:
  void SetUp() override {
    PhoneSimTest::SetUp();
    // The base SetUp only returns from itself when it skips. Without this check the commands below
    // would try to start a program that does not exist.
    if (IsSkipped()) return;
    shell({"monkey", "-p", "com.shizhuang.duapp", "-c", "android.intent.category.LAUNCHER", "1"});
    shell({"input", "tap", "378", "189"});
  }
  // Exit code 0 shows only that the broadcast was sent. It is also 0 when no keyboard takes the
  // text, so tests look at field() to see what arrived.
  void type(const std::string& text) {
    EXPECT_EQ(shell({"am", "broadcast", "-a", "ADB_INPUT_B64", "--es", "msg", encode(text)}).code,
              0);
  }
  // Base64: three bytes form a 24-bit number that is cut into four 6-bit indexes into the
  // alphabet, with '=' for each missing byte. "abc" is 0x616263 and gives "YWJj"; "ab" gives
  // "YWI=".
  static std::string encode(const std::string& bytes) {
    static const char* A = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
      // The cast keeps bytes from 0x80 up, as in UTF-8 text, from being sign-extended, which would
      // fill the upper bits of n and spoil the neighbouring characters.
      unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
      if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
      if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
      out += A[(n >> 18) & 63];
      out += A[(n >> 12) & 63];
      out += i + 1 < bytes.size() ? A[(n >> 6) & 63] : '=';
      out += i + 2 < bytes.size() ? A[n & 63] : '=';
    }
    return out;
  }
  // Returns the text attribute of the search field, still escaped, for example text="abc" with its
  // quotes. It relies on text standing before resource-id in the dump: it finds the id, searches
  // backwards for the nearest text=" and drops the space between the two attributes.
  std::string field() {
    const std::string xml = dump();
    const std::string id = "resource-id=\"com.shizhuang.duapp:id/etSearch\"";
    const size_t end = xml.find(id);
    const size_t start = xml.rfind("text=\"", end);
    return xml.substr(start, end - start - 1);
  }
  void select_keyboard() {
    shell({"ime", "enable", KEYBOARD});
    shell({"ime", "set", KEYBOARD});
  }
};

TEST_F(PhoneSimTypingTest, TypedTextReadsBackEscapedInTheDump) {
  select_keyboard();
  type("香水 <&\"> 50ml");
  // The characters special to XML come back as entities and the Chinese ones unchanged. A raw
  // quote here would end the attribute early.
  EXPECT_EQ(field(), "text=\"香水 &lt;&amp;&quot;&gt; 50ml\"");
  // Select-all and DEL clear the field; the next broadcast types into the empty field.
  shell({"input", "keycombination", "113", "29"});
  shell({"input", "keyevent", "DEL"});
  EXPECT_EQ(field(), "text=\"\"");
  type("abc");
  type("香");
  shell({"input", "keyevent", "DEL"});  // one code point, not one byte
  EXPECT_EQ(field(), "text=\"abc\"");
  // Select-all followed by typing replaces the text.
  shell({"input", "keycombination", "113", "29"});
  type("xyz");
  EXPECT_EQ(field(), "text=\"xyz\"");
}

TEST_F(PhoneSimTypingTest, BroadcastIsIgnoredUntilTheKeyboardIsSelected) {
  type("ignored");
  EXPECT_EQ(field(), "text=\"\"");
  // An unknown keyboard is refused with an error and selects nothing; the known one can be
  // selected afterwards.
  const SimResult r = shell({"ime", "set", "com.other/.Ime"});
  EXPECT_EQ(r.code, 255);
  EXPECT_EQ(r.err, "Unknown input method com.other/.Ime cannot be selected for user #0\n");
  EXPECT_EQ(shell({"ime", "set", KEYBOARD}).out,
            "Input method " + KEYBOARD + " selected for user #0\n");
  type("typed");
  EXPECT_EQ(field(), "text=\"typed\"");
}

TEST_F(PhoneSimTest, KeepsPhoneFilesAndPullsLikeAdb) {
  const fs::path local = tmp_.path() / "local";
  fs::create_directories(local);
  SimResult r = shell({"ls", UI});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "ls: " + UI + ": No such file or directory\n");
  r = sim({"-s", "SIM001", "pull", UI, (local / "a.xml").string()});
  EXPECT_EQ(r.code, 1);
  // The errors of pull are expected on stdout, not on stderr as for a shell command such as ls.
  EXPECT_EQ(r.out,
            "adb: error: failed to stat remote object '" + UI + "': No such file or directory\n");
  EXPECT_FALSE(fs::exists(local / "a.xml"));

  shell({"uiautomator", "dump", UI});
  EXPECT_EQ(shell({"ls", UI}).out, UI + "\n");
  // When the target is a directory, the file keeps its remote base name, which is why __vtq_ui.xml
  // is looked up inside it below.
  r = sim({"-s", "SIM001", "pull", UI, local.string()});  // into a directory
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out, HasSubstr(UI + ": 1 file pulled"));
  EXPECT_EQ(slurp(local / "__vtq_ui.xml"), slurp(DATA + "/launcher.xml"));
  r = sim({"-s", "SIM001", "pull", UI, (tmp_.path() / "missing" / "a.xml").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out, HasSubstr("adb: error: cannot create file/directory"));

  EXPECT_EQ(shell({"rm", "-f", UI}).code, 0);
  EXPECT_EQ(shell({"ls", UI}).code, 1);
  // Deleting a file that is already gone succeeds with -f and fails without it. Cleaning up before
  // a dump relies on the first.
  EXPECT_EQ(shell({"rm", "-f", UI}).code, 0);
  EXPECT_EQ(shell({"rm", UI}).code, 1);

  EXPECT_EQ(shell({"screencap", "-p", "/sdcard/__vtq_screen.png"}).code, 0);
  EXPECT_EQ(
      sim({"-s", "SIM001", "pull", "/sdcard/__vtq_screen.png", (local / "s.png").string()}).code,
      0);
  // The first eight bytes of a PNG file are its fixed signature, so this shows that an image came
  // through with its line-ending bytes unaltered.
  EXPECT_EQ(slurp(local / "s.png").substr(0, 8), "\x89PNG\r\n\x1a\n");
}

TEST_F(PhoneSimTest, DumpFaultsFollowSkipAndTimes) {
  // Each rule counts all commands that match it, including those another rule has taken. Dumps 1
  // and 2 hit the first rule; the second skips those two and takes dump 3; the others skip 3 and 4
  // and take dumps 4 and 5. Dump 6 is past them all and comes out whole.
  use_scenario(
      {{"faults",
        {{{"match", "uiautomator dump"}, {"effect", "idle_state"}, {"times", 2}},
         {{"match", "uiautomator dump"}, {"effect", "null_root"}, {"skip", 2}, {"times", 1}},
         {{"match", "uiautomator dump"}, {"effect", "empty_dump"}, {"skip", 3}, {"times", 1}},
         {{"match", "uiautomator dump"},
          {"effect", "malformed_dump"},
          {"skip", 4},
          {"times", 1}}}}});
  const std::string idle = "ERROR: could not get idle state.\n";
  const std::string null_root = "ERROR: null root node returned by UiTestAutomationBridge.\n";
  const std::string dumped = "UI hierchary dumped to: " + UI + "\n";
  const std::string full = slurp(DATA + "/launcher.xml");
  struct Step {
    std::string out;
    bool written;
  };
  // The exit code is 0 throughout, so it tells nothing about success. The empty and the cut-off
  // dump even report that they were written, and only the pulled content gives them away.
  const std::vector<Step> steps = {{idle, false},  {idle, false},  {null_root, false},
                                   {dumped, true}, {dumped, true}, {dumped, true}};
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("dump " + std::to_string(i + 1));
    // Removes the file of the previous dump; otherwise the pull below could succeed with old
    // content after a dump that wrote nothing.
    shell({"rm", "-f", UI});
    const SimResult r = shell({"uiautomator", "dump", UI});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, steps[i].out);
    const fs::path local = tmp_.path() / "d.xml";
    EXPECT_EQ(sim({"-s", "SIM001", "pull", UI, local.string()}).code, steps[i].written ? 0 : 1);
    if (i == 3) {
      EXPECT_EQ(slurp(local), "");
    }
    if (i == 4) {
      const std::string cut = slurp(local);
      EXPECT_FALSE(cut.empty());
      EXPECT_LT(cut.size(), full.size());
      // The malformed dump is a true beginning of the full one: not empty, shorter, and with no
      // byte changed.
      EXPECT_EQ(full.substr(0, cut.size()), cut);
    }
    if (i == 5) {
      EXPECT_EQ(slurp(local), full);
    }
  }
}

TEST_F(PhoneSimTest, CommandFaultsFailTheCommand) {
  // The pull rule skips one and applies once, so only the second of three pulls fails. "exit" and
  // "stderr" replace the usual failure code and message, and "screen" limits a rule to commands
  // given while that screen is shown.
  use_scenario(
      {{"faults",
        {{{"match", "pull"}, {"effect", "fail"}, {"skip", 1}, {"times", 1}},
         {{"match", "screencap"}, {"effect", "fail"}},
         {{"match", "input tap"}, {"effect", "fail"}, {"exit", 137}, {"stderr", "Killed\n"}},
         {{"match", "input keyevent"}, {"effect", "fail"}, {"screen", "home"}}}}});
  shell({"uiautomator", "dump", UI});
  const std::string local = (tmp_.path() / "p.xml").string();
  EXPECT_EQ(sim({"-s", "SIM001", "pull", UI, local}).code, 0);
  SimResult r = sim({"-s", "SIM001", "pull", UI, local});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "adb: error: failed to copy '" + UI + "' to '" + local +
                       "': remote Permission denied\n");
  EXPECT_EQ(sim({"-s", "SIM001", "pull", UI, local}).code, 0);

  r = shell({"screencap", "-p", "/sdcard/__vtq_screen.png"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: failed to take screenshot\n");
  // A failed screenshot must not leave a file behind that a later pull would take for a good one.
  EXPECT_EQ(shell({"ls", "/sdcard/__vtq_screen.png"}).code, 1);

  r = shell({"input", "tap", "1", "2"});
  EXPECT_EQ(r.code, 137);
  EXPECT_EQ(r.err, "Killed\n");

  EXPECT_EQ(shell({"input", "keyevent", "BACK"}).code, 0);  // the launcher is not "home"
  shell({"monkey", "-p", "com.shizhuang.duapp", "-c", "android.intent.category.LAUNCHER", "1"});
  EXPECT_EQ(shell({"input", "keyevent", "BACK"}).code, 1);
}

TEST_F(PhoneSimTest, PhoneThatGoesAwayStaysAway) {
  // The device listing counts as a match for "*" too: `wm size` and the first `devices` use up the
  // two skips, and the first tap is the third match. With no "times" the rule has no end.
  use_scenario({{"faults", {{{"match", "*"}, {"effect", "gone"}, {"skip", 2}}}}});
  EXPECT_EQ(shell({"wm", "size"}).code, 0);
  EXPECT_THAT(sim({"devices", "-l"}).out, HasSubstr("SIM001 "));
  for (int i = 0; i < 2; ++i) {
    const SimResult r = shell({"input", "tap", "540", "162"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "error: device 'SIM001' not found\n");
  }
  EXPECT_THAT(sim({"devices", "-l"}).out, Not(HasSubstr("SIM001")));
}

TEST_F(PhoneSimTest, OfflinePhoneIsListedOffline) {
  use_scenario({{"faults", {{{"match", "input"}, {"effect", "offline"}}}}});
  EXPECT_EQ(shell({"input", "keyevent", "WAKEUP"}).err, "error: device offline\n");
  // `wm size` does not match the rule, yet it fails as well: once the fault has struck, the phone
  // itself is offline for the commands after it.
  EXPECT_EQ(shell({"wm", "size"}).err, "error: device offline\n");
  EXPECT_THAT(sim({"devices", "-l"}).out, HasSubstr("SIM001                 offline\n"));
}

TEST_F(PhoneSimTest, HangingCommandWaitsToBeKilledWithoutBlockingOthers) {
  use_scenario({{"faults", {{{"match", "uiautomator dump"}, {"effect", "hang"}, {"times", 1}}}}});
  const pid_t pid = spawn({SIM, "-s", "SIM001", "shell", "uiautomator", "dump", UI}, env(),
                          tmp_.path() / "hang.out", tmp_.path() / "hang.err");
  ASSERT_GT(pid, 0);
  // Until the hanging command has taken its fault and saved the phone: being in the command
  // log is not enough, as a kill before that would leave the fault for the last dump below.
  const fs::path phone_state = state_ / "phones" / "SIM001" / "state.json";
  // The state file may be absent or half written while this polls, so parsing is told not to throw
  // and a discarded value counts as "not yet". [1] means that the only rule has seen one command.
  const auto fault_taken = [&] {
    const std::string saved = slurp(phone_state);
    const json j = json::parse(saved, nullptr, false);
    return !j.is_discarded() && j.contains("fault_seen") && j["fault_seen"] == json::array({1});
  };
  // At most 6000 waits of 10 ms, about a minute, so a slow machine does not fail the test.
  for (int i = 0; i < 6000 && !fault_taken(); ++i)  // a hang bound, not a speed check
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // FAIL leaves the test at once, so the child is killed and reaped first; otherwise it would hang
  // on after the test.
  if (!fault_taken()) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    FAIL() << "the hanging command never reached the phone";
  }
  // The second command needs the state lock: it only finishes if the hanging one let it go.
  EXPECT_EQ(shell({"wm", "size"}).code, 0);
  int status = 0;
  // With WNOHANG, 0 means that the child is still running; its pid would mean that it had already
  // ended.
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the hanging command ended by itself";
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  EXPECT_EQ(slurp(tmp_.path() / "hang.out"), "");
  EXPECT_THAT(command_log(),
              ElementsAre("-s SIM001 shell uiautomator dump " + UI, "-s SIM001 shell wm size"));
  // The killed command used up the single "times" of the fault, and that count was saved, so this
  // dump works normally.
  EXPECT_EQ(shell({"uiautomator", "dump", UI}).out, "UI hierchary dumped to: " + UI + "\n");
}

TEST_F(PhoneSimTest, ConcurrentInvocationsShareOneState) {
  // Five failures out of sixteen swipes come out exactly only if each process reads and updates
  // the count without another one in between. Two processes working from the same old count would
  // both fail for one use of the fault.
  use_scenario({{"faults", {{{"match", "input swipe"}, {"effect", "fail"}, {"times", 5}}}}});
  std::vector<pid_t> pids;
  for (int i = 0; i < 16; ++i) {
    pids.push_back(
        spawn({SIM, "-s", "SIM001", "shell", "input", "swipe", "1", "2", "3", "4", "300"}, env(),
              "/dev/null", "/dev/null"));
  }
  int failed = 0;
  for (const pid_t pid : pids) failed += wait_exit(pid) != 0;
  EXPECT_EQ(failed, 5);
  EXPECT_EQ(command_log().size(), 16u);
}

TEST_F(PhoneSimTest, QuotedValuesReachThePhoneWhole) {
  const std::vector<std::string> values = {"",
                                           "com.shizhuang.duapp",
                                           "https://m.dewu.com/p?spuId=1&x=2",
                                           "it's",
                                           "a\"b\"c",
                                           "$(reboot)",
                                           "`id`",
                                           "a;b|c&d",
                                           "line1\nline2",
                                           "*.xml ?",
                                           "香水 50ml",
                                           "back\\slash '' \"\"",
                                           "  two  spaces  ",
                                           "#not-a-comment",
                                           "~root $HOME ${x}"};
  for (const auto& value : values) {
    SCOPED_TRACE(value);
    const std::string quoted = q(value);
    // First a real shell confirms that the quoting is right, then the simulator has to split the
    // same text in the same way. A failure here therefore points at q(), and one below at the
    // simulator.
    EXPECT_EQ(sh_words(quoted, tmp_.path()), std::vector<std::string>{value});
    // `am start` exits with 0 for links that the scenario does not know, so any value can be sent
    // and then read back from the log.
    EXPECT_EQ(shell({"am", "start", "-a", "android.intent.action.VIEW", "-d", quoted}).code, 0);
    const json last = shell_log().back();
    EXPECT_EQ(last["argv"].back(), value);
    EXPECT_EQ(last["sep"], "");
    EXPECT_FALSE(last.contains("expansion"));
  }
  // One entry per value: no value was taken apart into a second command.
  EXPECT_EQ(shell_log().size(), values.size());
}

TEST_F(PhoneSimTest, SplitsWordsExactlyAsAPosixShell) {
  const std::vector<std::string> lines = {
      "a\\ b \"c d\" 'e'\"f\"g \"\" ''",
      "x\\\\y \"q\\\"r\" \"\\$x\" 'a\\b' \"a\\b\"",
      "tab\tsep   many   spaces",
      "'it'\"'\"'s' \"it's\" it\\'s",
      "cont\\\ninued word",
      "a b # a comment",
      "\"multi\nline\" end",
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    ASSERT_EQ(shell({"words", line}).code, 127);  // no such tool, but split and logged
    // The line is sent unquoted, and both sides put the word `words` in front of it, so the two
    // lists can be compared as they are.
    const json expected = sh_words("words " + line, tmp_.path());
    EXPECT_EQ(shell_log().back()["argv"], expected);
  }
}

TEST_F(PhoneSimTest, RunsOnlyTheFirstCommandOfAnInjectedLine) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::vector<std::string>> pieces;
    std::vector<std::string> seps;
  };
  // `seps` holds the operator that follows each piece, and "" after the last one. The & in the
  // unquoted URL ends the first command after a=1 and leaves b=2 as a second one. A redirection is
  // logged in the same way, with its target as a piece of its own.
  const std::vector<Case> cases = {
      {{"am", "start", "-d", "https://x/p?a=1&b=2"},
       {{"am", "start", "-d", "https://x/p?a=1"}, {"b=2"}},
       {"&", ""}},
      {{"rm", "-f", "/sdcard/a;reboot"}, {{"rm", "-f", "/sdcard/a"}, {"reboot"}}, {";", ""}},
      {{"ls", "x|sh", "&&", "id"}, {{"ls", "x"}, {"sh"}, {"id"}}, {"|", "&&", ""}},
      {{"ls", "a\nid"}, {{"ls", "a"}, {"id"}}, {"\n", ""}},
      {{"ls", ">/sdcard/owned"}, {{"ls"}, {"/sdcard/owned"}}, {">", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.back());
    // The log grows through all cases, so each case compares only the entries added after this
    // count.
    const size_t before = shell_log().size();
    const SimResult r = shell(c.words);
    EXPECT_THAT(r.err, HasSubstr("vtq-phone-sim: not run after '"));
    const auto log = shell_log();
    ASSERT_EQ(log.size(), before + c.pieces.size());
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      EXPECT_EQ(log[before + i]["argv"], c.pieces[i]);
      EXPECT_EQ(log[before + i]["sep"], c.seps[i]);
      // The later pieces are logged so that tests can see them, but they are marked as not run.
      EXPECT_EQ(log[before + i]["run"], i == 0);
    }
  }
  // The redirection was not carried out either.
  EXPECT_EQ(shell({"ls", "/sdcard/owned"}).code, 1);

  // Substitutions and parameters are never expanded: the command fails, and a test can see
  // they would have been.
  for (const std::string word : {"$(reboot)", "`id`", "${HOME}/x", "a$HOME", "\"$(id)\""}) {
    SCOPED_TRACE(word);
    const SimResult expanded = shell({"am", "start", "-d", word});
    EXPECT_EQ(expanded.code, 1);
    EXPECT_THAT(expanded.err, HasSubstr("expansion is not simulated"));
    const json last = shell_log().back();
    EXPECT_EQ(last["argv"].size(), 4u);
    EXPECT_EQ(last["expansion"], true);
  }
  // The last word of the loop was in double quotes. They are removed as a shell would do, but they
  // do not prevent expansion, so it counts as one.
  EXPECT_EQ(shell_log().back()["argv"].back(), "$(id)");

  const SimResult r = shell({"am", "start", "-d", "'unterminated"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "/system/bin/sh: syntax error: unterminated quoted string\n");
}

// The set-up readings answer from the scenario's "health" values, healthy where it says nothing.
TEST_F(PhoneSimTest, AnswersHealthReadingsFromTheScenario) {
  // The package list given here replaces the usual one, so the app that the other tests open is
  // not installed. Readings that are not named, such as the font scale and the density, keep their
  // healthy values.
  use_scenario({{"health",
                 {{"android_release", "9"},
                  {"packages", {{"com.example.other", "2.0"}}},
                  {"lock_disabled", "missing"},
                  {"battery_level", 17},
                  {"data_free_kb", 2048}}}});
  EXPECT_EQ(shell({"getprop", "ro.build.version.release"}).out, "9\n");
  const SimResult app = shell({"pm", "path", "com.shizhuang.duapp"});
  EXPECT_EQ(app.code, 1);
  EXPECT_EQ(app.out, "");
  EXPECT_THAT(shell({"dumpsys", "package", "com.example.other"}).out,
              HasSubstr("versionName=2.0\n"));
  // The keyboard counts as installed because the scenario's IMEs hold it.
  EXPECT_THAT(shell({"pm", "path", "com.android.adbkeyboard"}).out,
              HasSubstr("package:/data/app/"));
  EXPECT_EQ(shell({"ime", "list", "-s"}).out, KEYBOARD + "\n");
  // The value "missing" makes the phone answer as if it had no such command, with the shell's exit
  // code 127.
  EXPECT_EQ(shell({"locksettings", "get-disabled"}).code, 127);
  EXPECT_EQ(shell({"settings", "get", "system", "font_scale"}).out, "1.0\n");
  EXPECT_THAT(shell({"dumpsys", "battery"}).out, HasSubstr("\n  level: 17\n  scale: 100\n"));
  EXPECT_THAT(lines_of(shell({"df", "/data"}).out).at(1), HasSubstr(" 2048 "));
  EXPECT_EQ(shell({"wm", "density"}).out, "Physical density: 440\n");
}

// A node on shortened time says how long it paused since its last command to the phone: the
// screen's idle time grows by at most that, however long the host took in between, and the
// command line is logged without it.
TEST_F(PhoneSimTest, IdleTimeGrowsByNoMoreThanTheNodesDeclaredPause) {
  // 5 s of phone time without input turn the screen off: 5 ms of real time at this pace.
  use_scenario({{"pace", 1000}, {"phones", {{"SIM001", {{"screen_off_after_ms", 5000}}}}}});
  // Sleeps for four times the screen-off limit before asking, so "awake" can only come from the
  // declared pause holding the idle time down.
  const auto power_after_a_while = [&](std::vector<std::string> declared) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // 20 s of phone time
    std::vector<std::string> args = declared;
    for (const char* word : {"-s", "SIM001", "shell", "dumpsys", "power"}) args.push_back(word);
    const std::string out = sim(args).out;
    return out.find("mWakefulness=Awake") != std::string::npos ? "awake" : "asleep";
  };
  EXPECT_STREQ(power_after_a_while({}), "awake");  // the first command starts the phone's clock
  // The declared pauses add up: 4000, then 4999, still under the limit of 5000, and the last
  // millisecond reaches it and turns the screen off. The wake-up key then starts the count again.
  EXPECT_STREQ(power_after_a_while({"--node-paused-ms", "4000"}), "awake");
  EXPECT_STREQ(power_after_a_while({"--node-paused-ms", "999"}), "awake");
  EXPECT_STREQ(power_after_a_while({"--node-paused-ms", "1"}), "asleep");
  EXPECT_EQ(shell({"input", "keyevent", "KEYCODE_WAKEUP"}).code, 0);
  EXPECT_STREQ(power_after_a_while({"--node-paused-ms", "0"}), "awake");
  EXPECT_STREQ(power_after_a_while({}), "asleep");  // without a word from the node, real time
  for (const auto& line : command_log()) EXPECT_THAT(line, Not(HasSubstr("node-paused"))) << line;
}

TEST_F(PhoneSimTest, ReportsMissingSetupAndBadScenarios) {
  const pid_t pid =
      spawn({SIM, "devices", "-l"}, {"VTQ_SIM_SCENARIO="}, tmp_.path() / "o", tmp_.path() / "e");
  EXPECT_EQ(wait_exit(pid), 1);
  EXPECT_THAT(slurp(tmp_.path() / "e"), HasSubstr("vtq-phone-sim: set VTQ_SIM_SCENARIO"));

  // Each entry breaks one part of the scenario, and the message has to name the bad value or
  // field. The misspelled "fial" is intended.
  const std::vector<std::pair<json, std::string>> bad = {
      {{{"transitions", {{{"on", "launch"}, {"package", "p"}, {"to", "nowhere"}}}}},
       "unknown screen 'nowhere'"},
      {{{"transitions", {{{"on", "swipe"}, {"to", "home"}}}}}, "unknown transition 'swipe'"},
      {{{"faults", {{{"match", "pull"}, {"effect", "fial"}}}}}, "unknown fault effect 'fial'"},
      {{{"health", {{"lock_disabled", "yes"}}}}, "health.lock_disabled"},
  };
  for (const auto& [extra, message] : bad) {
    SCOPED_TRACE(message);
    use_scenario(extra);
    // Listing devices uses neither transitions nor faults, so a failure here shows that the whole
    // scenario is checked before a command is answered.
    const SimResult r = sim({"devices", "-l"});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr(message));
  }
}

}  // namespace
