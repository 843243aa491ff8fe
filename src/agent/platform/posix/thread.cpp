#include "agent/platform/thread.h"

#include <pthread.h>

namespace vtq {

void name_current_thread(const std::string& name) {
#if defined(__APPLE__)
  static_cast<void>(pthread_setname_np(name.c_str()));
#else
  // Linux refuses names longer than 15 bytes instead of cutting them.
  static_cast<void>(pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()));
#endif
}

}  // namespace vtq
