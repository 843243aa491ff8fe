#pragma once
// Console streams: the scrape part's progress lines go to standard output.

#include <string_view>

namespace vtq {

// Writes one progress line (a newline is added) to standard output and flushes,
// so an operator watching the console sees it as it happens. Thread-safe.
void print_line(std::string_view line);

// Switches the console streams to UTF-8 where the platform needs it.
void force_utf8_output();

}  // namespace vtq
