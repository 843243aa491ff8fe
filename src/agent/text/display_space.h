#pragma once
// White space as display text knows it: the set the dump reader collapses, the extractors split
// on and adb's output is trimmed of.

#include <string_view>

namespace vtq {

// The display white-space set as an ICU regex class: U+0009-000D, U+001C-001F, U+0020, U+0085,
// U+00A0, U+1680, U+2000-200A, U+2028, U+2029, U+202F, U+205F, U+3000.
inline constexpr std::string_view WHITESPACE_REGEX_CLASS =
    "[\\u0009-\\u000D\\u001C-\\u001F\\u0020\\u0085\\u00A0\\u1680\\u2000-\\u200A\\u2028\\u2029"
    "\\u202F\\u205F\\u3000]";

// True when the code point is in the display white-space set above.
constexpr bool is_display_whitespace(char32_t cp) {
  if (cp < 0x80) return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20);
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// `text` without display white space at either end. Bytes that are not UTF-8 are kept, like
// any other character that is not white space.
std::string_view trim_display_whitespace(std::string_view text);

}  // namespace vtq
