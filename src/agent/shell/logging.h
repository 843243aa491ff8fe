#pragma once
// The node's log: named loggers writing one line per message to standard error, formatted as
// "<local time with ms> <LEVEL padded to 5> [<logger name>] <message>".

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace vtq {

enum class LogLevel { kDebug = 10, kInfo = 20, kWarning = 30, kError = 40, kCritical = 50 };

// Name of the node shell's logger.
inline constexpr std::string_view AGENT_LOGGER_NAME = "vtq.agent";

// The level named by `name` ("DEBUG", "INFO", "WARNING"/"WARN", "ERROR", "CRITICAL"/"FATAL",
// any letter case); absent for any other text.
std::optional<LogLevel> parse_log_level(std::string_view name);

// "DEBUG", "INFO", "WARNING", "ERROR" or "CRITICAL".
std::string_view level_name(LogLevel level);

// One formatted log line without its newline, e.g.
// "2026-12-15 10:37:18,042 INFO  [vtq.agent] 节点启动 v0.1.1 | ...". The time is shown in local
// time; control characters of the message are escaped (escape_control_chars), so a message is
// always one line.
std::string format_log_line(std::chrono::system_clock::time_point at, LogLevel level,
                            std::string_view logger_name, std::string_view message);

// A named logger. Messages below its level are dropped; each line is written whole. Thread-safe.
class Logger {
 public:
  explicit Logger(std::string name, LogLevel level = LogLevel::kInfo, std::FILE* sink = stderr);

  const std::string& name() const { return name_; }
  LogLevel level() const { return level_.load(); }
  void set_level(LogLevel level) { level_.store(level); }
  bool enabled(LogLevel level) const {
    return static_cast<int>(level) >= static_cast<int>(level_.load());
  }

  void log(LogLevel level, std::string_view message);
  void debug(std::string_view message) { log(LogLevel::kDebug, message); }
  void info(std::string_view message) { log(LogLevel::kInfo, message); }
  void warning(std::string_view message) { log(LogLevel::kWarning, message); }
  void error(std::string_view message) { log(LogLevel::kError, message); }

 private:
  std::string name_;
  std::atomic<LogLevel> level_;
  std::FILE* sink_;
};

// The `vtq.agent` logger of the node shell and phone discovery (writes to standard error).
Logger& agent_logger();

// Sets the agent logger's level from a LOG_LEVEL value: absent means INFO; a text that names no
// level also leaves INFO in place.
void configure_logging(const std::optional<std::string>& log_level);

}  // namespace vtq
