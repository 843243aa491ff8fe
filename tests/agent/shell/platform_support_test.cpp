/*
 * Checks how adb's device listing becomes DeviceRecords, how one phone is picked from them, and
 * how the adb program and the data directory are found. Two parsers read the same listing and
 * divide it: parse_device_lines takes the states the cloud hears of, and
 * parse_local_only_device_lines takes the other adb states. list_devices runs adb and joins both
 * results, the local ones last. The parsers and pick_device are tested on plain text and records,
 * list_devices on shell scripts written to a temporary directory, and the search functions on
 * directories the tests lay out themselves.
 */
#include "agent/shell/platform_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <map>

#include "agent/shell/logging.h"
#include "support/temp_dir.h"

namespace vtq {
namespace {

namespace fs = std::filesystem;

// Leaves local_only at its default; local_rec builds on this and sets it.
DeviceRecord rec(std::string serial, std::string status, std::optional<std::string> model,
                 bool emulator) {
  return DeviceRecord{std::move(serial), std::move(status), std::move(model), emulator};
}

DeviceRecord local_rec(std::string serial, std::string status,
                       std::optional<std::string> model = std::nullopt, bool emulator = false) {
  DeviceRecord r = rec(std::move(serial), std::move(status), std::move(model), emulator);
  r.local_only = true;
  return r;
}

TEST(ParseDeviceLines, RealWorldListing) {
  const std::string listing =
      "* daemon not running; starting now at tcp:5037\n"
      "* daemon started successfully\n"
      "adb server version (40) doesn't match this client (41); killing...\n"
      "List of devices attached\n"
      "n311r05e               device usb:0-1.5 product:alioth model:M2012K11AC device:alioth "
      "transport_id:58\n"
      "AAAAAAAA               device product:OnePlus7 model:GM1903 device:OnePlus7 "
      "transport_id:1\r\n"
      "bd9d00cc               device 3-1 product:manet model:23117RK66C device:manet\n"
      "127.0.0.1:34381        device transport_id:33\n"
      "863276c1        no permissions (missing udev rules? user is in the plugdev group); see "
      "[http://developer.android.com/tools/device.html]\n"
      "emulator-5554          device product:sdk_gphone64_x86_64 model:sdk_gphone64_x86_64 "
      "device:emu64xa transport_id:3\n"
      "R5CT1234\tunauthorized\n"
      "\n"
      "ZY22\toffline usb:1-2\n"
      "X1 recovery\n"
      "X2 sideload\n"
      "X3 authorizing\n"
      "X4 devices\n"
      "\n";
  // adb's "device" becomes "online", while offline and unauthorized keep their names. Fields may
  // be parted by blanks or a tab, a line may end in \r\n, and a bare "3-1" among the attributes is
  // passed over. Without a model: attribute the model is nullopt. "X4 devices" is in neither list,
  // because the state must match as a whole word.
  const std::vector<DeviceRecord> expected = {
      rec("n311r05e", "online", "M2012K11AC", false),
      rec("AAAAAAAA", "online", "GM1903", false),
      rec("bd9d00cc", "online", "23117RK66C", false),
      rec("127.0.0.1:34381", "online", std::nullopt, false),
      rec("emulator-5554", "online", "sdk_gphone64_x86_64", true),
      rec("R5CT1234", "unauthorized", std::nullopt, false),
      rec("ZY22", "offline", std::nullopt, false),
  };
  EXPECT_EQ(parse_device_lines(listing), expected);
  // The other states are phones shown on this machine only, after those the cloud hears of.
  const std::vector<DeviceRecord> local = {
      local_rec("863276c1", "no permissions"),
      local_rec("X1", "recovery"),
      local_rec("X2", "sideload"),
      local_rec("X3", "authorizing"),
  };
  EXPECT_EQ(parse_local_only_device_lines(listing), local);
}

// Lines in a state the node cannot use; the lines parse_device_lines takes give nothing here.
TEST(ParseLocalOnlyDeviceLines, EveryOtherAdbStateAndNothingElse) {
  struct Case {
    std::string line;
    std::vector<DeviceRecord> expected;
  };
  // The state "no permissions" spans two words, and the explanation after it is dropped from the
  // status. It must match in full: "no permission" and "recoveryx" give nothing, and neither does
  // "recovery" alone, where no serial comes before the state. Attributes are read as for usable
  // phones, so R1 gets its model, and emulator-5556 is marked as an emulator by its serial.
  const std::vector<Case> cases = {
      {"0123456789ABCDEF\tno permissions (user in plugdev group; are your udev rules wrong?); "
       "see [http://developer.android.com/tools/device.html]",
       {local_rec("0123456789ABCDEF", "no permissions")}},
      {"????????????\tno permissions", {local_rec("????????????", "no permissions")}},
      {"R1 recovery usb:1-1 product:x model:Pixel_7 device:y transport_id:4",
       {local_rec("R1", "recovery", "Pixel_7")}},
      {"R2 bootloader", {local_rec("R2", "bootloader")}},
      {"R3 sideload", {local_rec("R3", "sideload")}},
      {"R4 rescue", {local_rec("R4", "rescue")}},
      {"R5 host", {local_rec("R5", "host")}},
      {"127.0.0.1:5555 connecting", {local_rec("127.0.0.1:5555", "connecting")}},
      {"R6\tauthorizing transport_id:9", {local_rec("R6", "authorizing")}},
      {"R7 unknown", {local_rec("R7", "unknown")}},
      {"R8 detached", {local_rec("R8", "detached")}},
      {"emulator-5556 host", {local_rec("emulator-5556", "host", std::nullopt, true)}},
      {"P1 device model:M", {}},
      {"P2 offline", {}},
      {"P3\tunauthorized usb:1-1", {}},
      {"P4 recoveryx", {}},
      {"P5 no permission", {}},
      {"recovery", {}},
      {"* daemon not running; starting now at tcp:5037", {}},
      {"adb server version (40) doesn't match this client (41); killing...", {}},
      {"List of devices attached", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_local_only_device_lines(c.line), c.expected);
    // Never a phone for the cloud as well.
    if (!c.expected.empty()) {
      EXPECT_TRUE(parse_device_lines(c.line).empty());
    }
  }
}

TEST(ParseDeviceLines, EmulatorMarkersAttributesAndOddLines) {
  struct Case {
    std::string line;
    std::vector<DeviceRecord> expected;
  };
  // An emulator is known by its serial or by its model, whatever the case of the letters:
  // Pixel_SDK_GPHONE_x is one, and emulator-5556 is one even with the model Pixel_7. An attribute
  // splits at its first colon, so "model:x:y:z" gives "x:y:z", and "model:" gives an empty string,
  // not nullopt. "device:foo" still counts as the state, but "device_x" does not, since an
  // underscore continues the word. Unicode blanks separate fields like ASCII ones.
  const std::vector<Case> cases = {
      {"List of devices attached", {}},
      {"   \t ", {}},
      {"S1 device model:Pixel_SDK_GPHONE_x", {rec("S1", "online", "Pixel_SDK_GPHONE_x", true)}},
      {"S2 device model:My_Emulator", {rec("S2", "online", "My_Emulator", true)}},
      {"S3 offline model:Genymotion_Phone", {rec("S3", "offline", "Genymotion_Phone", true)}},
      {"emulator-5556 device model:Pixel_7", {rec("emulator-5556", "online", "Pixel_7", true)}},
      {"S4 device model:a model:b", {rec("S4", "online", "b", false)}},  // later key wins
      {"S5 device model:x:y:z", {rec("S5", "online", "x:y:z", false)}},
      {"S6 device model:", {rec("S6", "online", "", false)}},
      {"S7 device:foo model:M", {rec("S7", "online", "M", false)}},  // ":" ends the word
      {"S8 device_x model:M", {}},
      {"S9 unauthorizedly", {}},
      {"S10\u3000device\u00a0model:M\u2003usb:1", {rec("S10", "online", "M", false)}},
      {"  S11 device model:M  ", {rec("S11", "online", "M", false)}},
      {"device", {}},
      {"S12 devicé", {}},  // é is a letter: no word boundary
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_device_lines(c.line), c.expected);
  }
}

TEST(PickDevice, FirstOnlineRealPhone) {
  // No phone at all is an ordinary result, not an error.
  EXPECT_EQ(pick_device({}), std::nullopt);
  EXPECT_EQ(
      pick_device({rec("a", "offline", "M", false), rec("b", "unauthorized", std::nullopt, false),
                   rec("emulator-5554", "online", "x", true)}),
      std::nullopt);
  // Listing order decides among the usable phones: the online emulator and the offline phone are
  // skipped, then p1 comes before p2.
  EXPECT_EQ(pick_device({rec("e", "online", "sdk_gphone", true), rec("off", "offline", "M", false),
                         rec("p1", "online", "M1", false), rec("p2", "online", "M2", false)}),
            "p1");
}

// Gives each test a directory for a script that plays adb, and a logger writing to a temporary
// file that can be read back.
class FakeAdb : public ::testing::Test {
 protected:
  fs::path script(const std::string& name, const std::string& body) {
    fs::path p = dir_.path() / name;
    // The unnamed stream closes at the end of this statement. The script has to be closed before
    // it is run, since Linux refuses to execute a file that is open for writing.
    std::ofstream(p) << "#!/bin/sh\n" << body;
    ::chmod(p.c_str(), 0755);
    return p;
  }
  std::string read_log() {
    // The sink is both written and read through one FILE, and C requires a flush or a reposition
    // between the two. Rewinding makes each call return the whole log.
    std::fflush(sink_);
    std::rewind(sink_);
    std::string text;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, sink_)) text.append(buffer, n);
    return text;
  }
  // log_ still holds this pointer afterwards, so nothing may be logged once TearDown has run.
  void TearDown() override { std::fclose(sink_); }

  testing::TempDir dir_;
  // Must stay declared before log_: members are initialized in declaration order, and log_ is
  // given this pointer.
  std::FILE* sink_ = std::tmpfile();
  Logger log_{"vtq.agent", LogLevel::kInfo, sink_};
};

