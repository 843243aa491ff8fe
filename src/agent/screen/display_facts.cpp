/*
 * Turns the display text a phone prints, and size lists written by operators, into numbers, and
 * words the message for a phone whose screen does not fit. The parsers stack up: a label search
 * picks a value out of multi-line output, the size parser splits it at the "x", and one strict
 * integer reader judges each part. Malformed input comes back as an absent result, not an
 * exception. No state is kept between calls.
 */
#include "agent/screen/display_facts.h"

#include <charconv>
#include <cstdlib>

namespace vtq {
namespace {

std::string_view trim_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// The whole view must be digits: from_chars skips no blanks and the end check refuses leftovers,
// so "440dpi" is absent. A number too large for int sets ec and is absent too.
std::optional<int> positive_int(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  int value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value <= 0) return std::nullopt;
  return value;
}

// The text after "<label>:" on the first line that starts with the label.
std::optional<std::string_view> labelled_value(std::string_view text, std::string_view label) {
  std::size_t start = 0;
  // After a trailing newline start equals the size; that last empty line finds no further newline
  // and ends the loop.
  while (start <= text.size()) {
    const auto end = text.find('\n', start);
    const std::string_view line =
        trim_blanks(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (line.starts_with(label) && line.substr(label.size()).starts_with(':'))
      return trim_blanks(line.substr(label.size() + 1));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ScreenSize> parse_screen_size(std::string_view text) {
  text = trim_blanks(text);
  const auto x = text.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  // Splitting at the first "x" leaves "2400x3" as the height of "1080x2400x3", which is refused.
  // Blanks beside the "x" are refused as well.
  const auto width = positive_int(text.substr(0, x));
  const auto height = positive_int(text.substr(x + 1));
  if (!width || !height) return std::nullopt;
  return ScreenSize{*width, *height};
}

std::optional<ScreenSize> parse_wm_size(std::string_view text) {
  // An override set by `wm size WxH` is what apps lay out at; the panel's own size is not.
  for (std::string_view label : {"Override size", "Physical size"}) {
    // The label order decides, not the line order. An override whose value does not parse falls
    // through to the physical size.
    if (auto value = labelled_value(text, label)) {
      if (auto size = parse_screen_size(*value)) return size;
    }
  }
  return std::nullopt;
}

std::optional<int> parse_wm_density(std::string_view text) {
  for (std::string_view label : {"Override density", "Physical density"}) {
    if (auto value = labelled_value(text, label)) {
      if (auto density = positive_int(*value)) return density;
    }
  }
  return std::nullopt;
}

std::optional<double> parse_font_scale(std::string_view text) {
  text = trim_blanks(text);
  if (text == "null") return DISPLAY_BUNDLED_FONT_SCALE;
  if (text.empty()) return std::nullopt;
  // strtod needs a terminated string, which a string_view does not promise.
  const std::string copy(text);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  // Written as !(value > 0) so that NaN is refused too; the upper limit also stops infinity.
  if (end != copy.c_str() + copy.size() || !(value > 0) || value > 100) return std::nullopt;
  return value;
}

std::optional<std::vector<ScreenSize>> parse_screen_size_list(std::string_view text) {
  std::vector<ScreenSize> sizes;
  std::size_t start = 0;
  while (true) {
    const auto comma = text.find(',', start);
    const auto item = text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    const auto size = parse_screen_size(item);
    // One bad item voids the whole list. "1080x2400," ends in an empty item and is absent, so a
    // returned list holds at least one size.
    if (!size) return std::nullopt;
    sizes.push_back(*size);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return sizes;
}

std::string screen_size_text(ScreenSize size) {
  return std::to_string(size.first) + "x" + std::to_string(size.second);
}

std::string screen_size_list_text(const std::vector<ScreenSize>& sizes) {
  std::string text;
  for (const auto& size : sizes) {
    // This separator is for display; parse_screen_size_list splits on "," and would not read the
    // text back.
    if (!text.empty()) text += "、";
    text += screen_size_text(size);
  }
  return text;
}

bool screen_size_accepted(ScreenSize size, const std::vector<ScreenSize>& accepted) {
  if (accepted.empty()) return true;
  // Width and height must both match in order: 2400x1080 does not match 1080x2400.
  for (const auto& one : accepted)
    if (one == size) return true;
  return false;
}

std::string unfit_screen_cause(const std::optional<ScreenSize>& size,
                               const std::vector<ScreenSize>& accepted, std::string_view serial) {
  // The order of accepted matters, as its first size goes into the command. The empty check must
  // precede front(), which is undefined on an empty vector.
  const ScreenSize target = accepted.empty() ? DISPLAY_BUNDLED_SIZE : accepted.front();
  const std::vector<ScreenSize> shown = accepted.empty() ? std::vector{target} : accepted;
  std::string cause = size ? "屏幕 " + screen_size_text(*size) : std::string("读不到屏幕尺寸");
  cause += size ? "，不在接受的尺寸（" : "，接受的尺寸为（";
  cause += screen_size_list_text(shown);
  cause += size ? "）内，页面规则按像素定位会读错价格；请执行 " : "）；请确认手机连通后执行 ";
  cause += "adb -s ";
  cause += serial.empty() ? std::string_view("<serial>") : serial;
  cause += " shell wm size " + screen_size_text(target);
  return cause;
}

}  // namespace vtq
