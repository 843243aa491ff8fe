#pragma once
// An attempt folder as an uncompressed tar archive (POSIX ustar), produced piece by piece from
// the files on the disk, so that a download never holds the whole archive in memory.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace vtq {

// One member of the archive: a folder (no source) or a file read from `source`.
struct TarMember {
  std::string name;  // the path inside the archive, "/"-separated, without a trailing slash
  std::optional<std::filesystem::path> source;  // absent: a folder
  std::uint64_t bytes = 0;                      // the file's size as listed
  std::int64_t changed_seconds = 0;             // modification time, seconds since the epoch
};

// The 512-byte ustar header of `member`; absent when its name cannot be written in one.
std::optional<std::string> ustar_header(const TarMember& member);

// The archive of `members` in order, read sequentially. A file that changed since it was listed
// is cut or padded with zeros to its listed size, so the archive always has the size announced.
class TarStream {
 public:
  // Members whose names do not fit a ustar header are left out.
  explicit TarStream(std::vector<TarMember> members);

  // The archive's size in bytes: every header, every file padded to 512 bytes, and the two
  // zero blocks that end it.
  std::uint64_t size() const { return size_; }
  // Writes the next at most `max` bytes into `out`; answers how many (0 at the end).
  std::size_t read(char* out, std::size_t max);

 private:
  // Moves to the next piece (a header, a file's body, its padding or the end).
  void advance();

  std::vector<TarMember> members_;
  std::vector<std::string> headers_;
  std::uint64_t size_ = 0;
  std::size_t member_ = 0;    // the member being written; members_.size(): the closing blocks
  int part_ = 0;              // 0 its header, 1 its body, 2 its padding
  std::uint64_t offset_ = 0;  // into the current part
  std::ifstream file_;
};

}  // namespace vtq
