#pragma once
// Thread names as debuggers and process listings show them.

#include <string>

namespace vtq {

// Names the calling thread `name`. Best effort: where names are limited (15 bytes on Linux) the
// name is cut, and a system that cannot name threads leaves the thread as it was.
void name_current_thread(const std::string& name);

}  // namespace vtq
