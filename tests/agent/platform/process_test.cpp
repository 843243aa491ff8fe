/*
 * Runs real child processes through run_process and checks what comes back: both output streams,
 * the exit status and the time-out flag. Two of the shell scripts leave a background helper and
 * print its pid, so that the test can deal with it after the call returns; process_gone waits for
 * the one that is expected to die.
 */
#include "agent/platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace vtq {
namespace {

using std::chrono::duration;

// True once `pid` no longer runs (gone, or a zombie that a container's init may never reap).
bool process_gone(pid_t pid) {
  // 500 tries 10 ms apart give a killed process about five seconds to disappear.
  for (int i = 0; i < 500; ++i) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (std::getline(stat, line)) {
      // The command name may itself contain spaces or parentheses, so the state is found from the
      // last closing one: in "123 (sleep) Z" that is at index 10 and Z at 12.
      const auto close = line.rfind(')');
      if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z')
        return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(RunProcess, CapturesStdoutAndStderrSeparatelyWithExitStatus) {
  ProcessResult r = run_process({"sh", "-c", "printf 'to out'; printf 'to err' >&2; exit 3"});
  EXPECT_EQ(r.out, "to out");
  EXPECT_EQ(r.err, "to err");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_FALSE(r.timed_out);
}

TEST(RunProcess, PassesArgumentsLiterallyWithoutAShell) {
  // printf repeats its format for each argument left over, so every argument comes back ending in
  // a bar; a shell would have expanded $HOME and cut the command at the semicolon.
  ProcessResult r = run_process({"printf", "%s|", "a b", "$HOME", ";", "it's", "&"});
  EXPECT_EQ(r.out, "a b|$HOME|;|it's|&|");
  EXPECT_EQ(r.exit_code, 0);
}

TEST(RunProcess, StandardInputIsTheNullDevice) {
  // cat would wait for ever on an inherited terminal or pipe.
  ProcessResult r = run_process({"cat"}, duration<double>(20));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exit_code, 0);
}

TEST(RunProcess, ChildFloodingBothPipesDoesNotDeadlock) {
  // 4 MiB on each stream, interleaved: far beyond any pipe buffer.
  ProcessResult r = run_process(
      {"sh", "-c",
       "head -c 4194304 /dev/zero | tr '\\0' o & head -c 4194304 /dev/zero | tr '\\0' e >&2; wait"},
      duration<double>(60));
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.out.size(), 4194304u);
  EXPECT_EQ(r.err.size(), 4194304u);
  EXPECT_EQ(r.out.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(r.err.find_first_not_of('e'), std::string::npos);
}

TEST(RunProcess, MissingOrUnrunnableProgramIsAStartError) {
  testing::TempDir dir;
  const auto not_executable = dir.path() / "plain.txt";
  std::ofstream(not_executable) << "#!/bin/sh\necho hi\n";
  ::chmod(not_executable.c_str(), 0644);
  for (const std::string& program :
       {std::string("vtq-no-such-program-anywhere"), (dir.path() / "absent").string(),
        not_executable.string(), dir.path().string()}) {
    SCOPED_TRACE(program);
    EXPECT_THROW(run_process({program, "x"}), ProcessStartError);
  }
  EXPECT_THROW(run_process({}), ProcessStartError);
}

TEST(RunProcess, TimeOutKillsTheWholeGroupAndReaps) {
  // The shell starts a helper in the background, reports its pid, then hangs.
  ProcessResult r =
      run_process({"sh", "-c", "sleep 300 & echo $!; sleep 300"}, duration<double>(0.3));
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -1);
  const pid_t helper = static_cast<pid_t>(std::stol(r.out));
  // The helper is the shell's child, not ours, so killing the shell alone would leave it running.
  EXPECT_TRUE(process_gone(helper)) << "helper " << helper << " survived the time-out";
}

TEST(RunProcess, ChildIgnoringTerminateIsKilledAfterTheGrace) {
  ProcessResult r = run_process({"sh", "-c", "trap '' TERM; echo ready; sleep 300; echo late"},
                                duration<double>(0.3));
  EXPECT_TRUE(r.timed_out);
  // An ignored signal stays ignored in the sleep the shell starts. Had only that sleep been
  // killed, the shell would have gone on to print "late".
  EXPECT_EQ(r.out, "ready\n");
}

TEST(RunProcess, ReturnsWhenTheChildExitsEvenIfAHelperKeepsThePipeOpen) {
  // Like adb starting its server: the child exits, a background process inherits stdout.
  ProcessResult r = run_process({"sh", "-c", "echo started; sleep 300 & echo $! >&2"});
  // Waiting for end of file would last the helper's 300 seconds.
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "started\n");
  // The helper outlives the call, so the test ends it itself.
  const pid_t helper = static_cast<pid_t>(std::stol(r.err));
  ::kill(helper, SIGKILL);
}

TEST(RunProcess, ReportsDeathBySignalAsNegativeSignalNumber) {
  ProcessResult r = run_process({"sh", "-c", "kill -9 $$"});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, -9);
}

}  // namespace
}  // namespace vtq
