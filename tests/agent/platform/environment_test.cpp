/*
 * Checks how adb, the data folder and programs on PATH are located. The location tests hand in the
 * operating system, the variables and the home folder as arguments, so one machine can run the
 * Windows, macOS and Linux rows without touching its real environment. The search test builds a
 * small PATH of real files in a temporary folder, and the last test asks the machine itself.
 */
#include "agent/platform/environment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "support/temp_dir.h"

namespace vtq {
namespace {

namespace fs = std::filesystem;

// The lambda owns the moved map, so the lookup outlives the caller's argument. An unset name gives
// nullopt while one set to "" gives an empty string, and the expected paths below differ between
// the two.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(AdbLocations, EachPlatformInOrder) {
  const fs::path home = "/home/u";
  struct Case {
    const char* name;
    HostOs os;
    std::map<std::string, std::string> env;
    std::vector<fs::path> expected;
  };
  // The whole list is compared, so order counts as well as content. A set but empty LOCALAPPDATA
  // still replaces the home default, which leaves the relative path
  // Android/Sdk/platform-tools/adb.exe as the first entry.
  const std::vector<Case> cases = {
      {"windows without LOCALAPPDATA",
       HostOs::kWindows,
       {},
       {home / "AppData/Local/Android/Sdk/platform-tools/adb.exe",
        "C:/Android/platform-tools/adb.exe", "C:/platform-tools/adb.exe"}},
      {"windows with LOCALAPPDATA",
       HostOs::kWindows,
       {{"LOCALAPPDATA", "D:/Local"}},
       {fs::path("D:/Local") / "Android/Sdk/platform-tools/adb.exe",
        "C:/Android/platform-tools/adb.exe", "C:/platform-tools/adb.exe"}},
      {"windows with empty LOCALAPPDATA",
       HostOs::kWindows,
       {{"LOCALAPPDATA", ""}},
       {fs::path("Android/Sdk/platform-tools/adb.exe"), "C:/Android/platform-tools/adb.exe",
        "C:/platform-tools/adb.exe"}},
      {"macos",
       HostOs::kMacOS,
       {{"LOCALAPPDATA", "ignored"}},
       {home / "Library/Android/sdk/platform-tools/adb", "/opt/homebrew/bin/adb",
        "/usr/local/bin/adb"}},
      {"linux",
       HostOs::kLinux,
       {},
       {home / "Android/Sdk/platform-tools/adb", "/usr/bin/adb", "/usr/local/bin/adb"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(adb_locations_for(c.os, env_of(c.env), home), c.expected);
  }
}

TEST(DataBase, EachPlatformAndSetButEmptyVariables) {
  const fs::path home = "/home/u";
  struct Case {
    const char* name;
    HostOs os;
    std::map<std::string, std::string> env;
    fs::path expected;
  };
  // The macOS and default Linux rows set another platform's variable to show that it is ignored.
  const std::vector<Case> cases = {
      {"windows default", HostOs::kWindows, {}, home / "AppData/Roaming"},
      {"windows APPDATA", HostOs::kWindows, {{"APPDATA", "E:/Roam"}}, "E:/Roam"},
      {"windows empty APPDATA", HostOs::kWindows, {{"APPDATA", ""}}, ""},
      {"macos", HostOs::kMacOS, {{"XDG_DATA_HOME", "/x"}}, home / "Library/Application Support"},
      {"linux default", HostOs::kLinux, {{"APPDATA", "/a"}}, home / ".local/share"},
      {"linux XDG", HostOs::kLinux, {{"XDG_DATA_HOME", "/xdg"}}, "/xdg"},
      {"linux empty XDG", HostOs::kLinux, {{"XDG_DATA_HOME", ""}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(data_base_for(c.os, env_of(c.env), home), c.expected);
  }
}

TEST(FindOnPath, FirstExecutableFileInSearchOrder) {
  testing::TempDir tmp;
  const fs::path a = tmp.path() / "a", b = tmp.path() / "b", c = tmp.path() / "c";
  for (const auto& d : {a, b, c}) fs::create_directories(d);
  auto make = [](const fs::path& p, mode_t mode) {
    // ofstream creates the file without execute permission, so chmod has to come after it.
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), mode);
  };
  make(a / "tool", 0644);              // not executable: skipped
  fs::create_directories(b / "tool");  // a directory: skipped
  make(c / "tool", 0755);
  make(b / "other", 0755);

  // Folder a comes first, so a lookup of "tool" has to pass two unusable entries before it reaches
  // c.
  const std::string path = a.string() + ":" + b.string() + ":" + c.string();
  EXPECT_EQ(find_on_path("tool", path), c / "tool");
  EXPECT_EQ(find_on_path("other", path), b / "other");
  EXPECT_EQ(find_on_path("missing", path), std::nullopt);
  EXPECT_EQ(find_on_path("tool", std::string("")), std::nullopt);  // empty PATH: working dir only
  // A name with a slash is checked as it is, not searched.
  EXPECT_EQ(find_on_path((c / "tool").string(), std::string("")), c / "tool");
  // PATH holds a usable c/tool, yet the named file is refused without falling back to it.
  EXPECT_EQ(find_on_path((a / "tool").string(), path), std::nullopt);
}

TEST(Platform, IdentifiesThisHost) {
#if defined(__linux__)
  EXPECT_EQ(host_os(), HostOs::kLinux);
  EXPECT_EQ(platform_name(), "linux");
  EXPECT_TRUE(platform_release().starts_with("Linux ")) << platform_release();
#endif
  EXPECT_EQ(platform_release().find('\n'), std::string::npos);
  EXPECT_EQ(subprocess_flags(), 0u);
}

}  // namespace
}  // namespace vtq
