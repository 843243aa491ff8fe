#pragma once
// The node's command line: options with environment-variable defaults, as a pure parser over
// (arguments, environment) so that every outcome can be checked without ending the process.

#include <cstdint>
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
  // Limits of the data directory in bytes; absent: the default, 0: no limit.
  std::optional<std::uint64_t> max_data_size;   // what run folders may take in all
  std::optional<std::uint64_t> min_free_space;  // what must stay free on its file system
  // The proxy variables, read with the other defaults; no option sets them.
  ProxySettings proxy;
};

// What parsing decided: either options to run with, or texts to print and an exit status
// (help and --version: 0 with text on stdout; usage errors: 2 with usage and error on stderr).
struct ParseOutcome {
  std::optional<AgentOptions> options;
  int exit_status = 0;
  std::string out;
  std::string err;
};

// A size as journald reads one: whole bytes ("1048576"), or a number with a 1024-based unit
// K, M, G or T ("500M", "1.5G", "20G"); absent when it is not one or does not fit 64 bits.
std::optional<std::uint64_t> parse_size(std::string_view text);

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
  // The environment's sizes as written, checked at parse time like the options' own values.
  std::optional<std::string> max_data_size_text_;
  std::optional<std::string> min_free_space_text_;
};

// The parser over this process's environment, read now.
OptionParser build_parser();

}  // namespace vtq
