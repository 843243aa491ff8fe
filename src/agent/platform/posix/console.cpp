#include "agent/platform/console.h"

namespace vtq {

// POSIX terminals take UTF-8 bytes as they are.
void force_utf8_output() {}

}  // namespace vtq
