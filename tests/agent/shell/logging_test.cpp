#include "agent/shell/logging.h"

#include <gtest/gtest.h>

#include <ctime>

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
