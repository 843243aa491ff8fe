#pragma once
// Reading UTF-8 one code point at a time, by the well-formed byte sequences of the Unicode
// standard (its table 3-7).

#include <cstddef>
#include <string_view>

namespace vtq {

// One step of decoding: the code point found at a position and the bytes it takes.
struct DecodedCodePoint {
  char32_t code_point = 0;  // the scalar value; 0 when not valid
  std::size_t length = 0;   // bytes taken; 1 to 4, 0 only at the end of the text
  bool valid = false;       // the bytes are a well-formed sequence

  bool operator==(const DecodedCodePoint&) const = default;
};

// The code point whose UTF-8 sequence starts at `index` of `text`. Well-formed are: 00-7F;
// C2-DF then one continuation byte (80-BF); E0 A0-BF, E1-EC 80-BF, ED 80-9F (no surrogates) and
// EE-EF 80-BF, each then one continuation byte; F0 90-BF, F1-F3 80-BF and F4 80-8F (nothing
// beyond U+10FFFF), each then two continuation bytes. Anything else is not valid and its length
// is the maximal ill-formed subpart: 1 for a continuation byte, C0, C1 or F5-FF, else the lead
// byte with the continuation bytes that still fit the rules above before the sequence breaks
// or the text ends (so at most 3). At or past the end of the text: not valid, length 0.
DecodedCodePoint decode_utf8_at(std::string_view text, std::size_t index);

// True when the whole text is well-formed UTF-8 by the rules of decode_utf8_at.
bool is_valid_utf8(std::string_view bytes);

}  // namespace vtq