TEST_F(FakeAdb, ListsWhatAdbPrintsWhateverItsExitStatus) {
  // Called with other arguments than "devices -l", the script exits without printing a device, so
  // the expectation below also checks the command line. The final "exit 1" shows that a failing
  // status does not discard the listing.
  fs::path adb = script("adb",
                        "[ \"$1 $2\" = 'devices -l' ] || exit 9\n"
                        "echo 'List of devices attached'\n"
                        "echo 'L1       recovery'\n"
                        "echo 'P1 device model:M1'\n"
                        "echo 'noise on stderr' >&2\n"
                        "exit 1\n");
  // L1 is printed first but comes last, because local-only records follow the others. The stderr
  // line is neither parsed nor logged.
  EXPECT_EQ(
      list_devices(adb.string(), log_),
      (std::vector<DeviceRecord>{rec("P1", "online", "M1", false), local_rec("L1", "recovery")}));
  EXPECT_EQ(read_log(), "");
}

TEST_F(FakeAdb, AdbThatCannotStartGivesNoPhonesAndOneWarning) {
  const std::string missing = (dir_.path() / "no-such-adb").string();
  EXPECT_TRUE(list_devices(missing, log_).empty());
  const std::string text = read_log();
  EXPECT_NE(text.find(" WARNING [vtq.agent] adb 不可用："), std::string::npos) << text;
  // Each log entry ends in one newline, so counting them shows that the failure was reported once.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

TEST(AdbExecutable, EnvironmentThenPathThenUsualPlaces) {
  testing::TempDir tmp;
  const fs::path home = tmp.path() / "home";
  const fs::path bin = tmp.path() / "bin";
  const fs::path sdk_adb = home / "Android/Sdk/platform-tools/adb";
  fs::create_directories(sdk_adb.parent_path());
  fs::create_directories(bin);
  // This file and given-adb are empty and not made executable: for ADB_PATH and the usual places
  // it is enough that the file exists. The adb in bin, found through PATH, gets its execute bits.
  std::ofstream(sdk_adb) << "";
  std::ofstream(bin / "adb") << "#!/bin/sh\n";
  ::chmod((bin / "adb").c_str(), 0755);
  const fs::path given = tmp.path() / "given-adb";
  std::ofstream(given) << "";

  // The lookup holds its own copy of vars, since the map passed in is gone when env returns.
  auto env = [](std::map<std::string, std::string> vars) -> EnvLookup {
    return [vars](const std::string& n) -> std::optional<std::string> {
      auto it = vars.find(n);
      return it == vars.end() ? std::nullopt : std::optional(it->second);
    };
  };
  // This directory is not created, so a search along PATH finds nothing, not even an adb installed
  // on the machine running the test.
  const std::string empty_path = (tmp.path() / "nothing").string();
  if (host_os() != HostOs::kLinux) GTEST_SKIP() << "usual locations below are the Linux ones";
  // Both candidates exist here, so the result shows that ADB_PATH comes before PATH.
  EXPECT_EQ(adb_executable(env({{"ADB_PATH", given.string()}, {"PATH", bin.string()}}), home),
            given);
  // A missing ADB_PATH, or an empty one, is passed over.
  EXPECT_EQ(adb_executable(env({{"ADB_PATH", "/no/such/adb"}, {"PATH", bin.string()}}), home),
            bin / "adb");
  EXPECT_EQ(adb_executable(env({{"ADB_PATH", ""}, {"PATH", empty_path}}), home), sdk_adb);
  // The usual places in their order; none of them existing finds nothing.
  fs::remove(sdk_adb);
  // sdk_adb was just removed, so the search must go past it and stop at given, although bin/adb
  // further on exists too.
  const std::vector<fs::path> usual = {sdk_adb, given, bin / "adb"};
  EXPECT_EQ(adb_executable_among(env({{"PATH", empty_path}}), usual), given);
  EXPECT_EQ(adb_executable_among(env({{"PATH", empty_path}}), {sdk_adb}), std::nullopt);
}

TEST(DataDir, CreatedWithParentsAndReusable) {
  testing::TempDir tmp;
  if (host_os() != HostOs::kLinux) GTEST_SKIP() << "checks the XDG location";
  // Neither x nor y exists yet, so data_dir has to create the parents as well.
  const fs::path base = tmp.path() / "x" / "y";
  ::setenv("XDG_DATA_HOME", base.c_str(), 1);
  // data_dir takes no lookup and reads the process environment. The variable therefore has to be
  // set for real, and it is unset at the end so that later tests do not inherit it.
  const fs::path dir = data_dir();
  EXPECT_EQ(dir, base / "vornelle-tolvek-agent");
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(data_dir("other"), base / "other");  // an existing base is no error
  ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace vtq
