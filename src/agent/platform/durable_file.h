#pragma once
// Files that survive a crash or a power cut the moment the call returns.

#include <filesystem>
#include <string_view>

namespace vtq {

// Writes `bytes` to `target` so that, whatever happens next, the file holds either its old
// content (or is absent) or all of `bytes`: a temporary file beside it is written, flushed to
// the disk, renamed over `target`, and the folder is flushed too. Throws
// std::filesystem::filesystem_error (with the system's reason) on any failure, leaving no
// temporary file behind.
void write_file_durably(const std::filesystem::path& target, std::string_view bytes);

// Renames `from` to `to` (replacing it) and flushes the folder, so the new name survives a
// crash. Throws std::filesystem::filesystem_error on failure.
void rename_durably(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace vtq
