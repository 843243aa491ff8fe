#pragma once
// The host side of a command, shared by the front ends: the local file of a pull and the line
// a command leaves in the command log.

#include <string>
#include <vector>

#include "phone.h"

namespace vtq::sim {

// Writes the pulled file where adb would: to its local path, or into it when that is a
// directory. A file that cannot be written turns the reply into adb's error (exit 1).
void store_pull(Reply& reply);

// The command-log line of an invocation: its arguments (without the program) joined by single
// spaces, a backslash, line feed and carriage return written \\, \n and \r.
std::string command_log_line(const std::vector<std::string>& args);

}  // namespace vtq::sim
