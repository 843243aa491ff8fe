#include "agent/platform/process_metrics.h"

#include <windows.h>

namespace vtq {
namespace {

double filetime_seconds(const FILETIME& t) {
  ULARGE_INTEGER v;
  v.LowPart = t.dwLowDateTime;
  v.HighPart = t.dwHighDateTime;
  return double(v.QuadPart) / 1e7;  // 100-nanosecond units
}

}  // namespace

ProcessMetrics read_process_metrics() {
  ProcessMetrics m;
  FILETIME created, ended, kernel, user;
  if (GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user)) {
    m.cpu_seconds = filetime_seconds(kernel) + filetime_seconds(user);
    // FILETIME counts from 1601-01-01; the Unix epoch is 11644473600 seconds later.
    m.start_time_seconds = filetime_seconds(created) - 11644473600.0;
  }
  DWORD handles = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &handles)) m.open_fds = double(handles);
  // The working set needs psapi; left absent.
  return m;
}

}  // namespace vtq
