/*
 * Answers questions about the host from the process environment, uname and the account database.
 * Environment reads go through get_env, which keeps an unset variable apart from an empty one;
 * home_dir and the one-argument find_on_path build on it. Lookups that fail give an empty result
 * or a fallback value.
 */
#include "agent/platform/environment.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

namespace vtq {

namespace fs = std::filesystem;

void set_env_if_unset(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), /*overwrite=*/0);
}

std::optional<std::string> get_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

EnvLookup process_env() {
  return [](const std::string& name) { return get_env(name); };
}

HostOs host_os() {
#if defined(__APPLE__)
  return HostOs::kMacOS;
#else
  return HostOs::kLinux;
#endif
}

std::string platform_name() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
  struct utsname u {};
  if (uname(&u) != 0) return "unknown";
  std::string name = u.sysname;
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
#endif
}

std::string platform_release() {
  struct utsname u {};
  if (uname(&u) != 0) return platform_name();
  return std::string(u.sysname) + " " + u.release;
}

fs::path home_dir() {
  if (auto home = get_env("HOME")) return *home;
  // Without HOME, the account database knows the home directory.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system states no limit, so 16384 bytes stand in. The strings that
  // pw points to live in this buffer, so it must outlast the read of pw_dir.
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr)
    return found->pw_dir;
  return {};
}

std::optional<fs::path> find_on_path(const std::string& program,
                                     const std::optional<std::string>& path_var) {
  // stat follows symbolic links, so a link to a program counts. The regular-file test keeps out
  // directories, which often pass the X_OK check.
  auto is_executable_file = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  // A name with a slash is taken as given and is not searched for.
  if (program.find('/') != std::string::npos) {
    if (is_executable_file(program)) return fs::path(program);
    return std::nullopt;
  }
  // Unset PATH falls back to the system's default search path.
  const std::string path = path_var ? *path_var : std::string(":/bin:/usr/bin");
  std::size_t start = 0;
  while (true) {
    // With path ":/bin:/usr/bin" and program "sh" the loop tries sh, /bin/sh and /usr/bin/sh in
    // that order. The last entry leaves end at npos, so the loop stops only after testing it.
    std::size_t end = path.find(':', start);
    std::string dir =
        path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty entry names the working directory.
    fs::path candidate = dir.empty() ? fs::path(program) : fs::path(dir) / program;
    if (is_executable_file(candidate)) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<fs::path> find_on_path(const std::string& program) {
  return find_on_path(program, get_env("PATH"));
}

std::uint32_t subprocess_flags() {
  return 0;
}

}  // namespace vtq
