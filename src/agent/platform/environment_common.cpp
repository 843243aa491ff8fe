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

}  // namespace vtq
