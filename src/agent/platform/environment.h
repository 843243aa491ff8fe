#pragma once
// Host environment: environment variables, the executable search path, the platform's
// identity and the usual locations of `adb` and of per-user data.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vtq {

// The three kinds of host the node knows; every other system is handled as Linux.
enum class HostOs { kWindows, kMacOS, kLinux };

// Looks up one environment variable; absent when it is not set (an empty value is set).
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// The value of the environment variable `name` in this process, absent when unset.
std::optional<std::string> get_env(const std::string& name);

// Sets the environment variable `name` to `value` unless it is already set (even to an empty
// value). Called on one thread before any child is started.
void set_env_if_unset(const std::string& name, const std::string& value);

// An EnvLookup over this process's environment.
EnvLookup process_env();

// The proxy variables libcurl honours, each as it would read it: the first of its names that is
// set, an empty value included (libcurl then uses no proxy of that kind and looks no further).
struct ProxySettings {
  std::optional<std::string> http_proxy =
      std::nullopt;  // http_proxy; never HTTP_PROXY (CGI sets that one)
  std::optional<std::string> https_proxy = std::nullopt;  // https_proxy, else HTTPS_PROXY
  std::optional<std::string> all_proxy = std::nullopt;    // all_proxy, else ALL_PROXY
  std::optional<std::string> no_proxy = std::nullopt;     // no_proxy, else NO_PROXY
};

// The proxy variables of `env`, read as libcurl reads them.
ProxySettings proxy_settings(const EnvLookup& env);

// The kind of host this program was built for.
HostOs host_os();

// "darwin", "win32" or "linux" (another system's lower-case name on other Unixes).
std::string platform_name();

// The system's name and release as it reports them, joined by one space ("Linux 6.1.0-18-amd64").
std::string platform_release();

// The user's home directory (HOME, else the account database; USERPROFILE on Windows).
std::filesystem::path home_dir();

// The first `program` found on the executable search path (PATH, with PATHEXT on Windows)
// that is an executable file; absent when there is none.
std::optional<std::filesystem::path> find_on_path(const std::string& program);
// The same over a given PATH value (absent: the system's default search path).
std::optional<std::filesystem::path> find_on_path(const std::string& program,
                                                  const std::optional<std::string>& path_var);

// Extra creation flags for child processes: CREATE_NO_WINDOW on Windows, 0 elsewhere.
std::uint32_t subprocess_flags();

// The usual install locations of `adb` on `os`, in the order they are tried.
std::vector<std::filesystem::path> adb_locations_for(HostOs os, const EnvLookup& env,
                                                     const std::filesystem::path& home);

// The base directory for per-user application data on `os` (APPDATA, Application Support,
// XDG_DATA_HOME or ~/.local/share). A variable that is set counts even when empty.
std::filesystem::path data_base_for(HostOs os, const EnvLookup& env,
                                    const std::filesystem::path& home);

}  // namespace vtq
