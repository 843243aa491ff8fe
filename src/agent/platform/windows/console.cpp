#include "agent/platform/console.h"

#include <windows.h>

namespace vtq {

// The console shows our UTF-8 bytes correctly only with the UTF-8 output code page; a console
// that refuses (or no console at all) is left as it is.
void force_utf8_output() {
  SetConsoleOutputCP(CP_UTF8);
}

}  // namespace vtq
