// Platform-independent parts of the host environment: the per-platform location tables, kept
// free of #if so that every platform's table can be checked on any host.
#include "agent/platform/environment.h"

namespace vtq {

namespace fs = std::filesystem;

std::vector<fs::path> adb_locations_for(HostOs os, const EnvLookup& env, const fs::path& home) {
  switch (os) {
    case HostOs::kWindows: {
      auto local = env("LOCALAPPDATA");
      fs::path base = local ? fs::path(*local) : home / "AppData" / "Local";
      return {base / "Android" / "Sdk" / "platform-tools" / "adb.exe",
              "C:/Android/platform-tools/adb.exe", "C:/platform-tools/adb.exe"};
    }
    case HostOs::kMacOS:
      return {home / "Library" / "Android" / "sdk" / "platform-tools" / "adb",
              "/opt/homebrew/bin/adb", "/usr/local/bin/adb"};
    case HostOs::kLinux:
      break;
  }
  return {home / "Android" / "Sdk" / "platform-tools" / "adb", "/usr/bin/adb",
          "/usr/local/bin/adb"};
}

fs::path data_base_for(HostOs os, const EnvLookup& env, const fs::path& home) {
  switch (os) {
    case HostOs::kWindows: {
      auto appdata = env("APPDATA");
      return appdata ? fs::path(*appdata) : home / "AppData" / "Roaming";
    }
    case HostOs::kMacOS:
      return home / "Library" / "Application Support";
    case HostOs::kLinux:
      break;
  }
  auto xdg = env("XDG_DATA_HOME");
  return xdg ? fs::path(*xdg) : home / ".local" / "share";
}

ProxySettings proxy_settings(const EnvLookup& env) {
  const auto first = [&env](const char* lower, const char* upper) {
    auto value = env(lower);
    return value ? value : env(upper);
  };
  ProxySettings settings;
  // A web server running the node as CGI would put a client's Proxy header there.
  settings.http_proxy = env("http_proxy");
  settings.https_proxy = first("https_proxy", "HTTPS_PROXY");
  settings.all_proxy = first("all_proxy", "ALL_PROXY");
  settings.no_proxy = first("no_proxy", "NO_PROXY");
  return settings;
}

}  // namespace vtq
