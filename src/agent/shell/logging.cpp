/*
 * Formats log messages as single lines and writes them to a logger's stream. Logger::log drops
 * messages below the logger's level, stamps the others with the current time through
 * format_log_line, and hands the finished line to stdio in one write. The agent's logger is shared
 * by its callers and starts at INFO until configure_logging sets another level. The level is
 * atomic, so it can change while other threads are logging.
 */
#include "agent/shell/logging.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <ctime>

#include "agent/platform/clock.h"
#include "agent/platform/console.h"

namespace vtq {
namespace {

// The cast to unsigned char is needed because std::toupper is undefined for negative values other
// than EOF, and bytes of non-ASCII text are negative where char is signed.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::optional<LogLevel> parse_log_level(std::string_view name) {
  const std::string key = upper(name);
  if (key == "DEBUG") return LogLevel::kDebug;
  if (key == "INFO") return LogLevel::kInfo;
  if (key == "WARNING" || key == "WARN") return LogLevel::kWarning;
  if (key == "ERROR") return LogLevel::kError;
  if (key == "CRITICAL" || key == "FATAL") return LogLevel::kCritical;
  return std::nullopt;
}

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kWarning:
      return "WARNING";
    case LogLevel::kError:
      return "ERROR";
    case LogLevel::kCritical:
      return "CRITICAL";
  }
  return "INFO";
}

std::string format_log_line(std::chrono::system_clock::time_point at, LogLevel level,
                            std::string_view logger_name, std::string_view message) {
  using namespace std::chrono;
  const std::tm tm = local_time(at);
  // floor rounds down, not toward zero: 250 ms before the epoch floors to -1 s and leaves 750 ms,
  // where truncation would leave -250.
  const auto since_epoch = at.time_since_epoch();
  // Milliseconds of the second, also for times before 1970.
  auto ms = duration_cast<milliseconds>(since_epoch - floor<seconds>(since_epoch)).count();
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d,%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  std::string line(stamp);
  line += ' ';
  std::string_view name = level_name(level);
  line += name;
  // INFO gains one space; WARNING and CRITICAL are longer than 5 and stay whole, so the
  // subtraction cannot wrap.
  if (name.size() < 5) line.append(5 - name.size(), ' ');
  line += " [";
  line += logger_name;
  line += "] ";
  line += escape_control_chars(message);
  return line;
}

Logger::Logger(std::string name, LogLevel level, std::FILE* sink)
    : name_(std::move(name)), level_(level), sink_(sink) {}

void Logger::log(LogLevel level, std::string_view message) {
  if (!enabled(level)) return;
  std::string line = format_log_line(std::chrono::system_clock::now(), level, name_, message);
  line += '\n';
  // One fwrite per line: stdio locks the stream, so lines from several threads never interleave.
  std::fwrite(line.data(), 1, line.size(), sink_);
  std::fflush(sink_);
}

Logger& agent_logger() {
  // Built on the first call; C++ makes this initialisation happen once even if threads race to it.
  static Logger logger{std::string(AGENT_LOGGER_NAME)};
  return logger;
}

void configure_logging(const std::optional<std::string>& log_level) {
  LogLevel level = LogLevel::kInfo;
  if (log_level) {
    if (auto parsed = parse_log_level(*log_level)) level = *parsed;
  }
  agent_logger().set_level(level);
}

}  // namespace vtq
