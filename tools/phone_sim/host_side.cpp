/*
 * Does the local work of a command: saving pulled bytes to disk and writing its arguments as one
 * log line. A failed save is reported by changing the reply in place.
 */
#include "host_side.h"

#include <filesystem>
#include <fstream>

namespace vtq::sim {

void store_pull(Reply& reply) {
  if (!reply.pulled) return;
  const PulledFile& file = *reply.pulled;
  std::filesystem::path target(file.local);
  // Pulling /sdcard/a.txt into an existing directory `out` writes out/a.txt.
  if (std::filesystem::is_directory(target))
    target /= std::filesystem::path(file.remote).filename();
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out << file.bytes;
  if (!out) {
    reply.exit_code = 1;
    reply.out = "adb: error: cannot create file/directory '" + file.local +
                "': No such file or directory\n";
  }
}

std::string command_log_line(const std::vector<std::string>& args) {
  std::string line;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line += ' ';
    for (const char c : args[i]) {
      // Doubling the backslash keeps a typed \n distinct from a real line feed in the log.
      if (c == '\\') {
        line += "\\\\";
      } else if (c == '\n') {
        line += "\\n";
      } else if (c == '\r') {
        line += "\\r";
      } else {
        line += c;
      }
    }
  }
  return line;
}

}  // namespace vtq::sim
