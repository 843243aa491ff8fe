#include "agent/screen/text_parsers.h"

#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <charconv>
#include <cmath>
#include <memory>
#include <system_error>
#include <vector>

#include "agent/text/rounding.h"
#include "agent/text/utf8.h"

namespace vtq {
namespace {

// Whitespace as the dump reader cleans it; ICU's own \s lacks U+001C..U+001F.
#define VTQ_WS                                                                                   \
  "[\\t-\\r\\x{1C}-\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}" \
  "\\x{205F}\\x{3000}]"

// A match never starts right after a digit: the digit run it would continue gives the same
// continuation from its first digit, so that earlier start already decided the search. Skipping
// those starts, and the possessive quantifiers (every backtracking alternative fails on the
// next character), keep the search linear without changing which text matches.
constexpr const char* PRICE_PATTERN = "(\\d[\\d,]*+(?:\\.\\d++)?+)";
constexpr const char* TEN_THOUSAND = "(?<!\\d)(\\d++(?:\\.\\d++)?+)" VTQ_WS "*+万";
constexpr const char* SOLD_COUNT_FALLBACK = "(\\d[\\d,]*+)";
constexpr const char* SPEC_PATTERN =
    "(?<!\\d)(\\d++(?:\\.\\d++)?+)" VTQ_WS "*+(ml|ML|мл|g|G|克|片|支|条)";
constexpr const char* WHITESPACE_RUN = VTQ_WS "+";

#undef VTQ_WS

// Compiled once; a compiled pattern is immutable and shared by all threads.
const icu::RegexPattern* compile(const char* pattern) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parse_error{};
  std::unique_ptr<icu::RegexPattern> compiled(
      icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, parse_error, status));
  if (U_FAILURE(status)) return nullptr;
  return compiled.release();
}

const icu::RegexPattern* price_pattern() {
  static const icu::RegexPattern* p = compile(PRICE_PATTERN);
  return p;
}
const icu::RegexPattern* ten_thousand_pattern() {
  static const icu::RegexPattern* p = compile(TEN_THOUSAND);
  return p;
}
const icu::RegexPattern* sold_count_pattern() {
  static const icu::RegexPattern* p = compile(SOLD_COUNT_FALLBACK);
  return p;
}
const icu::RegexPattern* spec_pattern() {
  static const icu::RegexPattern* p = compile(SPEC_PATTERN);
  return p;
}
const icu::RegexPattern* whitespace_run_pattern() {
  static const icu::RegexPattern* p = compile(WHITESPACE_RUN);
  return p;
}

// The groups of the leftmost match of `pattern` in `text`; empty when there is none.
std::vector<icu::UnicodeString> search(const icu::RegexPattern* pattern,
                                       const icu::UnicodeString& text) {
  std::vector<icu::UnicodeString> groups;
  if (pattern == nullptr) return groups;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
  if (U_FAILURE(status) || !matcher->find(status) || U_FAILURE(status)) return groups;
  for (int32_t g = 0; g <= matcher->groupCount(); ++g) {
    groups.push_back(matcher->group(g, status));
    if (U_FAILURE(status)) return {};
  }
  return groups;
}

// The number text with every decimal digit written as its ASCII digit and commas dropped.
// Only digits, commas and points reach here (the patterns admit nothing else).
std::string ascii_number(const icu::UnicodeString& number) {
  std::string out;
  out.reserve(static_cast<size_t>(number.length()));
  for (int32_t i = 0; i < number.length();) {
    const UChar32 c = number.char32At(i);
    i += U16_LENGTH(c);
    if (c == u',') continue;
    if (c == u'.') {
      out.push_back('.');
      continue;
    }
    const int32_t digit = u_charDigitValue(c);
    if (digit < 0 || digit > 9) return {};
    out.push_back(static_cast<char>('0' + digit));
  }
  return out;
}

// The decimal text as the nearest double; absent only when it is too large for one. A text too
// small for a double is zero, as it would round to.
std::optional<double> to_double(const std::string& text) {
  double value = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    const auto point = text.find('.');
    const std::string whole = text.substr(0, point);
    if (whole.find_first_not_of('0') != std::string::npos) return std::nullopt;
    return 0.0;
  }
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
    return std::nullopt;
  return value;
}

// 2^63: every double below it (and not below -2^63) converts to a 64-bit integer exactly.
constexpr double INT64_LIMIT = 9223372036854775808.0;

// Estimates at or beyond this size are refused rather than brought near the 64-bit limit.
constexpr double ESTIMATE_LIMIT = 9.2e18;

