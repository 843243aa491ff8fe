#include "agent/shell/logging.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <string_view>

#include "agent/platform/console.h"
#include "support/stdout_to_file.h"
#include "support/temp_dir.h"

namespace vtq {
namespace {

std::chrono::system_clock::time_point local(int y, int mo, int d, int h, int mi, int s, int ms) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(ms);
}

TEST(LogLine, LocalTimeWithMillisecondsPaddedLevelAndName) {
  const auto at = local(2026, 12, 15, 10, 37, 18, 42);
  EXPECT_EQ(format_log_line(at, LogLevel::kInfo, "vtq.agent", "节点启动 v0.1.1 | x"),
            "2026-12-15 10:37:18,042 INFO  [vtq.agent] 节点启动 v0.1.1 | x");
  EXPECT_EQ(format_log_line(local(2027, 1, 2, 3, 4, 5, 999), LogLevel::kWarning, "vtq.agent", "w"),
            "2027-01-02 03:04:05,999 WARNING [vtq.agent] w");
  EXPECT_EQ(format_log_line(local(2026, 6, 1, 23, 0, 0, 0), LogLevel::kError, "n", ""),
            "2026-06-01 23:00:00,000 ERROR [n] ");
  EXPECT_EQ(format_log_line(local(2026, 6, 1, 0, 0, 0, 5), LogLevel::kDebug, "n", "d"),
            "2026-06-01 00:00:00,005 DEBUG [n] d");
  // A title from the cloud or the screen neither forges a line of its own nor puts a NUL into
  // the log.
  using namespace std::string_view_literals;
  EXPECT_EQ(format_log_line(at, LogLevel::kInfo, "vtq.agent",
                            "领到任务 · 香水\n2026-12-15 10:37:18,042 ERROR [vtq.agent] 假\0尾"sv),
            "2026-12-15 10:37:18,042 INFO  [vtq.agent] 领到任务 · 香水\\n2026-12-15 10:37:18,042 "
            "ERROR [vtq.agent] 假\\0尾");
}

TEST(ConsoleLine, ControlCharactersAreEscapedAndAdbReasonsKeepTheirLines) {
  using namespace std::string_view_literals;
  const struct {
    std::string_view text;
    std::string escaped;
  } cases[] = {
      {"\n\r\t\0"sv, "\\n\\r\\t\\0"},
      {"\x01\x1b[31m\x1f\x7f"sv, "\\x01\\x1b[31m\\x1f\\x7f"},
      // UTF-8, a backslash and every other printable byte stay as they are.
      {"香水 50ml \\ ~ ¥309"sv, "香水 50ml \\ ~ ¥309"},
      {""sv, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_control_chars(c.text), c.escaped);

  testing::TempDir dir;
  const auto path = dir.path() / "stdout.txt";
  {
    testing::StdoutToFile to_file(path);
    // A value escaped where it enters the line; adb's reason, after the line break, whole.
    print_line("[WARN] 命令执行失败: " + escape_control_chars("adb shell input text '香\n水'"sv) +
               std::string("\nerror: device offline\r\n\x1b[2Jdone\0"sv));
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(),
            "[WARN] 命令执行失败: adb shell input text '香\\n水'\n"
            "error: device offline\r\n\\x1b[2Jdone\\0\n");
}

TEST(LogLevelNames, KnownNamesInAnyCaseOthersAbsent) {
  EXPECT_EQ(parse_log_level("DEBUG"), LogLevel::kDebug);
  EXPECT_EQ(parse_log_level("info"), LogLevel::kInfo);
  EXPECT_EQ(parse_log_level("Warning"), LogLevel::kWarning);
  EXPECT_EQ(parse_log_level("WARN"), LogLevel::kWarning);
  EXPECT_EQ(parse_log_level("ERROR"), LogLevel::kError);
  EXPECT_EQ(parse_log_level("CRITICAL"), LogLevel::kCritical);
  EXPECT_EQ(parse_log_level("verbose"), std::nullopt);
  EXPECT_EQ(parse_log_level(""), std::nullopt);
}

TEST(Logger, DropsMessagesBelowItsLevelAndWritesWholeLines) {
  std::FILE* sink = std::tmpfile();
  Logger log("vtq.agent", LogLevel::kWarning, sink);
  log.info("hidden");
  log.warning("shown");
  log.set_level(LogLevel::kDebug);
  log.debug("now shown");
  std::rewind(sink);
  char buffer[512] = {};
  const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, sink);
  std::fclose(sink);
  const std::string text(buffer, n);
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_NE(text.find(" WARNING [vtq.agent] shown\n"), std::string::npos);
  EXPECT_NE(text.find(" DEBUG [vtq.agent] now shown\n"), std::string::npos);
}

TEST(Logger, ConfigureFromLogLevelValue) {
  configure_logging(std::string("ERROR"));
  EXPECT_EQ(agent_logger().level(), LogLevel::kError);
  configure_logging(std::string("nonsense"));
  EXPECT_EQ(agent_logger().level(), LogLevel::kInfo);
  configure_logging(std::nullopt);
  EXPECT_EQ(agent_logger().level(), LogLevel::kInfo);
}

}  // namespace
}  // namespace vtq
