#pragma once
// Console streams: the scrape part's progress lines go to standard output.

#include <cstdio>
#include <string>
#include <string_view>

namespace vtq {

// `text` as it may stand inside one console or log line: every C0 control character and DEL
// written as an escape ("\n", "\r", "\t", "\0", the others "\xNN" in lower-case hex), all
// other bytes, UTF-8 sequences included, unchanged. Titles, keywords and texts read from the
// screen or sent by the cloud can hold anything; raw, a line break in one would start a forged
// line and a NUL would reach whatever reads the output.
std::string escape_control_chars(std::string_view text);

// Writes one progress line (a newline is added) to standard output and flushes, so an
// operator watching the console sees it as it happens. Its line breaks and tabs are written as
// they are (the reason of a failed adb command is adb's own output, shown whole over several
// lines); every other control character is escaped as by escape_control_chars, so a NUL never
// reaches the output. Values that must stay on one line are escaped by the caller where they
// enter the line. Thread-safe.
void print_line(std::string_view line);

// Writes `text` as it is to `stream` and flushes; nothing for an empty text. For a command's
// whole output (usage, reports), which is printed once and never interleaved with other lines.
void write_whole(std::FILE* stream, std::string_view text);

// Switches the console streams to UTF-8 where the platform needs it.
void force_utf8_output();

}  // namespace vtq
