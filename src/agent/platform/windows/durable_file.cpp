#include "agent/platform/durable_file.h"

#include <windows.h>

#include <algorithm>
#include <string>
#include <system_error>

namespace vtq {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, DWORD error) {
  throw fs::filesystem_error(what, path,
                             std::error_code(static_cast<int>(error), std::system_category()));
}

// MOVEFILE_WRITE_THROUGH returns only once the move is on the disk; Windows has no folder flush.
void move_through(const fs::path& from, const fs::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    fail("rename", from, GetLastError());
}

// Writes every byte in chunks WriteFile takes; the error that stopped it, or 0.
DWORD write_all(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
    if (!WriteFile(file, bytes.data(), chunk, &written, nullptr)) return GetLastError();
    bytes.remove_prefix(written);
  }
  return 0;
}

}  // namespace

std::optional<std::string> write_file_durably(const fs::path& target, std::string_view bytes) {
  const fs::path tmp = target.native() + L".tmp";
  HANDLE file = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) fail("open", tmp, GetLastError());
  DWORD error = write_all(file, bytes);
  if (error == 0 && !FlushFileBuffers(file)) error = GetLastError();
  CloseHandle(file);
  if (error != 0) {
    DeleteFileW(tmp.c_str());
    fail("write", tmp, error);
  }
  try {
    move_through(tmp, target);
  } catch (...) {
    DeleteFileW(tmp.c_str());
    throw;
  }
  return std::nullopt;
}

std::optional<std::string> rename_durably(const fs::path& from, const fs::path& to) {
  move_through(from, to);
  return std::nullopt;
}

// Windows has no folder flush; a new folder is as durable as the file system makes it.
std::optional<std::string> create_directories_durably(const fs::path& dir) {
  fs::create_directories(dir);
  return std::nullopt;
}

void create_new_file(const fs::path& path, std::string_view bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) fail("create", path, GetLastError());
  DWORD error = write_all(file, bytes);
  if (!CloseHandle(file) && error == 0) error = GetLastError();
  if (error != 0) {
    DeleteFileW(path.c_str());
    fail("write", path, error);
  }
}

}  // namespace vtq
