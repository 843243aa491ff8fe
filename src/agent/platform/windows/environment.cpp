/*
 * Answers questions about the Windows host: environment variables, OS name and release, home
 * folder, and where a program lives on disk. Reads of the environment go through get_env, which
 * converts between UTF-8 and the wide API, so the home folder and program lookups build on it.
 * Nothing is cached, so a later call sees variables changed in between.
 */
#include "agent/platform/environment.h"

#include <windows.h>

#include "agent/platform/windows/wide_text.h"

#include <cstdlib>

namespace vtq {

namespace fs = std::filesystem;

namespace {

using win::narrow;
using win::widen;

// Keeps empty parts: "a;;b" gives "a", "" and "b", and empty text gives one empty part, so callers
// must skip the empties themselves.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(sep, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

}  // namespace

void set_env_if_unset(const std::string& name, const std::string& value) {
  if (!get_env(name)) ::_putenv_s(name.c_str(), value.c_str());
}

std::optional<std::string> get_env(const std::string& name) {
  const std::wstring wname = widen(name);
  DWORD size = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  // A variable that is set but empty still reports size 1 for its terminator, so 0 means the call
  // failed; only the not-found error becomes nullopt.
  if (size == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(size, L'\0');
  DWORD written = GetEnvironmentVariableW(wname.c_str(), value.data(), size);
  // The first call counts the terminating null and the second does not: for "abc" they return 4
  // and 3, so this cuts the spare null off the end.
  value.resize(written);
  return narrow(value);
}

EnvLookup process_env() {
  return [](const std::string& name) { return get_env(name); };
}

HostOs host_os() {
  return HostOs::kWindows;
}

std::string platform_name() {
  return "win32";
}

std::string platform_release() {
  // GetVersionEx lies to unmanifested programs; RtlGetVersion reports the real release.
  using RtlGetVersionFn = LONG(WINAPI*)(PRTL_OSVERSIONINFOW);
  RTL_OSVERSIONINFOW info{};
  // RtlGetVersion needs the structure size filled in before the call.
  info.dwOSVersionInfoSize = sizeof info;
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto fn =
      ntdll ? reinterpret_cast<RtlGetVersionFn>(GetProcAddress(ntdll, "RtlGetVersion")) : nullptr;
  if (fn == nullptr || fn(&info) != 0) return "Windows";
  std::string release;
  // Windows 11 still reports major version 10, so only the build number separates the two: 10.0
  // build 22631 gives "11", build 19045 gives "10".
  if (info.dwMajorVersion == 10 && info.dwBuildNumber >= 22000) {
    release = "11";
  } else if (info.dwMajorVersion == 10) {
    release = "10";
  } else if (info.dwMajorVersion == 6 && info.dwMinorVersion == 3) {
    release = "8.1";
  } else if (info.dwMajorVersion == 6 && info.dwMinorVersion == 2) {
    release = "8";
  } else if (info.dwMajorVersion == 6 && info.dwMinorVersion == 1) {
    release = "7";
  } else {
    release = std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion);
  }
  return "Windows " + release;
}

fs::path home_dir() {
  if (auto profile = get_env("USERPROFILE"); profile && !profile->empty()) return *profile;
  auto drive = get_env("HOMEDRIVE");
  auto path = get_env("HOMEPATH");
  // Joined as plain text because HOMEPATH starts at the root without its drive: "C:" and
  // "\Users\me" make "C:\Users\me".
  if (path) return fs::path(drive.value_or("") + *path);
  return {};
}

std::optional<fs::path> find_on_path(const std::string& program,
                                     const std::optional<std::string>& path_var) {
  // The empty extension comes first, so a name that already carries its extension matches as given
  // before "tool.exe.COM" and the like are tried.
  std::vector<std::string> extensions = {""};
  const std::string pathext = get_env("PATHEXT").value_or(".COM;.EXE;.BAT;.CMD");
  for (const auto& ext : split(pathext, ';'))
    if (!ext.empty()) extensions.push_back(ext);
  auto try_base = [&](const fs::path& base) -> std::optional<fs::path> {
    for (const auto& ext : extensions) {
      fs::path candidate = base;
      // Appends to the file name itself; operator/ would start a new path component instead.
      candidate += ext;
      std::error_code ec;
      // With the error code overload, an unreadable or malformed candidate counts as no match and
      // the search goes on.
      if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
  };
  // A program given with a separator is a path, so PATH is not searched for it, though the
  // extensions still apply.
  if (program.find_first_of("/\\") != std::string::npos) return try_base(program);
  // The working directory comes first on Windows.
  if (auto found = try_base(fs::path(program))) return found;
  for (const auto& dir : split(path_var.value_or(""), ';')) {
    if (dir.empty()) continue;
    if (auto found = try_base(fs::path(dir) / program)) return found;
  }
  return std::nullopt;
}

std::optional<fs::path> find_on_path(const std::string& program) {
  return find_on_path(program, get_env("PATH"));
}

std::uint32_t subprocess_flags() {
#if defined(CREATE_NO_WINDOW)
  return CREATE_NO_WINDOW;
#else
  return 0;
#endif
}

}  // namespace vtq
