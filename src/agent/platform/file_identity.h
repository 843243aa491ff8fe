#pragma once
// Which names on the file system are one file: hard links share one identity.

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace vtq {

// A file as its file system numbers it: the device (or volume) and the file's number on it.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  auto operator<=>(const FileIdentity&) const = default;
};

// The identity of the file that `path` names when that file has more than one name (hard links),
// so that what it takes is counted once. Absent when it has a single name, or when the system
// cannot tell: every name then counts as a file of its own.
std::optional<FileIdentity> shared_file_identity(const std::filesystem::path& path);

}  // namespace vtq
