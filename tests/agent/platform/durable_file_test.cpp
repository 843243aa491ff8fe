#include "agent/platform/durable_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/capability.h>
#endif

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace vtq {
namespace {

namespace fs = std::filesystem;

std::string content(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs `body` on a thread of its own that file permissions bind even when the tests run as
// root: root's override of them is dropped from that thread alone (on Linux, capabilities
// belong to a thread).
void as_ordinary_user(const std::function<void()>& body) {
  std::thread([&] {
#if defined(__linux__)
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) == 0) {
      for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
        data[cap / 32].effective &= ~(1u << (cap % 32));
      ::syscall(SYS_capset, &header, data);
    }
#endif
    body();
  }).join();
}

TEST(DurableFile, StoredOnceRenamedWhateverTheFolderFlushAnswers) {
  // A folder that may be written but not read cannot be opened to be flushed: the rename
  // inside it succeeds, its flush fails.
  const struct {
    const char* name;
    std::function<std::optional<std::string>(const fs::path& folder)> call;
    const char* stored;  // the file that holds "new" afterwards, inside `folder`
  } operations[] = {
      {"write", [](const fs::path& folder) { return write_file_durably(folder / "a.json", "new"); },
       "a.json"},
      {"rename",
       [](const fs::path& folder) {
         std::ofstream(folder / "b.pending") << "new";
         return rename_durably(folder / "b.pending", folder / "b.sent");
       },
       "b.sent"},
      // Only the first of the new folders has an unreadable parent.
      {"new folders",
       [](const fs::path& folder) {
         const auto warning = create_directories_durably(folder / "runs" / "r1");
         std::ofstream(folder / "runs" / "r1" / "c.txt") << "new";
         return warning;
       },
       "runs/r1/c.txt"},
  };
  for (const auto& op : operations) {
    for (const bool readable : {true, false}) {
      SCOPED_TRACE(std::string(op.name) +
                   (readable ? " in a readable folder" : " in a locked one"));
      testing::TempDir dir;
      const fs::path folder = dir.path() / "data";
      fs::create_directories(folder);
      if (!readable) fs::permissions(folder, fs::perms::owner_write | fs::perms::owner_exec);
      as_ordinary_user([&] {
        if (!readable) {
          const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
          if (fd >= 0) ::close(fd);
          ASSERT_LT(fd, 0) << "the locked folder can still be read here, so no flush can fail";
        }
        std::optional<std::string> warning;
        ASSERT_NO_THROW(warning = op.call(folder));
        if (readable) {
          EXPECT_EQ(warning, std::nullopt);
        } else {
          ASSERT_TRUE(warning.has_value());
          EXPECT_NE(warning->find(folder.string()), std::string::npos) << *warning;
        }
      });
      fs::permissions(folder, fs::perms::owner_all);
      EXPECT_EQ(content(folder / op.stored), "new");
      EXPECT_FALSE(fs::exists(folder / (std::string(op.stored) + ".tmp")));
    }
  }
}

TEST(DurableFile, NewFoldersNeedNoFileInTheirWay) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "runs") << "a file";
  EXPECT_THROW(create_directories_durably(dir.path() / "runs" / "r1"), fs::filesystem_error);
  EXPECT_EQ(create_directories_durably(dir.path() / "other" / "r1" / ""), std::nullopt);
  EXPECT_TRUE(fs::is_directory(dir.path() / "other" / "r1"));
  EXPECT_EQ(create_directories_durably(dir.path() / "other" / "r1"), std::nullopt);
}

}  // namespace
}  // namespace vtq
