#include "agent/platform/console.h"

#include <cstdio>
#include <mutex>

namespace vtq {
namespace {

std::string escape(std::string_view text, bool keep_line_breaks) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    const auto c = static_cast<unsigned char>(ch);
    // A carriage return ending a line (Windows programs' output) is part of the line break.
    if (keep_line_breaks && c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += ch;
      continue;
    }
    if (c >= 0x20 && c != 0x7f) {
      out += ch;
      continue;
    }
    if (keep_line_breaks && (c == '\n' || c == '\t')) {
      out += ch;
      continue;
    }
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 0x0f];
    }
  }
  return out;
}

// One fwrite under one lock per line, so lines from several threads never interleave.
void write_whole(std::string text) {
  static std::mutex mutex;
  text += '\n';
  std::lock_guard lock(mutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::string escape_control_chars(std::string_view text) {
  return escape(text, false);
}

void write_whole(std::FILE* stream, std::string_view text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

void print_line(std::string_view line) {
  write_whole(escape(line, true));
}

}  // namespace vtq
