#include "agent/platform/disk_space.h"

namespace vtq {

// The standard library asks statvfs or GetDiskFreeSpaceEx, whichever the host has.
DiskSpace disk_space(const std::filesystem::path& path) {
  const std::filesystem::space_info info = std::filesystem::space(path);
  return {static_cast<std::uint64_t>(info.capacity), static_cast<std::uint64_t>(info.available)};
}

}  // namespace vtq
