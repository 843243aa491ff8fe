#pragma once
// The node's command line: options with environment-variable defaults, as a pure parser over
// (arguments, environment) so that every outcome can be checked without ending the process.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/platform/environment.h"

namespace vtq {

inline constexpr std::string_view AGENT_VERSION = VTQ_VERSION;
// The official cloud endpoint; its host is a build setting.
inline constexpr std::string_view DEFAULT_SERVER = VTQ_DEFAULT_SERVER_URL;
inline constexpr std::string_view DEFAULT_IME = "com.android.adbkeyboard/.AdbIME";
inline constexpr std::string_view PARSER_DESCRIPTION = "Vornelle Tolvek 采集节点";
inline constexpr std::string_view PROGRAM_NAME = "vtq-agent";

// The parsed options; fields left absent have no value and no environment default.
struct AgentOptions {
  std::string server;
  std::optional<std::string> token;
  std::optional<std::string> adb;
  std::optional<std::string> data_dir;
  std::string ime;
  bool insecure = false;
  bool parallel = false;              // every usable phone collects at once
  std::optional<std::string> status;  // the status page's address ("PORT" or "HOST:PORT")
  // Screen sizes (width, height) the page rules are trusted on; phones of others get no task.
  std::vector<std::pair<int, int>> screen_sizes{{1080, 2400}};
};

// What parsing decided: either options to run with, or texts to print and an exit status
// (help and --version: 0 with text on stdout; usage errors: 2 with usage and error on stderr).
struct ParseOutcome {
  std::optional<AgentOptions> options;
  int exit_status = 0;
  std::string out;
  std::string err;
};

// VTQ_DEFAULT_SERVER when set and non-empty, else DEFAULT_SERVER.
std::string default_server(const EnvLookup& env);
std::string default_server();

class OptionParser {
 public:
  // Reads the environment defaults once, here.
  explicit OptionParser(const EnvLookup& env);

  ParseOutcome parse(const std::vector<std::string>& args) const;
  std::string usage() const;  // "usage: vtq-agent [-h] ..." with a final newline
  std::string help() const;   // usage, description and one line per option

  const AgentOptions& defaults() const { return defaults_; }

 private:
  AgentOptions defaults_;
  std::optional<std::string> screen_sizes_env_;  // VTQ_SCREEN_SIZES, checked when parsing
};

// The parser over this process's environment, read now.
OptionParser build_parser();

}  // namespace vtq
