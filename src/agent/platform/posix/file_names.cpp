#include "agent/platform/file_names.h"

namespace vtq {

// NAME_MAX of the common file systems (ext4, xfs, btrfs, APFS): 255 bytes.
constexpr std::size_t MAX_NAME_BYTES = 255;

bool is_valid_folder_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > MAX_NAME_BYTES) return false;
  for (const unsigned char c : name)
    if (c == '/' || c < 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace vtq
