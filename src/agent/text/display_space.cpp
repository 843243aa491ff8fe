/*
 * Trims display white space from a UTF-8 view, code point by code point because one space can take
 * several bytes.
 */
#include "agent/text/display_space.h"

#include "agent/text/utf8.h"

namespace vtq {

std::string_view trim_display_whitespace(std::string_view text) {
  const auto is_space = [](const DecodedCodePoint& d) {
    return d.valid && is_display_whitespace(d.code_point);
  };
  std::size_t begin = 0;
  while (begin < text.size()) {
    const DecodedCodePoint decoded = decode_utf8_at(text, begin);
    if (!is_space(decoded)) break;
    begin += decoded.length;
  }
  // Scans forwards, moving `end` past each non-space: for "a b " it ends at 3.
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    const DecodedCodePoint decoded = decode_utf8_at(text, i);
    i += decoded.length;
    if (!is_space(decoded)) end = i;
  }
  return text.substr(begin, end - begin);
}

}  // namespace vtq
