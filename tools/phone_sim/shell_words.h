#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vtq::sim {

// One simple command of a phone-shell line and the operator that ended it.
struct ShellCommand {
  std::vector<std::string> argv;
  std::string sep;         // ";", "&", "&&", "|", "||", "\n", "<", ">", "(", ")" or "" at the end
  bool expansion = false;  // an unquoted or double-quoted '$' or '`' was met (kept literally)
};

// Raised for a line a POSIX shell would reject (an unterminated quote).
class ShellSyntaxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Splits a command line the way a POSIX shell tokenises it: quotes and backslashes are removed,
// control operators end a command. Nothing is expanded; expansions are only flagged.
std::vector<ShellCommand> split_shell_line(std::string_view line);

}  // namespace vtq::sim
