#include "agent/platform/process.h"

#include <windows.h>

#include "agent/platform/environment.h"
#include "agent/platform/windows/wide_text.h"

namespace vtq {
namespace {

using win::widen;

using Clock = std::chrono::steady_clock;

// Anonymous pipes cannot be waited on together with the process, so the pipes are peeked
// between short waits on the process handle.
constexpr DWORD PUMP_STEP_MS = 10;

// Quotes one argument so that the C runtime of the child splits it back unchanged.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line += *it;
  }
  line += L'"';
}

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset(HANDLE v = nullptr) {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = v;
  }
};

void make_pipe(Handle& read_end, Handle& write_end) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, &sa, 0)) throw ProcessStartError("无法创建管道");
  SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);  // only the write end goes to the child
  read_end.reset(r);
  write_end.reset(w);
}

// Reads whatever is waiting in the pipe; false once the pipe is closed.
bool pump(Handle& pipe, std::string& sink) {
  if (pipe.h == nullptr) return false;
  while (true) {
    DWORD available = 0;
    if (!PeekNamedPipe(pipe.h, nullptr, 0, nullptr, &available, nullptr)) {
      pipe.reset();
      return false;
    }
    if (available == 0) return true;
    char buffer[65536];
    DWORD got = 0;
    if (!ReadFile(pipe.h, buffer, available < sizeof buffer ? available : sizeof buffer, &got,
                  nullptr) ||
        got == 0) {
      pipe.reset();
      return false;
    }
    sink.append(buffer, got);
  }
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv,
                          std::optional<std::chrono::duration<double>> timeout) {
  if (argv.empty()) throw ProcessStartError("无法启动程序：参数为空");

  std::wstring command_line;
  for (const auto& word : argv) {
    if (!command_line.empty()) command_line += L' ';
    append_quoted(command_line, widen(word));
  }
  std::wstring application;
  if (auto found = find_on_path(argv[0])) application = found->wstring();

  Handle out_read, out_write, err_read, err_write;
  make_pipe(out_read, out_write);
  make_pipe(err_read, err_write);
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle null_in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                             OPEN_EXISTING, 0, nullptr));

  // The job holds the child and everything it starts, so a time-out ends them all.
  Handle job(CreateJobObjectW(nullptr, nullptr));

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = null_in.h;
  si.hStdOutput = out_write.h;
  si.hStdError = err_write.h;
  PROCESS_INFORMATION pi{};
  const DWORD flags =
      subprocess_flags() | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;
  if (!CreateProcessW(application.empty() ? nullptr : application.c_str(), command_line.data(),
                      nullptr, nullptr, TRUE, flags, nullptr, nullptr, &si, &pi)) {
    throw ProcessStartError("无法启动 " + argv[0] + "：错误 " + std::to_string(GetLastError()));
  }
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  if (job.h != nullptr) AssignProcessToJobObject(job.h, process.h);
  ResumeThread(thread.h);
  out_write.reset();
  err_write.reset();

  const auto deadline =
      timeout ? std::optional(Clock::now() + std::chrono::duration_cast<Clock::duration>(*timeout))
              : std::nullopt;
  ProcessResult result;
  bool exited = false;
  while (true) {
    pump(out_read, result.out);
    pump(err_read, result.err);
    if (WaitForSingleObject(process.h, PUMP_STEP_MS) == WAIT_OBJECT_0) {
      exited = true;
      break;
    }
    if (deadline && Clock::now() >= *deadline) break;
  }
  if (!exited) {
    if (job.h != nullptr) {
      TerminateJobObject(job.h, 1);
    } else {
      TerminateProcess(process.h, 1);
    }
    WaitForSingleObject(process.h, INFINITE);
    result.timed_out = true;
    result.exit_code = -1;
  } else {
    DWORD code = 0;
    GetExitCodeProcess(process.h, &code);
    result.exit_code = static_cast<int>(code);
  }
  // What the child wrote before it ended is in the pipes already; helpers that inherited
  // them are not waited for.
  pump(out_read, result.out);
  pump(err_read, result.err);
  return result;
}

}  // namespace vtq
