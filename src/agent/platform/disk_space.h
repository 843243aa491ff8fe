#pragma once
// How much room the file system holding a path has.

#include <cstdint>
#include <filesystem>

namespace vtq {

// The size of a file system and the room in it that this process may use.
struct DiskSpace {
  std::uint64_t capacity = 0;   // bytes in the whole file system
  std::uint64_t available = 0;  // bytes an unprivileged process may still write
};

// The file system holding `path` (which must exist). Throws std::filesystem::filesystem_error
// with the system's reason when it cannot be asked.
DiskSpace disk_space(const std::filesystem::path& path);

}  // namespace vtq
