/*
 * Decides whether a UTF-8 string can serve as a single folder name on Windows. The cheap byte
 * checks run first, then the device names, and the length is measured last because it needs a
 * conversion to UTF-16.
 */
#include "agent/platform/file_names.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "agent/platform/windows/wide_text.h"

namespace vtq {

namespace {

// NTFS allows 255 UTF-16 units per name.
constexpr std::size_t MAX_NAME_UNITS = 255;

// CON, PRN, AUX, NUL, COM1-9 and LPT1-9 name devices, with or without an extension.
bool is_reserved_device(std::string_view name) {
  // Cut at the first dot, so "nul.tar.gz" is tested as "NUL"; without a dot the whole name is the
  // stem.
  std::string stem(name.substr(0, name.find('.')));
  std::transform(stem.begin(), stem.end(), stem.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  static const std::array<const char*, 4> plain = {"CON", "PRN", "AUX", "NUL"};
  if (std::find(plain.begin(), plain.end(), stem) != plain.end()) return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

}  // namespace

bool is_valid_folder_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return false;
    if (std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  }
  // Win32 path handling drops a trailing dot or space, so "run." would end up as the folder "run".
  if (name.back() == '.' || name.back() == ' ') return false;
  if (is_reserved_device(name)) return false;
  return win::widen(std::string(name)).size() <= MAX_NAME_UNITS;
}

}  // namespace vtq
