#pragma once
// Files that survive a crash or a power cut the moment the call returns.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vtq {

// Writes `bytes` to `target` so that, whatever happens next, the file holds either its old
// content (or is absent) or all of `bytes`: a temporary file beside it is written, flushed to
// the disk, renamed over `target`, and the folder is flushed too. Throws
// std::filesystem::filesystem_error (with the system's reason) on any failure before the
// rename, leaving no temporary file behind. Once the rename is done the content is stored: a
// folder that cannot be flushed then only yields a warning for the operator (the new name may
// not survive a power cut), returned; nothing is returned when all went to the disk.
std::optional<std::string> write_file_durably(const std::filesystem::path& target,
                                              std::string_view bytes);

// Renames `from` to `to` (replacing it) and flushes the folder, so the new name survives a
// crash. Throws std::filesystem::filesystem_error when the rename fails; a folder flush that
// fails after it is a warning, returned as for write_file_durably.
std::optional<std::string> rename_durably(const std::filesystem::path& from,
                                          const std::filesystem::path& to);

// Creates the folder `dir` with its missing parents and flushes the parent of every folder it
// created, so that files later made durable in `dir` can be found after a crash. Throws
// std::filesystem::filesystem_error when a folder cannot be created (or a file is in the way);
// a flush that fails is a warning, returned as for write_file_durably.
std::optional<std::string> create_directories_durably(const std::filesystem::path& dir);

// Creates the file `path`, which must not exist under any kind (file, folder, link), and writes
// `bytes` to it; not flushed to the disk. Throws std::filesystem::filesystem_error with the
// system's reason (std::errc::file_exists when the name is taken) and leaves no file of its own
// behind.
void create_new_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace vtq
