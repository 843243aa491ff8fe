#include "agent/platform/durable_file.h"

#include "agent/platform/file_identity.h"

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

// A new file takes only a free name: whatever holds the name already (a file, a folder, a link
// to nowhere) stays as it was.
TEST(DurableFile, ANewFileTakesOnlyAFreeName) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "taken-by-file";
  const fs::path folder = dir.path() / "taken-by-folder";
  const fs::path link = dir.path() / "taken-by-link";
  std::ofstream(file) << "old";
  fs::create_directories(folder / "r1");
  fs::create_symlink(dir.path() / "nowhere", link);
  for (const fs::path& taken : {file, folder, link}) {
    SCOPED_TRACE(taken.filename().string());
    try {
      create_new_file(taken, "new");
      ADD_FAILURE() << "a taken name was written";
    } catch (const fs::filesystem_error& e) {
      EXPECT_EQ(e.code(), std::errc::file_exists);
    }
  }
  EXPECT_EQ(content(file), "old");
  EXPECT_TRUE(fs::is_directory(folder / "r1"));
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
  EXPECT_THROW(create_new_file(dir.path() / "missing" / "f", "new"), fs::filesystem_error);
  ASSERT_NO_THROW(create_new_file(dir.path() / "free", "new"));
  EXPECT_EQ(content(dir.path() / "free"), "new");
}

// Names of one file share an identity; a copy, or a file of one name, has none to share.
TEST(FileIdentity, HardLinksShareOneIdentity) {
  testing::TempDir dir;
  const fs::path one = dir.path() / "one";
  std::ofstream(one) << "content";
  EXPECT_EQ(shared_file_identity(one), std::nullopt);
  fs::create_directories(dir.path() / "journal");
  fs::create_hard_link(one, dir.path() / "journal" / "two");
  fs::copy_file(one, dir.path() / "copy");
  fs::create_hard_link(dir.path() / "copy", dir.path() / "copy-two");
  const auto first = shared_file_identity(one);
  ASSERT_TRUE(first);
  EXPECT_EQ(shared_file_identity(dir.path() / "journal" / "two"), first);
  const auto copied = shared_file_identity(dir.path() / "copy");
  ASSERT_TRUE(copied);
  EXPECT_NE(copied, first);
  EXPECT_EQ(shared_file_identity(dir.path() / "missing"), std::nullopt);
}

}  // namespace
}  // namespace vtq
