#include "agent/platform/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace vtq {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

void write_all(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write", path, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string flush_warning(const fs::path& dir, int error) {
  return "目录未能落盘，断电时新写入的内容可能丢失：" + dir.string() + "（" +
         std::generic_category().message(error) + "）";
}

// Flushes the folder `dir`, so that names just made in it are on the disk. Whatever was done
// in it is done already, so a failure is only a warning.
std::optional<std::string> sync_folder(const fs::path& dir) {
  const int fd = open_retrying(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return flush_warning(dir, errno);
  const int rc = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  // Some file systems cannot flush a folder; the name is as durable as they make it.
  if (rc != 0 && error != EINVAL && error != ENOTSUP) return flush_warning(dir, error);
  return std::nullopt;
}

// The folder that holds `path`.
fs::path parent_of(const fs::path& path) {
  return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

}  // namespace

std::optional<std::string> write_file_durably(const fs::path& target, std::string_view bytes) {
  const fs::path tmp = target.string() + ".tmp";
  const int fd = open_retrying(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) fail("open", tmp, errno);
  try {
    write_all(fd, bytes, tmp);
    if (::fsync(fd) != 0) fail("fsync", tmp, errno);
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(tmp.c_str());
    fail("close", tmp, error);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(tmp.c_str());
    fail("rename", target, error);
  }
  return sync_folder(parent_of(target));
}

std::optional<std::string> rename_durably(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) fail("rename", from, errno);
  return sync_folder(parent_of(to));
}

std::optional<std::string> create_directories_durably(const fs::path& dir) {
  fs::path at = dir.lexically_normal();
  if (!at.has_filename()) at = at.parent_path();  // a trailing separator
  // The missing folders, innermost first.
  std::vector<fs::path> missing;
  while (!at.empty()) {
    struct stat info {};
    if (::stat(at.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) fail("create folder", at, ENOTDIR);
      break;
    }
    missing.push_back(at);
    const fs::path up = at.parent_path();
    if (up == at) break;
    at = up;
  }
  std::optional<std::string> warning;
  for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
    if (::mkdir(folder->c_str(), 0777) != 0) {
      const int error = errno;
      // Made meanwhile by another thread of this node (two phones on one run, say): fine as
      // long as it is a folder; flushing its parent once more costs little.
      struct stat info {};
      if (error != EEXIST || ::stat(folder->c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        fail("create folder", *folder, error);
    }
    if (auto flushed = sync_folder(parent_of(*folder)); flushed && !warning) warning = flushed;
  }
  return warning;
}

void create_new_file(const fs::path& path, std::string_view bytes) {
  // O_EXCL also refuses a symbolic link in the way rather than writing where it points.
  const int fd = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) fail("create", path, errno);
  try {
    write_all(fd, bytes, path);
  } catch (...) {
    ::close(fd);
    ::unlink(path.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    fail("close", path, error);
  }
}

}  // namespace vtq