std::optional<std::int64_t> to_int64(double value) {
  if (!std::isfinite(value) || value >= INT64_LIMIT || value < -INT64_LIMIT) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

icu::UnicodeString to_unicode(std::string_view text) {
  // Ill-formed UTF-8 becomes U+FFFD, so every byte string is some text.
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string to_utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Appends the ASCII form of the decimal digits (any script) at `i` in `text`; answers how many
// digits were read.
int read_digits(std::string_view text, std::size_t& i, std::string& ascii) {
  int count = 0;
  while (i < text.size()) {
    const DecodedCodePoint decoded = decode_utf8_at(text, i);
    const auto cp = static_cast<UChar32>(decoded.code_point);
    if (!decoded.valid || u_charType(cp) != U_DECIMAL_DIGIT_NUMBER) break;
    ascii += static_cast<char>('0' + u_charDigitValue(cp));
    i += decoded.length;
    ++count;
  }
  return count;
}

}  // namespace

std::optional<Price> parse_price(std::optional<std::string_view> text) {
  if (!text || text->empty()) return std::nullopt;
  icu::UnicodeString cleaned;
  {
    const icu::UnicodeString input = to_unicode(*text);
    for (int32_t i = 0; i < input.length(); ++i) {
      const UChar c = input.charAt(i);
      if (c == u'¥' || c == u'￥' || c == u' ') continue;
      cleaned.append(c);
    }
  }
  const auto groups = search(price_pattern(), cleaned);
  if (groups.size() < 2) return std::nullopt;
  const auto value = to_double(ascii_number(groups[1]));
  if (!value) return std::nullopt;
  return to_int64(round_half_even(*value * 100.0));
}

std::optional<std::int64_t> parse_sold_count(std::optional<std::string_view> text) {
  if (!text || text->empty()) return std::nullopt;
  const icu::UnicodeString input = to_unicode(*text);
  if (const auto groups = search(ten_thousand_pattern(), input); groups.size() >= 2) {
    const auto value = to_double(ascii_number(groups[1]));
    if (!value) return std::nullopt;
    return to_int64(std::trunc(*value * 10000.0));
  }
  const auto groups = search(sold_count_pattern(), input);
  if (groups.size() < 2) return std::nullopt;
  const std::string digits = ascii_number(groups[1]);
  std::int64_t count = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return count;
}

std::optional<std::string> normalize_spec(std::optional<std::string_view> text) {
  if (!text || text->empty()) return std::nullopt;
  const icu::UnicodeString input = to_unicode(*text);
  if (const auto groups = search(spec_pattern(), input); groups.size() >= 3) {
    std::string amount = to_utf8(groups[1]);
    if (amount.find('.') != std::string::npos) {
      // Only ASCII zeros are trimmed; a full-width zero is kept as written.
      amount.erase(amount.find_last_not_of('0') + 1);
      if (!amount.empty() && amount.back() == '.') amount.pop_back();
    }
    std::string unit = to_utf8(icu::UnicodeString(groups[2]).toLower(icu::Locale::getRoot()));
    if (unit == "мл") unit = "ml";
    if (unit == "克") unit = "g";
    return amount + unit;
  }
  const auto* ws = whitespace_run_pattern();
  if (ws == nullptr) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(ws->matcher(input, status));
  if (U_FAILURE(status)) return std::nullopt;
  icu::UnicodeString collapsed = matcher->replaceAll(u" ", status);
  if (U_FAILURE(status)) return std::nullopt;
  int32_t begin = 0;
  int32_t end = collapsed.length();
  while (begin < end && collapsed.charAt(begin) == u' ') ++begin;
  while (end > begin && collapsed.charAt(end - 1) == u' ') --end;
  if (begin == end) return std::nullopt;
  return to_utf8(collapsed.tempSubString(begin, end - begin));
}

std::optional<Price> estimate_from_ml_price(std::string_view spec, Price ml_price) {
  // The amount at the very start: digits, optionally a point and more digits.
  std::string amount;
  std::size_t i = 0;
  if (read_digits(spec, i, amount) == 0) return std::nullopt;
  if (i < spec.size() && spec[i] == '.') {
    std::size_t after_point = i + 1;
    std::string fraction = ".";
    if (read_digits(spec, after_point, fraction) > 0) amount += fraction;
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(amount.data(), amount.data() + amount.size(), value);
  if (ec != std::errc() || end != amount.data() + amount.size()) return std::nullopt;
  const double estimate = round_half_even(static_cast<double>(ml_price) * value);
  if (!std::isfinite(estimate) || std::fabs(estimate) >= ESTIMATE_LIMIT) return std::nullopt;
  return static_cast<Price>(estimate);
}

}  // namespace vtq
