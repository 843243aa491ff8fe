// Several phones in one simulator: each serial keeps its own screen, texts, files and faults,
// through the built vtq-phone-sim and through the in-process front end over the same model.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "adb_wire.h"
#include "in_process_adb.h"
#include "scenario.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

// The parent's environment, which start() copies into the array it hands to posix_spawn.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;
using vtq::sim::InProcessAdb;

const std::string SIM = VTQ_BINARY_DIR "/vtq-phone-sim";
const std::string DATA = VTQ_TEST_DATA_DIR "/phone_sim";
// The path on the phone that the tests dump a screen to and then pull it from.
const std::string UI = "/sdcard/__vtq_ui.xml";
const std::string KEYBOARD = "com.android.adbkeyboard/.AdbIME";
const std::string APP = "com.shizhuang.duapp";
// The deadline for in-process commands. One has to be passed where a fault may hang, because a
// hang without a deadline throws.
constexpr std::chrono::seconds LIMIT(30);

// A file that cannot be opened reads as an empty string. Tests rely on this when they compare the
// results of pulls that may have written nothing.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A final newline adds no empty last line, so the number of lines equals the number of log
// entries.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> launch(const std::string& serial) {
  return {
      "adb", "-s", serial, "shell", "monkey", "-p", APP, "-c", "android.intent.category.LAUNCHER",
      "1"};
}
// The tap opens the search screen only from the app's home screen, so tests that need that screen
// run launch() first. On another screen the command still exits with 0.
std::vector<std::string> tap_search_bar(const std::string& serial) {
  return {"adb", "-s", serial, "shell", "input", "tap", "378", "189"};
}
std::vector<std::string> activity(const std::string& serial) {
  return {"adb", "-s", serial, "shell", "dumpsys", "activity", "activities"};
}

// The resumed activity named in a dumpsys answer.
std::string resumed(const std::string& dumpsys) {
  // Gives the text from the marker to the end of its line, or an empty string when no activity is
  // resumed. If no newline follows, the length is larger than the text and substr stops at the
  // end.
  const size_t at = dumpsys.find("mResumedActivity: ");
  return at == std::string::npos ? "" : dumpsys.substr(at, dumpsys.find('\n', at) - at);
}

// The built simulator, started once per command like adb, with its own state directory.
class SimBinary {
 public:
  SimBinary(fs::path scenario, fs::path state, std::string serials)
      : scenario_(std::move(scenario)), state_(std::move(state)), serials_(std::move(serials)) {}

  // Runs argv (argv[0] replaced by the simulator) and waits for it; safe from several threads.
  vtq::ProcessResult run(const std::vector<std::string>& argv) const {
    const pid_t pid = start(argv);
    int status = 0;
    // A signal arriving in the test process can interrupt the wait, and without the retry the
    // child would be left unreaped.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal has no exit status; -1 stands for that and cannot be mistaken for
    // a real status, which lies between 0 and 255.
    return finish(pid, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }

  // Starts argv without waiting; the process id.
  pid_t start(const std::vector<std::string>& argv) const {
    // posix_spawn wants pointers to writable characters, so they point into this copy, which must
    // not change until the call is made.
    std::vector<std::string> words = argv;
    words[0] = SIM;
    std::vector<char*> args;
    for (auto& w : words) args.push_back(w.data());
    args.push_back(nullptr);
    // The simulator's variables come before the inherited ones, so a lookup that takes the first
    // match finds these even if the test itself was started with the same names set.
    std::vector<std::string> env = {"VTQ_SIM_SCENARIO=" + scenario_.string(),
                                    "VTQ_SIM_STATE=" + state_.string(),
                                    "VTQ_SIM_SERIALS=" + serials_};
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    // Pointers are taken only once env is complete: adding another string could move the earlier
    // ones and leave the pointers dangling.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string tag = output_tag();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Output goes to files rather than pipes, so a child never blocks on a full pipe while nobody
    // reads. That lets tests start many children and collect them later.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (tag + ".out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (tag + ".err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, SIM.c_str(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number instead of setting errno. This is an EXPECT because an
    // ASSERT returns without a value, which a function returning a pid cannot do.
    EXPECT_EQ(rc, 0);
    {
      const std::lock_guard lock(mutex_);
      // Assigning, not inserting, matters when the system reuses a process id: the entry then
      // points at the newest child's output.
      tags_[pid] = tag;
    }
    return pid;
  }

  // The result of a process started with start() once it was reaped with `code`.
  vtq::ProcessResult finish(pid_t pid, int code) const {
    // The caller must have reaped the child first, as only then are its output files complete. A
    // pid that start() never returned makes at() throw.
    std::string tag;
    {
      const std::lock_guard lock(mutex_);
      tag = tags_.at(pid);
    }
    return vtq::ProcessResult{code, slurp(tag + ".out"), slurp(tag + ".err"), false};
  }

  std::vector<std::string> command_log() const { return lines_of(slurp(state_ / "commands.log")); }
  std::vector<json> shell_log() const {
    // The log holds one JSON object per line. A torn or merged line makes parse throw, so reading
    // the log also checks that concurrent writers kept their lines whole.
    std::vector<json> entries;
    for (const auto& line : lines_of(slurp(state_ / "shell.log")))
      entries.push_back(json::parse(line));
    return entries;
  }
  const fs::path& state() const { return state_; }

 private:
  std::string output_tag() const {
    // The files lie beside the state directory, so a test can delete the state without touching
    // them. Numbering restarts with each SimBinary; a second one in the same test reuses the
    // names, which start() truncates on opening.
    return (state_.parent_path() / ("sim-" + std::to_string(++outputs_))).string();
  }

  fs::path scenario_;
  fs::path state_;
  std::string serials_;
  // Atomic because several threads may call start() at once, and each child needs a tag of its
  // own. Mutable because running a command leaves the object const to its callers.
  mutable std::atomic<int> outputs_{0};
  mutable std::mutex mutex_;
  mutable std::map<pid_t, std::string> tags_;  // guarded by mutex_: where each child's output went
};

class SimPhonesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here keeps the test body from running, so a build without the simulator reports
    // skipped tests instead of spawn failures.
    if (!fs::exists(SIM)) GTEST_SKIP() << "vtq-phone-sim is not built at " << SIM;
  }

  // The test scenario with extra top-level fields, written beside the test's files.
  fs::path scenario(const json& extra = json::object()) {
    // The bundled scenario names its dumps relative to its own directory. The copy is written
    // elsewhere, so each name gets the DATA prefix; without it the screens would not be found.
    json s = json::parse(slurp(DATA + "/scenario.json"));
    for (auto& [name, screen] : s["screens"].items())
      screen["dump"] = DATA + "/" + screen["dump"].get<std::string>();
    // An extra field replaces a top-level field of the same name whole; nothing is merged below
    // that level.
    for (const auto& [key, value] : extra.items()) s[key] = value;
    const fs::path file = tmp_.path() / "scenario.json";
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is handed out.
    std::ofstream(file) << s.dump(2);
    return file;
  }

  // Every call in a test rewrites the same scenario.json and uses the same state directory. A
  // second binary therefore replaces the first one's scenario and finds whatever phone state the
  // first left behind.
  SimBinary binary(const std::string& serials, const json& extra = json::object()) {
    return SimBinary(scenario(extra), tmp_.path() / "state", serials);
  }

  vtq::testing::TempDir tmp_;
};

