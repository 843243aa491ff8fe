/*
 * Checks the text helpers of the agent: decoding and validating UTF-8, recognising and trimming
 * display white space, and rounding halves to even. Apart from a few direct calls, the tests walk
 * tables that pair an input with its expected result, and a trace names the failing row. Decoding
 * is checked first on single sequences, then at given offsets, then as a walk over a mixed text,
 * where the reported length alone moves the index. The rounding test also switches the
 * floating-point rounding mode of the process, which it has to put back.
 */
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "agent/text/display_space.h"
#include "agent/text/rounding.h"
#include "agent/text/utf8.h"

namespace vtq {
namespace {

// The expected value lists the code point, the number of bytes to step over and whether the
// sequence is well formed. Ill-formed input expects code point 0, so only the flag tells it apart
// from a real NUL.
struct DecodeCase {
  const char* name;
  // Owned as a string so that the NUL row can hold a zero byte, which a plain literal would treat
  // as its end.
  std::string bytes;
  DecodedCodePoint expected;
};

// The length of an ill-formed sequence counts the bytes that could still have begun a valid one.
// F0 9F E3 gives 2, because 9F may follow F0 but E3 may not continue it; E0 80 AF gives 1, because
// E0 needs a second byte from A0 to BF.
TEST(DecodeUtf8At, WellFormedAndIllFormedSequences) {
  const DecodeCase cases[] = {
      // Well-formed, one to four bytes, at the edges of each length.
      {"NUL", std::string(1, '\0'), {0x00, 1, true}},
      {"last ASCII", "\x7F", {0x7F, 1, true}},
      {"first two-byte", "\xC2\x80", {0x80, 2, true}},
      {"last two-byte", "\xDF\xBF", {0x7FF, 2, true}},
      {"first three-byte", "\xE0\xA0\x80", {0x800, 3, true}},
      {"ideographic space", "\xE3\x80\x80", {0x3000, 3, true}},
      {"just below the surrogates", "\xED\x9F\xBF", {0xD7FF, 3, true}},
      {"just above the surrogates", "\xEE\x80\x80", {0xE000, 3, true}},
      {"last three-byte", "\xEF\xBF\xBF", {0xFFFF, 3, true}},
      {"first four-byte", "\xF0\x90\x80\x80", {0x10000, 4, true}},
      {"emoji", "\xF0\x9F\x98\x80", {0x1F600, 4, true}},
      {"last code point", "\xF4\x8F\xBF\xBF", {0x10FFFF, 4, true}},
      {"only the first sequence is read", "a\xE3\x80\x80", {'a', 1, true}},
      // Lead bytes that never start a sequence.
      {"lone continuation byte", "\x80", {0, 1, false}},
      {"last continuation byte", "\xBF\x80", {0, 1, false}},
      {"C0 lead (overlong)", "\xC0\xAF", {0, 1, false}},
      {"C1 lead (overlong)", "\xC1\xBF", {0, 1, false}},
      {"F5 lead (beyond U+10FFFF)", "\xF5\x80\x80\x80", {0, 1, false}},
      {"FF", "\xFF", {0, 1, false}},
      // Overlong forms and surrogates refused at the second byte.
      {"overlong three-byte", "\xE0\x80\xAF", {0, 1, false}},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", {0, 1, false}},
      {"high surrogate", "\xED\xA0\x80", {0, 1, false}},
      {"low surrogate", "\xED\xBF\xBF", {0, 1, false}},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", {0, 1, false}},
      // Truncated or broken: the lead with the continuation bytes that fit.
      {"two-byte cut short", "\xC2", {0, 1, false}},
      {"three-byte cut short", "\xE4\xBB", {0, 2, false}},
      {"four-byte cut short", "\xF0\x9F\x98", {0, 3, false}},
      {"ASCII where a continuation byte belongs",
       "\xE4"
       "a",
       {0, 1, false}},
      {"new lead inside a sequence", "\xF0\x9F\xE3\x80\x80", {0, 2, false}},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_utf8_at(c.bytes, 0), c.expected);
  }
}

TEST(DecodeUtf8At, ReadsAtTheIndexAndStopsAtTheEnd) {
  // By offset: 0 is the letter, 1 and 2 are U+00A0, 3 and 4 are a three-byte sequence lacking its
  // last byte.
  const std::string text = "a\xC2\xA0\xE4\xBB";
  EXPECT_EQ(decode_utf8_at(text, 1), (DecodedCodePoint{0xA0, 2, true}));
  EXPECT_EQ(decode_utf8_at(text, 2), (DecodedCodePoint{0, 1, false}));  // inside a sequence
  EXPECT_EQ(decode_utf8_at(text, 3), (DecodedCodePoint{0, 2, false}));  // the text ends first
  // At the end of the text the length is 0, so a loop must test for the end before it steps.
  EXPECT_EQ(decode_utf8_at(text, text.size()), (DecodedCodePoint{0, 0, false}));
  EXPECT_EQ(decode_utf8_at("", 0), (DecodedCodePoint{0, 0, false}));
}

TEST(DecodeUtf8At, StepsCoverEveryByteOnce) {
  // Walking by the reported lengths never skips or repeats a byte, whatever the bytes are.
  const std::string text =
      "\xF0\x9F\x98\x80\x80\xE4\xBB"
      "a\xED\xA0\x80\xC2";
  std::size_t i = 0;
  int steps = 0;
  while (i < text.size()) {
    const DecodedCodePoint d = decode_utf8_at(text, i);
    // A length of 0 would keep this loop running for ever, so the check is an ASSERT, which leaves
    // the test at once.
    ASSERT_GE(d.length, 1u);
    i += d.length;
    ++steps;
  }
  EXPECT_EQ(i, text.size());
  EXPECT_EQ(steps, 8);  // emoji, 80, E4 BB, a, ED, A0, 80, C2
}

// Sixteen letters fill two eight-byte words exactly, so the stray 80 is the first byte of the
// third word; with seventeen, the cut-off sequence lies in the short tail.
TEST(IsValidUtf8, WholeTexts) {
  const struct {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ASCII longer than one eight-byte word", true},
      {"得物¥\U0001F600 and ASCII after it", true},
      {std::string(17, 'a') + "\xE4\xBB", false},  // cut short after the ASCII fast path
      {std::string(16, 'a') + "\x80" + std::string(8, 'a'), false},
      {"\xC0\x80", false},  // overlong NUL
      {"\xED\xB0\x80", false},
      {"\xF4\x90\x80\x80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  }
}

TEST(DisplayWhitespace, MembersAndNeighbours) {
  // Both lists probe the edges of the ranges: 0x0D is in and 0x0E is out, 0x200A is in and 0x200B
  // is out. The second list ends with 0x110000, which is past the last code point and must still
  // get an answer.
  for (char32_t cp : {0x09, 0x0A, 0x0D, 0x1C, 0x1F, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005,
                      0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000})
    EXPECT_TRUE(is_display_whitespace(cp)) << std::hex << static_cast<unsigned>(cp);
  for (char32_t cp : {0x00,   0x08,   0x0E,   0x1B,   0x21,   0x7F,   0x84,     0x86,    0x9F,
                      0xA1,   0x167F, 0x1681, 0x1FFF, 0x200B, 0x2027, 0x202A,   0x202E,  0x2030,
                      0x205E, 0x2060, 0x2FFF, 0x3001, 0xFEFF, 0xFFFD, 0x10FFFF, 0x110000})
    EXPECT_FALSE(is_display_whitespace(cp)) << std::hex << static_cast<unsigned>(cp);
  // Compiles only while the predicate can be evaluated at compile time.
  static_assert(is_display_whitespace(U'\u3000') && !is_display_whitespace(U'x'));
}

TEST(DisplayWhitespace, RegexClassNamesTheSameRanges) {
  // Compares the spelling and runs no regex, so even merging 001C-001F with 0020, which names the
  // same set, fails here. A change to the set has to be made in the predicate as well.
  EXPECT_EQ(WHITESPACE_REGEX_CLASS,
            "[\\u0009-\\u000D\\u001C-\\u001F\\u0020\\u0085\\u00A0\\u1680\\u2000-\\u200A\\u2028"
            "\\u2029\\u202F\\u205F\\u3000]");
}

TEST(DisplayWhitespace, TrimKeepsInnerSpaceAndBytesThatAreNotUtf8) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"\u3000香水 50ml\u00A0", "香水 50ml"},
      {"\u2003a\u200Ab\u205F", "a\u200Ab"},
      {"\xFF \xFF", "\xFF \xFF"},  // a stray byte is text, not space
      {" \xE3\x80", "\xE3\x80"},   // a cut-off U+3000 is not space either
      {"\u200B x", "\u200B x"},    // zero width space is not display white space
  };
  for (const auto& [text, trimmed] : cases) {
    // Printed in quoted, escaped form, since white space and stray bytes would be unreadable in a
    // failure message.
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    EXPECT_EQ(trim_display_whitespace(text), trimmed);
  }
}

