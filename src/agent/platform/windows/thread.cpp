/*
 * Gives the calling thread a name that debuggers can show, converting it from UTF-8, and returns
 * quietly where the system lacks the call.
 */
#include "agent/platform/thread.h"

#include <windows.h>

namespace vtq {

void name_current_thread(const std::string& name) {
  // SetThreadDescription exists from Windows 10 1607 on; looked up so older systems still run.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return;
  const FARPROC proc = GetProcAddress(kernel, "SetThreadDescription");
  if (proc == nullptr) return;
  const auto set = reinterpret_cast<SetDescription>(reinterpret_cast<void (*)()>(proc));
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), nullptr, 0);
  // The explicit length leaves the terminator out of n; c_str() supplies the one the call needs.
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), wide.data(), n);
  set(GetCurrentThread(), wide.c_str());
}

}  // namespace vtq
