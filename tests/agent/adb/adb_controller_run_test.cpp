// How the controller builds, runs, echoes and checks one adb command, driven by tiny shell
// scripts that stand in for adb.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "agent/adb/adb_controller.h"
#include "agent/platform/process.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace vtq {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for one test and restores the old value afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value)
      ::setenv(name_, value->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  const char* name_;
  std::optional<std::string> old_;
};

fs::path write_script(const fs::path& dir, const std::string& name, const std::string& body) {
  const fs::path path = dir / name;
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

int open_descriptor_count() {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

bool process_gone_now(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  // Reparented to an init that has not reaped it yet: a zombie is gone for our purpose.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_field, comm, state;
  stat >> pid_field >> comm >> state;
  return state == "Z";
}

// A SIGKILL sent to a group is delivered asynchronously: on a loaded machine a member can still
// be listed as running for a moment after kill() returned. It must be gone within a few seconds
// (the sleep it runs would last a minute).
bool process_gone(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!process_gone_now(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(BuildCmd, ProgramAndSelector) {
  testing::FakeClock clock;
  // The program is the controller's own; the process environment plays no part.
  ScopedEnv adb_path("ADB_PATH", "/from/env/adb");
  {
    ADBController controller("ime", "SERIAL1", true, clock);
    EXPECT_EQ(
        controller.build_cmd({"shell", "input", "tap", "540", "162"}),
        (std::vector<std::string>{"adb", "-s", "SERIAL1", "shell", "input", "tap", "540", "162"}));
  }
  {
    ADBController controller("ime", "", true, clock, "");
    EXPECT_EQ(controller.build_cmd({"devices"}), (std::vector<std::string>{"adb", "devices"}));
  }
  {
    ADBController controller("ime", std::nullopt, true, clock, "/opt/sdk/adb");
    EXPECT_EQ(controller.build_cmd({"x"}), (std::vector<std::string>{"/opt/sdk/adb", "x"}));
  }
}

class RunTest : public ::testing::Test {
 protected:
  fs::path script(const std::string& body) {
    const fs::path path = write_script(dir_.path(), "fake-adb", body);
    adb_ = path;
    return path;
  }

  testing::TempDir dir_;
  testing::FakeClock clock_;
  fs::path adb_;  // the adb program the controllers run
};

TEST_F(RunTest, EchoesTrimsAndReturnsWhateverTheStatus) {
  const fs::path adb = script(
      "printf '  out line 1\\nout line 2 \\n\\n'\n"
      "printf '\\terr text\\n' >&2\n"
      "exit 3\n");
  ADBController controller("ime", "SERIAL1", true, clock_, adb_.string());
  ::testing::internal::CaptureStdout();
  const CommandResult result = controller.run({"shell", "input", "tap", "540", "162"}, false);
  const std::string printed = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(result.returncode, 3);
  EXPECT_EQ(result.stdout_text, "out line 1\nout line 2");
  EXPECT_EQ(result.stderr_text, "err text");
  EXPECT_EQ(printed, "[ADB] " + adb.string() +
                         " -s SERIAL1 shell input tap 540 162\n"
                         "[STDOUT] out line 1\nout line 2\n"
                         "[STDERR] err text\n");
}

TEST_F(RunTest, QuietWhenNotVerboseAndNoEmptyOutputLines) {
  script("exit 0\n");
  {
    ADBController controller("ime", "S", false, clock_, adb_.string());
    ::testing::internal::CaptureStdout();
    controller.run({"shell", "true"});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  }
  {
    ADBController controller("ime", "S", true, clock_, adb_.string());
    ::testing::internal::CaptureStdout();
    controller.run({"shell", "true"});
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.find("[STDOUT]"), std::string::npos);
    EXPECT_EQ(printed.find("[STDERR]"), std::string::npos);
  }
}

// The reason is stderr; when stderr is empty (adb prints a failed pull on stdout) it is stdout.
TEST_F(RunTest, CheckRaisesWithTheCommandAndTheReason) {
  struct Case {
    const char* script;
    const char* reason;
  };
  const Case cases[] = {
      {"echo \"error: device 'SERIAL1' not found\" >&2\nexit 1\n",
       "error: device 'SERIAL1' not found"},
      {"echo 'adb: error: failed to stat remote object' \nexit 1\n",
       "adb: error: failed to stat remote object"},
      {"echo 'on stdout'\necho 'on stderr' >&2\nexit 1\n", "on stderr"},
      {"exit 1\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const fs::path adb = script(c.script);
    ADBController controller("ime", "SERIAL1", true, clock_, adb_.string());
    ::testing::internal::CaptureStdout();
    try {
      controller.tap(540, 162);
      ADD_FAILURE() << "tap did not raise";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), "命令执行失败: " + adb.string() +
                                               " -s SERIAL1 shell input tap 540 162\n" + c.reason);
    }
    ::testing::internal::GetCapturedStdout();
  }
}

TEST_F(RunTest, UnstartableAdbPropagatesAfterTheEcho) {
  adb_ = dir_.path() / "no-such-adb";
  ADBController controller("ime", "S", true, clock_, adb_.string());
  for (bool check : {true, false}) {
    SCOPED_TRACE(check);
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(controller.run({"shell", "ls"}, check), ProcessStartError);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "[ADB] " + (dir_.path() / "no-such-adb").string() + " -s S shell ls\n");
  }
}

// A command that outlives its limit: -1, output dropped, the note; its whole process group
// (a grandchild included) is killed and reaped, and no descriptor leaks.
TEST_F(RunTest, TimeLimitKillsTheGroupAndReportsTheNote) {
  const fs::path pid_file = dir_.path() / "grandchild.pid";
  script("echo partial output\necho partial error >&2\nsleep 60 &\necho $! > '" +
         pid_file.string() + "'\nwait\n");
  ADBController controller("ime", "S", false, clock_, adb_.string());
  const int descriptors = open_descriptor_count();

  const CommandResult result = controller.run({"shell", "hang"}, false, Clock::Seconds(1.5));
  EXPECT_EQ(result.returncode, -1);
  EXPECT_EQ(result.stdout_text, "");
  EXPECT_EQ(result.stderr_text, "Timed out after 1.5s");

  std::string grandchild;
  std::ifstream(pid_file) >> grandchild;
  ASSERT_FALSE(grandchild.empty());
  EXPECT_TRUE(process_gone(std::stoi(grandchild)));
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child was left unreaped";
  EXPECT_EQ(open_descriptor_count(), descriptors);

  // With the check on, the expiry is an error carrying the note.
  try {
    controller.run({"shell", "hang"}, true, Clock::Seconds(1.5));
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    const std::string message = error.what();
    EXPECT_TRUE(message.ends_with(" shell hang\nTimed out after 1.5s")) << message;
  }
}

// A child that floods both streams (stderr first) must not deadlock the reader.
TEST_F(RunTest, FloodingChildIsDrained) {
  script(
      "head -c 3000000 /dev/zero | tr '\\0' e >&2\n"
      "head -c 5000000 /dev/zero | tr '\\0' o\n");
  ADBController controller("ime", "S", false, clock_, adb_.string());
  const CommandResult result = controller.run({"shell", "flood"}, true, Clock::Seconds(60));
  EXPECT_EQ(result.returncode, 0);
  EXPECT_EQ(result.stdout_text.size(), 5000000u);
  EXPECT_EQ(result.stderr_text.size(), 3000000u);
}

}  // namespace
}  // namespace vtq