// Ties go to the even neighbour, so 2.5 gives 2 and 3.5 gives 4. The values next to a tie catch
// shortcuts: 0.49999999999999994 plus 0.5 already rounds to 1.0 in the default mode. Comparison
// treats -0.0 and 0.0 as equal, so the sign of a zero result is not checked.
TEST(RoundHalfEven, TiesNegativesAndLargeValues) {
  const struct {
    double value;
    double expected;
  } cases[] = {
      {0.5, 0.0},
      {1.5, 2.0},
      {2.5, 2.0},
      {3.5, 4.0},
      {-0.5, 0.0},
      {-1.5, -2.0},
      {-2.5, -2.0},
      {-3.5, -4.0},
      {2.4999999999999996, 2.0},
      {2.5000000000000004, 3.0},
      {-0.49999999999999994, 0.0},
      {-0.5000000000000001, -1.0},
      {0.0, 0.0},
      {7.0, 7.0},
      {-7.0, -7.0},
      {14992.5, 14992.0},
      {14993.5, 14994.0},
      {4503599627370495.5, 4503599627370496.0},  // 2^52 - 0.5: the last doubles with halves
      {4503599627370497.0, 4503599627370497.0},  // odd integers stay as they are
      {9.2e18, 9.2e18},
      {-9.2e18, -9.2e18},
      {1e300, 1e300},
  };
  const int saved = std::fegetround();
  // The result must not depend on the mode the caller happens to run in.
  for (const int mode : {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "mode " << mode << ", value " << c.value);
      ASSERT_EQ(std::fesetround(mode), 0);
      const double rounded = round_half_even(c.value);
      // Restored before the comparison, so that neither the check nor a later test runs in the
      // altered mode.
      std::fesetround(saved);
      EXPECT_EQ(rounded, c.expected);
    }
  }
}

TEST(RoundHalfEven, NonFiniteValuesComeBackUnchanged) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(round_half_even(inf), inf);
  EXPECT_EQ(round_half_even(-inf), -inf);
  // NaN is unequal even to itself, so EXPECT_EQ could not be used here.
  EXPECT_TRUE(std::isnan(round_half_even(std::numeric_limits<double>::quiet_NaN())));
}

}  // namespace
}  // namespace vtq
