#include "agent/platform/signals.h"

#include <windows.h>

#include <atomic>
#include <csignal>
#include <mutex>

namespace vtq {
namespace {

std::atomic<std::uint64_t> g_requests{0};
// Manual-reset event that wakes the waiting main thread. Windows runs console handlers on a
// thread of their own, where SetEvent is allowed.
HANDLE g_wake = nullptr;
std::once_flag g_once;

void create_wake_event() {
  g_wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

extern "C" void record_stop_request(int signo) {
  g_requests.fetch_add(1);
  if (g_wake != nullptr) SetEvent(g_wake);
  std::signal(signo, record_stop_request);  // the C runtime resets the handler after each call
}

}  // namespace

void install_stop_signal_handlers() {
  std::call_once(g_once, create_wake_event);
  for (int signo : {SIGINT, SIGTERM, SIGBREAK}) std::signal(signo, record_stop_request);
}

std::uint64_t stop_request_count() {
  return g_requests.load();
}

std::uint64_t wait_for_stop_request(std::uint64_t seen, std::chrono::duration<double> timeout) {
  using namespace std::chrono;
  std::call_once(g_once, create_wake_event);
  const auto deadline = steady_clock::now() + duration_cast<steady_clock::duration>(timeout);
  while (true) {
    if (g_wake != nullptr) ResetEvent(g_wake);
    const std::uint64_t now_count = g_requests.load();
    if (now_count != seen) return now_count;
    const auto left = deadline - steady_clock::now();
    if (left <= steady_clock::duration::zero()) return now_count;
    const auto ms = static_cast<DWORD>(ceil<milliseconds>(left).count());
    if (g_wake != nullptr) {
      WaitForSingleObject(g_wake, ms);
    } else {
      Sleep(ms < 50 ? ms : 50);
    }
  }
}

// Windows has no SIGPIPE: writes to a closed pipe fail with an error already.
void ignore_broken_pipes() {}

}  // namespace vtq