TEST_F(SimPhonesTest, SerialsFromTheEnvironmentReplaceTheScenariosPhones) {
  // The space and the empty entry are deliberate input: blanks are trimmed and empty entries
  // dropped, which leaves three phones.
  const SimBinary sim = binary("PH1, PH2,,PH3");
  const vtq::ProcessResult r = sim.run({"adb", "devices", "-l"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "List of devices attached\n"
            "PH1                    device usb:1-1 product:alioth model:M2012K11AC device:alioth "
            "transport_id:1\n"
            "PH2                    device usb:1-2 product:alioth model:M2012K11AC device:alioth "
            "transport_id:2\n"
            "PH3                    device usb:1-3 product:alioth model:M2012K11AC device:alioth "
            "transport_id:3\n\n");
  EXPECT_EQ(sim.run({"adb", "devices"}).out,
            "List of devices attached\nPH1\tdevice\nPH2\tdevice\nPH3\tdevice\n\n");
  // The scenario's own phones are not there any more.
  EXPECT_EQ(sim.run({"adb", "-s", "SIM001", "shell", "wm", "size"}).err,
            "error: device 'SIM001' not found\n");

  // A repeated serial fails even a plain listing, because two phones with one serial could not be
  // told apart by -s.
  const vtq::ProcessResult twice = binary("PH1,PH2,PH1").run({"adb", "devices"});
  EXPECT_EQ(twice.exit_code, 1);
  EXPECT_THAT(twice.err, HasSubstr("vtq-phone-sim: serial 'PH1' given twice"));
}

TEST(UseSerialsTest, DescribesEachPhoneLikeTheFirstListedOne) {
  struct Case {
    std::string name;
    std::vector<std::string> first;  // attributes of the scenario's phones; empty: no phones
    std::vector<std::string> expected;
  };
  // Only the numbers after the dash in usb and in transport_id count on from the first phone: 3-7
  // becomes 3-8 and 5 becomes 6. Attributes without such numbers are copied unchanged, and with no
  // phone to copy a built-in description is used.
  const std::vector<Case> cases = {
      {"counts transport and port on",
       {"usb:3-7 product:p transport_id:5"},
       {"usb:3-7 product:p transport_id:5", "usb:3-8 product:p transport_id:6"}},
      {"nothing to count", {"product:p model:M"}, {"product:p model:M", "product:p model:M"}},
      {"no phone listed",
       {},
       {"usb:1-1 product:sim model:SIM_PHONE device:sim transport_id:1",
        "usb:1-2 product:sim model:SIM_PHONE device:sim transport_id:2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vtq::sim::Scenario s;
    // The old phone is offline on purpose: the new ones take over its attributes but not its
    // state, and must come out as "device".
    for (const auto& attributes : c.first) s.devices.push_back({"OLD", "offline", attributes});
    vtq::sim::use_serials(s, {"A", "B"});
    ASSERT_EQ(s.devices.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(s.devices[i].serial, i == 0 ? "A" : "B");
      EXPECT_EQ(s.devices[i].state, "device");
      EXPECT_EQ(s.devices[i].attributes, c.expected[i]);
    }
  }
  vtq::sim::Scenario unchanged;
  unchanged.devices.push_back({"OLD", "offline", "x"});
  // Only blanks and a comma give no serials at all, and an empty list leaves the scenario's phones
  // as they are.
  vtq::sim::use_serials(unchanged, vtq::sim::split_serials(" , "));
  EXPECT_EQ(unchanged.devices.front().serial, "OLD");
}

TEST_F(SimPhonesTest, EachSerialIsAPhoneOfItsOwn) {
  // The bundled scenario's two reachable phones, and the environment's three.
  for (const std::string serials : {"", "PH1,PH2,PH3"}) {
    SCOPED_TRACE(serials);
    // Phone state survives between commands on disk, so the second round would otherwise start
    // with what the first one left.
    fs::remove_all(tmp_.path() / "state");
    const SimBinary sim = binary(serials);
    const std::string a = serials.empty() ? "SIM001" : "PH1";
    const std::string b = serials.empty() ? "emulator-5554" : "PH3";
    sim.run(launch(a));
    sim.run(tap_search_bar(a));
    // Text broadcasts are typed only while this keyboard is selected. Phone b skips this step, and
    // that is why its own broadcast below has no effect.
    sim.run({"adb", "-s", a, "shell", "ime", "set", KEYBOARD});
    sim.run({"adb", "-s", a, "shell", "am", "broadcast", "-a", "ADB_INPUT_TEXT", "--es", "msg",
             "only-a"});
    EXPECT_EQ(sim.run({"adb", "-s", a, "shell", "uiautomator", "dump", UI}).exit_code, 0);
    EXPECT_THAT(resumed(sim.run(activity(a)).out), HasSubstr("SearchActivity"));
    EXPECT_THAT(resumed(sim.run(activity(b)).out), HasSubstr("Launcher"));

    // b has neither a's file nor its keyboard; once there, its field is empty.
    EXPECT_EQ(sim.run({"adb", "-s", b, "shell", "ls", UI}).exit_code, 1);
    // Both pulls further down reuse this local file, so each is checked before the next one
    // overwrites it.
    const fs::path local = tmp_.path() / "b.xml";
    EXPECT_EQ(sim.run({"adb", "-s", b, "pull", UI, local.string()}).exit_code, 1);
    sim.run(launch(b));
    sim.run(tap_search_bar(b));
    sim.run({"adb", "-s", b, "shell", "am", "broadcast", "-a", "ADB_INPUT_TEXT", "--es", "msg",
             "ignored: b still has the stock keyboard"});
    sim.run({"adb", "-s", b, "shell", "uiautomator", "dump", UI});
    EXPECT_EQ(sim.run({"adb", "-s", b, "pull", UI, local.string()}).exit_code, 0);
    // Equality with the untouched bundled dump shows two things at once: a's text did not leak
    // into b, and b's broadcast typed nothing.
    EXPECT_EQ(slurp(local), slurp(DATA + "/search.xml"));
    EXPECT_EQ(sim.run({"adb", "-s", a, "pull", UI, local.string()}).exit_code, 0);
    // Pulled after all of b's commands, so a's dump on the phone must have survived b writing to
    // the same path.
    EXPECT_THAT(slurp(local), HasSubstr("text=\"only-a\""));

    for (const auto& entry : sim.shell_log())
      EXPECT_TRUE(entry["serial"] == a || entry["serial"] == b);
    // The last command was a's pull, but a pull is no shell command and leaves no entry here. The
    // newest entry is b's dump.
    EXPECT_EQ(sim.shell_log().back()["serial"], b);
  }
}

TEST_F(SimPhonesTest, FaultsAndLossesArePerPhone) {
  // With skip 1 the first matching tap on a phone passes and the second makes that phone vanish.
  // The count is kept per phone, so PH1's taps do not bring PH2 any closer to its fault.
  const SimBinary sim =
      binary("PH1,PH2", {{"faults", {{{"match", "input tap"}, {"effect", "gone"}, {"skip", 1}}}}});
  // With two phones attached a command without -s is ambiguous, so it is refused and reaches
  // neither of them.
  EXPECT_EQ(sim.run({"adb", "shell", "wm", "size"}).err, "error: more than one device/emulator\n");
  EXPECT_EQ(sim.run(tap_search_bar("PH1")).exit_code, 0);
  EXPECT_EQ(sim.run(tap_search_bar("PH1")).err, "error: device 'PH1' not found\n");
  EXPECT_EQ(sim.run(tap_search_bar("PH2")).exit_code, 0);  // PH2's own first tap
  EXPECT_EQ(sim.run({"adb", "devices"}).out, "List of devices attached\nPH2\tdevice\n\n");
  // Without -s the one phone left is used.
  const vtq::ProcessResult r = sim.run({"adb", "shell", "wm", "size"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Physical size: 1080x2400\n");
  // This is PH2's second tap. It counts toward the fault although PH2 was chosen by default rather
  // than named.
  EXPECT_EQ(sim.run({"adb", "shell", "input", "tap", "1", "1"}).err,
            "error: device 'PH2' not found\n");
  EXPECT_EQ(sim.run({"adb", "shell", "wm", "size"}).err, "error: no devices/emulators found\n");
}

TEST_F(SimPhonesTest, APhoneInUseDoesNotHoldUpTheOthers) {
  const SimBinary sim = binary("PH1,PH2");
  EXPECT_EQ(sim.run({"adb", "devices"}).exit_code, 0);  // creates both phones' directories
  const fs::path lock_file = sim.state() / "phones" / "PH1" / "lock";
  ASSERT_TRUE(fs::exists(lock_file));
  // O_CLOEXEC is essential: a flock lasts until every copy of its descriptor is closed. A child
  // that inherited this one would keep PH1 locked after the close below, and PH1's command could
  // wait on its own copy for good.
  const int fd = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);  // as a command on PH1 would while it runs
  const pid_t waiting = sim.start({"adb", "-s", "PH1", "shell", "wm", "size"});
  // Run to its end while PH1 is locked, this proves PH2 needs no lock held by PH1. It also gives
  // PH1's command, started earlier, time to reach its lock.
  EXPECT_EQ(sim.run({"adb", "-s", "PH2", "shell", "wm", "size"}).exit_code, 0);
  int status = 0;
  // With WNOHANG a return of 0 means the child exists but has not ended, so it is still waiting
  // for the lock.
  EXPECT_EQ(waitpid(waiting, &status, WNOHANG), 0) << "PH1's command ran past PH1's lock";
  ::close(fd);
  // Closing the only descriptor released the lock, so the waiting command can now finish with its
  // normal answer.
  ASSERT_EQ(waitpid(waiting, &status, 0), waiting);
  EXPECT_EQ(sim.finish(waiting, WEXITSTATUS(status)).out, "Physical size: 1080x2400\n");
}

TEST_F(SimPhonesTest, ConcurrentInvocationsOnSeveralPhonesKeepEachPhoneWhole) {
  const SimBinary sim = binary(
      "PH1,PH2,PH3", {{"faults", {{{"match", "input swipe"}, {"effect", "fail"}, {"times", 3}}}}});
  const std::vector<std::string> serials = {"PH1", "PH2", "PH3"};
  std::vector<std::pair<std::string, pid_t>> started;
  // All 24 processes are started before any is waited for, so commands overlap both on one phone
  // and across phones.
  for (int i = 0; i < 8; ++i) {
    for (const auto& serial : serials)
      started.emplace_back(serial, sim.start({"adb", "-s", serial, "shell", "input", "swipe", "1",
                                              "2", "3", "4", "300"}));
  }
  std::map<std::string, int> failed;
  for (const auto& [serial, pid] : started) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The comparison adds 0 or 1, and the first use of a serial starts its count at 0.
    failed[serial] += WEXITSTATUS(status) != 0;
  }
  // Which three of a phone's eight swipes fail is left to chance, but the number is not. An
  // unlocked update of the fault counter could lose a count and let a fourth one fail.
  EXPECT_THAT(failed, ElementsAre(std::pair<const std::string, int>("PH1", 3),
                                  std::pair<const std::string, int>("PH2", 3),
                                  std::pair<const std::string, int>("PH3", 3)));
  // Whole lines only, one per invocation, in both logs.
  std::map<std::string, int> logged;
  for (const auto& line : sim.command_log()) ++logged[line];
  // A torn or merged line would be a key of its own, so exactly three different lines means every
  // line was written whole.
  ASSERT_EQ(logged.size(), 3u);
  for (const auto& serial : serials)
    EXPECT_EQ(logged["-s " + serial + " shell input swipe 1 2 3 4 300"], 8);
  std::map<std::string, int> shell_runs;
  for (const auto& entry : sim.shell_log()) ++shell_runs[entry.at("serial").get<std::string>()];
  EXPECT_THAT(shell_runs, ElementsAre(std::pair<const std::string, int>("PH1", 8),
                                      std::pair<const std::string, int>("PH2", 8),
                                      std::pair<const std::string, int>("PH3", 8)));
}

// The in-process front end answers exactly what the binary answers, step by step.
TEST_F(SimPhonesTest, InProcessRunnerAnswersLikeTheBinary) {
  // One fault hits only the first dump, the other a single later pull. Every step goes through
  // both front ends, so their fault counters advance together and a difference in counting shows
  // up as a different answer.
  const json faults = {{"faults",
                        {{{"match", "uiautomator dump"}, {"effect", "idle_state"}, {"times", 1}},
                         {{"match", "pull"}, {"effect", "fail"}, {"skip", 2}, {"times", 1}}}}};
  const SimBinary sim = binary("", faults);
  // This loads the file that binary() wrote just above, so the two lines must stay in this order.
  InProcessAdb adb(vtq::sim::load_scenario(tmp_.path() / "scenario.json"));
  const std::string local = (tmp_.path() / "pulled.xml").string();
  // The order matters, as later steps build on the phone state of earlier ones. Besides normal
  // commands the list has an unknown serial, an unknown option, an unclosed quote and a line where
  // a quoted & is data while the unquoted one separates two commands.
  const std::vector<std::vector<std::string>> steps = {
      {"adb", "devices", "-l"},
      {"adb", "version"},
      {"adb", "-s", "SIM001", "shell", "wm", "size"},
      {"adb", "shell", "wm", "size"},
      {"adb", "-s", "NOPE", "shell", "wm", "size"},
      {"adb", "-s", "OLDPHONE", "shell", "wm", "size"},
      {"adb", "-x", "devices"},
      launch("SIM001"),
      {"adb", "-s", "SIM001", "shell", "uiautomator", "dump", UI},
      {"adb", "-s", "SIM001", "pull", UI, local},
      {"adb", "-s", "SIM001", "shell", "uiautomator", "dump", UI},
      {"adb", "-s", "SIM001", "pull", UI, local},
      {"adb", "-s", "SIM001", "pull", UI, (tmp_.path() / "pulls").string()},
      {"adb", "-s", "SIM001", "pull", UI, local},
      {"adb", "-s", "SIM001", "pull", UI, (tmp_.path() / "missing" / "x.xml").string()},
      {"adb", "-s", "SIM001", "shell", "am", "start", "-d", "'https://x/?a=1&b=2'&reboot"},
      {"adb", "-s", "SIM001", "shell", "ls", "'unterminated"},
      {"adb", "-s", "SIM001", "shell", "reboot"},
      activity("SIM001"),
  };
  // A pull to an existing directory stores the file there under its remote name. The "missing"
  // directory is never created, so the pull into it has nowhere to write.
  fs::create_directories(tmp_.path() / "pulls");
  for (const auto& step : steps) {
    std::string line;
    for (size_t i = 1; i < step.size(); ++i) line += step[i] + " ";
    SCOPED_TRACE(line);
    // Both places a pull may write to are cleared before each front end runs; a leftover file
    // would make a failed pull look like a successful one.
    fs::remove(local);
    fs::remove(tmp_.path() / "pulls" / "__vtq_ui.xml");
    const vtq::ProcessResult expected = sim.run(step);
    // A step writes to at most one of the two places and the other reads as empty, so the joined
    // text is the pulled file wherever it went.
    const std::string expected_file = slurp(local) + slurp(tmp_.path() / "pulls" / "__vtq_ui.xml");
    fs::remove(local);
    fs::remove(tmp_.path() / "pulls" / "__vtq_ui.xml");
    const vtq::ProcessResult got = adb.run(step, LIMIT);
    EXPECT_EQ(got.exit_code, expected.exit_code);
    EXPECT_EQ(got.out, expected.out);
    EXPECT_EQ(got.err, expected.err);
    EXPECT_FALSE(got.timed_out);
    EXPECT_EQ(slurp(local) + slurp(tmp_.path() / "pulls" / "__vtq_ui.xml"), expected_file);
  }
  // Equal lists mean both front ends logged the same commands in the same order, including the
  // ones that failed.
  EXPECT_EQ(adb.commands(), sim.command_log());
  EXPECT_EQ(adb.commands("SIM001").size(), 13u);  // every -s SIM001 step reached the phone
  // OLDPHONE is a phone of the scenario, so the command is logged under it even if refused. NOPE
  // belongs to no phone, so nothing is logged under that serial.
  EXPECT_THAT(adb.commands("OLDPHONE"), ElementsAre("-s OLDPHONE shell wm size"));
  EXPECT_THAT(adb.commands("NOPE"), ElementsAre());
}

class InProcessAdbTest : public ::testing::Test {
 protected:
  // The three serials replace the scenario's own phones. Each test builds a new object, so no
  // screen, file or fault count carries over.
  InProcessAdb adb_{vtq::sim::load_scenario(DATA), {"PH1", "PH2", "PH3"}};
  vtq::testing::TempDir tmp_;
};

TEST_F(InProcessAdbTest, ATapMovesOnlyItsOwnPhone) {
  EXPECT_EQ(adb_.run(launch("PH1"), LIMIT).exit_code, 0);
  EXPECT_EQ(adb_.run(launch("PH2"), LIMIT).exit_code, 0);
  EXPECT_EQ(adb_.run(tap_search_bar("PH2"), LIMIT).exit_code, 0);
  EXPECT_THAT(resumed(adb_.run(activity("PH1"), LIMIT).out), HasSubstr("HomeActivity"));
  EXPECT_THAT(resumed(adb_.run(activity("PH2"), LIMIT).out), HasSubstr("SearchActivity"));
  EXPECT_THAT(resumed(adb_.run(activity("PH3"), LIMIT).out), HasSubstr("Launcher"));
  EXPECT_THAT(adb_.commands("PH2"), ElementsAre("-s PH2 shell monkey -p com.shizhuang.duapp -c "
                                                "android.intent.category.LAUNCHER 1",
                                                "-s PH2 shell input tap 378 189",
                                                "-s PH2 shell dumpsys activity activities"));
  // Two commands on PH1, three on PH2 and one on PH3 make six. The listing below comes after this
  // count and is not part of it.
  EXPECT_EQ(adb_.commands().size(), 6u);
  EXPECT_EQ(adb_.run({"adb", "devices"}, LIMIT).out,
            "List of devices attached\nPH1\tdevice\nPH2\tdevice\nPH3\tdevice\n\n");
}

TEST_F(InProcessAdbTest, PhonesRunSideBySideFromSeveralThreads) {
  constexpr int ROUNDS = 15;
  const std::vector<std::string> serials = {"PH1", "PH2", "PH3"};
  std::vector<std::thread> threads;
  // One slot per phone thread and a last one for the listing thread. No two threads write to the
  // same string and the vector never grows, so no lock is needed; the main thread reads the slots
  // after joining.
  std::vector<std::string> problems(serials.size() + 1);
  for (size_t t = 0; t < serials.size(); ++t) {
    threads.emplace_back([&, t] {
      const std::string& s = serials[t];
      const fs::path local = tmp_.path() / (s + ".xml");
      adb_.run({"adb", "-s", s, "shell", "ime", "set", KEYBOARD}, LIMIT);
      for (int round = 0; round < ROUNDS; ++round) {
        adb_.run(launch(s), LIMIT);
        adb_.run(tap_search_bar(s), LIMIT);
        // The round number makes each text unique, and the search below includes both quotes. Text
        // left over from an earlier round, alone or joined to the new one, would not match.
        const std::string typed = s + "-" + std::to_string(round);
        adb_.run({"adb", "-s", s, "shell", "am", "broadcast", "-a", "ADB_INPUT_TEXT", "--es", "msg",
                  typed},
                 LIMIT);
        adb_.run({"adb", "-s", s, "shell", "uiautomator", "dump", UI}, LIMIT);
        const vtq::ProcessResult pulled = adb_.run({"adb", "-s", s, "pull", UI, local}, LIMIT);
        if (pulled.exit_code != 0 ||
            slurp(local).find("text=\"" + typed + "\"") == std::string::npos)
          problems[t] += "round " + std::to_string(round) + ": " + pulled.out + slurp(local) + "\n";
      }
    });
  }
  // Meanwhile another thread keeps listing the phones.
  threads.emplace_back([&] {
    for (int i = 0; i < ROUNDS; ++i) {
      // Typing, dumping and pulling must never make a phone drop out of the listing, not even for
      // a moment.
      const std::string out = adb_.run({"adb", "devices"}, LIMIT).out;
      if (out != "List of devices attached\nPH1\tdevice\nPH2\tdevice\nPH3\tdevice\n\n")
        problems.back() += out;
    }
  });
  for (auto& thread : threads) thread.join();
  for (const auto& problem : problems) EXPECT_EQ(problem, "");
  // Each phone gets one keyboard command and five commands per round, 1 + 5 * 15 = 76. The total
  // is 3 * 76 plus the 15 listings, 243; a lost log entry would make it smaller.
  for (const auto& s : serials) EXPECT_EQ(adb_.commands(s).size(), 1u + 5u * ROUNDS);
  EXPECT_EQ(adb_.commands().size(), serials.size() * (1 + 5 * ROUNDS) + ROUNDS);
}

TEST_F(InProcessAdbTest, ThreadsOnOnePhoneShareItsFaultCounts) {
  vtq::sim::Scenario scenario = vtq::sim::load_scenario(DATA);
  vtq::sim::Fault fault;
  // A fault built in code gives its match as separate words, where the JSON form in the tests
  // above is one string.
  fault.match = {"input", "swipe"};
  fault.effect = "fail";
  fault.times = 5;
  scenario.faults.push_back(fault);
  InProcessAdb adb(scenario, {"PH1", "PH2"});
  std::atomic<int> failed_ph1{0};
  std::atomic<int> failed_ph2{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Threads 0 and 2 share PH1 and threads 1 and 3 share PH2, so each phone gets 20 swipes from
      // two threads. Exactly 5 must fail on each, however the threads interleave.
      const std::string serial = t % 2 == 0 ? "PH1" : "PH2";
      for (int i = 0; i < 10; ++i) {
        const auto r =
            adb.run({"adb", "-s", serial, "shell", "input", "swipe", "1", "2", "3", "4"}, LIMIT);
        if (r.exit_code != 0) ++(serial == "PH1" ? failed_ph1 : failed_ph2);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failed_ph1, 5);
  EXPECT_EQ(failed_ph2, 5);
}

TEST(InProcessAdbHangTest, AHangTimesOutAtOnce) {
  vtq::sim::Scenario scenario = vtq::sim::load_scenario(DATA);
  vtq::sim::Fault fault;
  fault.match = {"uiautomator", "dump"};
  fault.effect = "hang";
  // The two hangs are used up by the timed-out run and by the run without a deadline, so the third
  // dump is the first to be served.
  fault.times = 2;
  scenario.faults.push_back(fault);
  InProcessAdb adb(scenario, {"PH1"});
  const std::vector<std::string> dump = {"adb", "-s", "PH1", "shell", "uiautomator", "dump", UI};

  const auto start = std::chrono::steady_clock::now();
  // The deadline is an hour but the call has to return within seconds: a simulated hang reports a
  // timeout without waiting for it.
  const vtq::ProcessResult r = adb.run(dump, std::chrono::hours(1));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.out, "");
  EXPECT_THROW(adb.run(dump, std::nullopt), std::logic_error);  // would never return
  // The phone is not stuck: the next dump is served.
  EXPECT_EQ(adb.run(dump, LIMIT).out, "UI hierchary dumped to: " + UI + "\n");
  // Hung commands did reach the phone, so both are logged along with the served one.
  EXPECT_EQ(adb.commands("PH1").size(), 3u);
}

// At pace 1000 a slow phone's first dump (9 s of the phone's time) lasts 9 ms: the simulator
// waits at least that, and far less than the phone's whole time, which a simulator that did
// not divide by the pace would wait.
TEST_F(SimPhonesTest, PaceRunsThePhonesTimeFaster) {
  const json phones = {{"*", {{"profile", "slow_phone"}}}};
  const SimBinary sim = binary("PH1", {{"pace", 1000}, {"phones", phones}});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sim.run({"adb", "-s", "PH1", "shell", "uiautomator", "dump", UI}).exit_code, 0);
  const auto dump = std::chrono::steady_clock::now() - start;
  EXPECT_GE(dump, std::chrono::milliseconds(9));
  EXPECT_LT(dump, std::chrono::seconds(9)) << "the profile time was not divided by pace";

  // A pace below 1 would slow the phone down and 0 would divide by zero. Both are refused when the
  // scenario is loaded, so even a plain listing fails.
  for (const double pace : {0.5, 0.0}) {
    const vtq::ProcessResult slower = binary("PH1", {{"pace", pace}}).run({"adb", "devices"});
    EXPECT_EQ(slower.exit_code, 1);
    EXPECT_THAT(slower.err, HasSubstr("pace must be a number of at least 1"));
  }
}

// One phone of `vtq-phone-sim device` as the adb server sees it: a connection that has done
// the CNXN handshake and reads messages with a deadline.
class DeviceLink {
 public:
  explicit DeviceLink(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
    // The peer that connects speaks first: its CNXN carries the protocol version and the largest
    // payload it accepts. The phone's own CNXN must arrive before any stream is opened.
    send(
        {vtq::sim::wire::A_CNXN, vtq::sim::wire::A_VERSION, vtq::sim::wire::MAX_PAYLOAD, "host::"});
    const auto banner = next(std::chrono::seconds(5));
    if (!banner || banner->command != vtq::sim::wire::A_CNXN)
      throw std::runtime_error("the phone did not answer CNXN");
  }
  ~DeviceLink() { ::close(fd_); }
  DeviceLink(const DeviceLink&) = delete;
  DeviceLink& operator=(const DeviceLink&) = delete;

  void send(const vtq::sim::wire::Message& message) {
    const std::string bytes = vtq::sim::wire::encode_message(message);
    // With MSG_NOSIGNAL a phone that has closed the connection makes this check fail; without it
    // SIGPIPE could end the whole test process.
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // The next message, or nothing once `limit` has passed without one.
  std::optional<vtq::sim::wire::Message> next(std::chrono::milliseconds limit) {
    // The end time is fixed once, so a message trickling in piece by piece cannot stretch the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // The reader is asked before the socket because one recv can bring several messages. Polling
      // first would wait for new bytes while a complete message is already buffered.
      if (auto message = reader_.next()) return message;
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      // A timeout or an interrupted poll goes round again, and the check of the remaining time
      // above decides whether to stop.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      // A closed or failed connection gives the same empty answer as a timeout, so callers see
      // only that no message came.
      if (n <= 0) return std::nullopt;
      reader_.feed(std::string_view(buffer, static_cast<size_t>(n)));
    }
  }
  // Opens a shell v2 stream running `line`.
  void open_shell(const std::string& line) {
    // The stream id is fixed at 1, so a link carries one shell at a time. The service text ends in
    // a NUL that must be sent, hence the explicit one-character string.
    send({vtq::sim::wire::A_OPEN, 1, 0, "shell,v2,raw:" + line + std::string(1, '\0')});
  }
  // When the first output of an open stream came; nothing if none came within `limit`.
  std::optional<std::chrono::steady_clock::time_point> answered(std::chrono::milliseconds limit) {
    // Replies that carry no output, such as the OKAY accepting the stream, are passed over. The
    // time returned is when the output was read here, so the order in which links are read
    // matters.
    for (auto m = next(limit); m; m = next(limit))
      if (m->command == vtq::sim::wire::A_WRTE) return std::chrono::steady_clock::now();
    return std::nullopt;
  }

 private:
  int fd_;
  vtq::sim::wire::MessageReader reader_;
};

// Two phones of one device process at pace 4: a slow phone's first dump (9 s of the phone's
// time) answers after 2.25 s, and the other phone's quick query is answered meanwhile.
TEST_F(SimPhonesTest, DeviceFrontEndTakesEachCommandsTimeWithoutHoldingUpOtherPhones) {
  const json phones = {{"*", {{"profile", "slow_phone"}}}};
  const SimBinary sim = binary("PH1,PH2", {{"pace", 4}, {"phones", phones}});
  const fs::path port_file = sim.state().parent_path() / "ports";
  // Stopped by process id however the test ends.
  const struct Device {
    pid_t pid;
    ~Device() {
      // The check is vital when starting failed: kill with pid -1 would signal every process this
      // user may signal.
      if (pid <= 0) return;
      ::kill(pid, SIGTERM);
      // Waiting reaps the child and makes sure it has stopped before the fixture removes the
      // directory it writes to.
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  } device{sim.start({"adb", "device", "--port-file", port_file.string()})};
  ASSERT_GT(device.pid, 0);
  // Gives the front end up to 500 * 10 ms, 5 s, to write its ports; if it never does, the count
  // below fails the test.
  for (int i = 0; i < 500 && !fs::exists(port_file); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::vector<uint16_t> ports;
  std::ifstream in(port_file);
  for (int port; in >> port;) ports.push_back(static_cast<uint16_t>(port));
  ASSERT_EQ(ports.size(), 2u) << "the device front end did not listen for both phones";

  // Both links finish their handshakes before the clock is read, so only the commands are timed.
  DeviceLink slow(ports[0]), quick(ports[1]);
  const auto start = std::chrono::steady_clock::now();
  // The dump's OPEN goes first, so a front end that slept it through would answer it first.
  slow.open_shell("uiautomator dump " + UI);
  quick.open_shell("wm size");
  // The quick phone is read first. answered() stamps the moment of reading, so waiting for the
  // dump first would make the quick answer look as late as the dump.
  const auto quick_answer = quick.answered(std::chrono::seconds(30));
  const auto dump_answer = slow.answered(std::chrono::seconds(30));
  ASSERT_TRUE(quick_answer && dump_answer);
  EXPECT_LT(*quick_answer - start, std::chrono::milliseconds(2250))
      << "the other phone waited for the dump";
  EXPECT_GE(*dump_answer - start, std::chrono::milliseconds(2250));
  EXPECT_LT(*dump_answer - start, std::chrono::seconds(9))
      << "the dump's time was not divided by pace";
}

// adb hands a phone the shell line as one string (the device front end gets it so), and the
// phone times it by the command it runs, however it arrived.
TEST(InProcessAdbTimingTest, AShellLineInOneWordTakesItsCommandsTime) {
  vtq::sim::Scenario scenario = vtq::sim::load_scenario(DATA);
  scenario.phones["*"].timing = vtq::sim::timing_profile("real_phone");
  // The second field is the seconds a command takes on this profile. The first two cases are the
  // same dump, once as separate words and once as a single string, and must cost the same.
  const std::vector<std::pair<std::vector<std::string>, double>> cases = {
      {{"uiautomator", "dump", UI}, 2.2},
      {{"uiautomator dump " + UI}, 2.2},
      {{"input tap 10 10"}, 0.4},
      {{"am start -d https://x"}, 1.0},
      {{"wm size"}, 0.08},
  };
  for (const auto& [line, seconds] : cases) {
    SCOPED_TRACE(line.back());
    vtq::testing::FakeClock clock;
    // The empty list keeps the scenario's own phones, and false leaves its general latency out, so
    // the only sleep the fake clock records is the command's own time.
    InProcessAdb adb(scenario, {}, false, &clock);
    std::vector<std::string> argv = {"adb", "-s", "SIM001", "shell"};
    argv.insert(argv.end(), line.begin(), line.end());
    adb.run(argv, LIMIT);
    EXPECT_THAT(clock.sleeps, ElementsAre(::testing::DoubleNear(seconds, 1e-9)));
  }
}

// A screen goes dark after its time without input, counted between commands only: the time
// a command itself runs on the phone (a slow dump) is no idle time.
TEST(InProcessAdbPowerTest, TheScreenGoesDarkAfterItsIdleTimeBetweenCommands) {
  vtq::sim::Scenario scenario = vtq::sim::load_scenario(DATA);
  scenario.phones["*"].timing = vtq::sim::timing_profile("real_phone");
  scenario.phones["*"].screen_off_after_ms = 3000;
  vtq::testing::FakeClock clock;
  InProcessAdb adb(scenario, {}, false, &clock);
  const auto awake = [&] {
    const std::string out =
        adb.run({"adb", "-s", "SIM001", "shell", "dumpsys", "power"}, LIMIT).out;
    return out.find("mWakefulness=Awake") != std::string::npos;
  };
  // The tap is input, so the idle time starts again here.
  adb.run({"adb", "-s", "SIM001", "shell", "input", "tap", "10", "10"}, LIMIT);
  for (int i = 0; i < 3; ++i)  // 6.6 s of dumps, each 2.2 s of the phone's own time
    adb.run({"adb", "-s", "SIM001", "shell", "uiautomator", "dump", UI}, LIMIT);
  EXPECT_TRUE(awake());
  // The dumps took 6.6 s, more than twice the limit, and did not count. From here 2.9 s of real
  // idleness still leaves the screen on.
  clock.advance(std::chrono::milliseconds(2900));
  EXPECT_TRUE(awake());
  // This completes the 3000 ms, and reaching the limit exactly is enough. It also shows that
  // asking for the power state is not input: the query before it would otherwise have restarted
  // the count.
  clock.advance(std::chrono::milliseconds(100));
  EXPECT_FALSE(awake());
}

TEST(InProcessAdbLatencyTest, SleepsTheScenariosLatencyOnlyWhenAsked) {
  vtq::sim::Scenario scenario = vtq::sim::load_scenario(DATA);
  scenario.latency_ms = 400;
  // The same scenario runs with the switch off and on, so the 400 ms can come only from the
  // switch; a scenario may name a latency that is then not slept.
  for (const bool apply : {false, true}) {
    SCOPED_TRACE(apply);
    vtq::testing::FakeClock clock;
    InProcessAdb adb(scenario, {}, apply, &clock);
    EXPECT_EQ(adb.run({"adb", "-s", "SIM001", "shell", "wm", "size"}, LIMIT).exit_code, 0);
    if (apply) {
      EXPECT_THAT(clock.sleeps, ElementsAre(::testing::DoubleNear(0.4, 1e-9)));
    } else {
      EXPECT_THAT(clock.sleeps, ::testing::IsEmpty());
    }
  }
}

}  // namespace

// A hub drops its phones together: the command that uses up its count is the first to fail,
// every phone on it fails as a gone phone does, the listings it misses leave out all of its
// phones at once (each listing counts once, however many phones it has), and then they are
// back as they were. Both front ends play it the same.
TEST_F(SimPhonesTest, AHubDropsItsPhonesTogetherAndComesBack) {
  // The two ways of joining a hub are both used: PH2 is in the hub's own list, PH1 names the hub
  // in its phone entry.
  const json hubs = {
      {"hubs", json::parse(R"({"hub_a": {"serials": ["PH2"], "drop_after_commands": 2,
                                         "back_after_listings": 2}})")},
      {"phones", {{"PH1", {{"hub", "hub_a"}}}}}};
  const SimBinary sim = binary("PH1,PH2,PH3", hubs);
  // Writes the same scenario file again with the same content. The two front ends keep separate
  // phone state, so the second round of the loop starts with a hub that has not dropped yet.
  InProcessAdb in_process(vtq::sim::load_scenario(scenario(hubs)), {"PH1", "PH2", "PH3"});
  const std::vector<std::function<vtq::ProcessResult(const std::vector<std::string>&)>> fronts = {
      [&](const auto& argv) { return sim.run(argv); },
      [&](const auto& argv) { return in_process.run(argv, LIMIT); }};
  for (const auto& run : fronts) {
    // The count belongs to the hub, not to a phone: one command on PH1 and one on PH2 use up the
    // two, and the third fails whichever of them it is for.
    EXPECT_EQ(run(launch("PH1")).exit_code, 0);
    EXPECT_EQ(run(tap_search_bar("PH2")).exit_code, 0);
    const vtq::ProcessResult dropped = run(activity("PH1"));
    EXPECT_EQ(dropped.exit_code, 1);
    EXPECT_EQ(dropped.err, "error: device 'PH1' not found\n");
    EXPECT_EQ(run(activity("PH2")).err, "error: device 'PH2' not found\n");
    EXPECT_EQ(run(activity("PH3")).exit_code, 0);  // on no hub
    // Without -s the one phone adb still sees is used.
    EXPECT_EQ(run({"adb", "shell", "wm", "size"}).out, "Physical size: 1080x2400\n");
    // This is the first missed listing and the one with -l is the second; with back_after_listings
    // at 2, the third shows every phone again.
    EXPECT_EQ(run({"adb", "devices"}).out, "List of devices attached\nPH3\tdevice\n\n");
    EXPECT_THAT(run({"adb", "devices", "-l"}).out, Not(HasSubstr("PH1")));
    EXPECT_EQ(run({"adb", "devices"}).out,
              "List of devices attached\nPH1\tdevice\nPH2\tdevice\nPH3\tdevice\n\n");
    // Back with the screen it had; a hub drops only once unless told otherwise.
    EXPECT_THAT(resumed(run(activity("PH1")).out), HasSubstr(APP));
    // More commands than the hub's count of two, so a second drop would show here.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(run(activity("PH2")).exit_code, 0);
  }
  // The phone never saw the command adb could not deliver.
  EXPECT_THAT(in_process.commands("PH1"),
              ElementsAre(HasSubstr("monkey"), "-s PH1 shell dumpsys activity activities"));
}

// A hub on time: it drops a while after its first use and is back a while later, listed or not.
TEST(InProcessAdbHubTest, AHubOnTimeDropsAndComesBack) {
  vtq::testing::TempDir dir;
  json s = json::parse(slurp(DATA + "/scenario.json"));
  for (auto& [name, screen] : s["screens"].items())
    screen["dump"] = DATA + "/" + screen["dump"].get<std::string>();
  // Here the hub is described inside the phone's entry instead of by name, and PH2 is on no hub.
  s["phones"] = {{"PH1", {{"hub", {{"drop_after_ms", 10000}, {"back_after_ms", 5000}}}}}};
  std::ofstream(dir.path() / "scenario.json") << s.dump();
  vtq::testing::FakeClock clock;
  InProcessAdb adb(vtq::sim::load_scenario(dir.path() / "scenario.json"), {"PH1", "PH2"}, false,
                   &clock);
  // The first use starts the hub's time. The commands themselves do not move the fake clock, so
  // the advances below are the whole elapsed time.
  EXPECT_EQ(adb.run(activity("PH1"), LIMIT).exit_code, 0);
  clock.advance(std::chrono::milliseconds(9999));
  EXPECT_EQ(adb.run(activity("PH1"), LIMIT).exit_code, 0);
  // 9999 ms was still in time; this last millisecond reaches 10000 and the hub drops.
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(adb.run(activity("PH1"), LIMIT).err, "error: device 'PH1' not found\n");
  EXPECT_EQ(adb.run({"adb", "devices"}, LIMIT).out, "List of devices attached\nPH2\tdevice\n\n");
  // The 5000 ms run from the drop and bring the phone back by themselves, however few listings
  // there were.
  clock.advance(std::chrono::milliseconds(5000));
  EXPECT_EQ(adb.run(activity("PH1"), LIMIT).exit_code, 0);
}

// Another version of the app: every id of the app renamed in every screen, the typed text still
// in its field, and `dumpsys package` reporting that version; other apps' ids stay.
TEST(InProcessAdbAppVersionTest, RenamesTheAppsIdsAndReportsItsVersion) {
  vtq::testing::TempDir dir;
  json s = json::parse(slurp(DATA + "/scenario.json"));
  for (auto& [name, screen] : s["screens"].items())
    screen["dump"] = DATA + "/" + screen["dump"].get<std::string>();
  // A rename is applied first and the suffix after it, so etSearch becomes searchInput and then
  // searchInput_v6.
  s["phones"] = {{"PH1", {{"app_version", json::parse(R"({"version": "6.2.0", "id_suffix": "_v6",
                                                  "id_renames": {"etSearch": "searchInput"}})")}}}};
  std::ofstream(dir.path() / "scenario.json") << s.dump();
  InProcessAdb adb(vtq::sim::load_scenario(dir.path() / "scenario.json"), {"PH1", "PH2"});
  const auto dump = [&](const std::string& serial) {
    // The dump only writes the file on the phone; the pull brings it here, under a name per serial
    // so that the two phones' screens stay apart.
    adb.run({"adb", "-s", serial, "shell", "uiautomator", "dump", UI}, LIMIT);
    const fs::path local = dir.path() / (serial + ".xml");
    adb.run({"adb", "-s", serial, "pull", UI, local.string()}, LIMIT);
    return slurp(local);
  };
  // Both phones go through the same steps, so any difference in their dumps comes from PH1's app
  // version alone.
  for (const std::string serial : {"PH1", "PH2"}) {
    adb.run(launch(serial), LIMIT);
    adb.run(tap_search_bar(serial), LIMIT);
    adb.run({"adb", "-s", serial, "shell", "ime", "set", KEYBOARD}, LIMIT);
    // The text travels as base64, so a character outside ASCII passes through the shell line as
    // plain letters and digits.
    adb.run({"adb", "-s", serial, "shell", "am", "broadcast", "-a", "ADB_INPUT_B64", "--es", "msg",
             "5pmo"},  // 晨
            LIMIT);
  }
  const std::string renamed = dump("PH1");
  // Typed text and new id are looked for in one piece, which shows that typing still finds the
  // field after its id was renamed.
  EXPECT_THAT(renamed, HasSubstr("text=\"晨\" resource-id=\"" + APP + ":id/searchInput_v6\""));
  EXPECT_THAT(renamed, Not(HasSubstr("resource-id=\"" + APP + ":id/etSearch\"")));
  // PH2 has no app version of its own and keeps the original id, as it keeps the scenario's
  // version below.
  EXPECT_THAT(dump("PH2"), HasSubstr("resource-id=\"" + APP + ":id/etSearch\""));
  EXPECT_THAT(adb.run({"adb", "-s", "PH1", "shell", "dumpsys", "package", APP}, LIMIT).out,
              HasSubstr("versionName=6.2.0\n"));
  EXPECT_THAT(adb.run({"adb", "-s", "PH2", "shell", "dumpsys", "package", APP}, LIMIT).out,
              HasSubstr("versionName=5.38.0\n"));
}
