#pragma once
// What a phone says about its display (`wm size`, `wm density`, the font scale setting), and
// the screen-size lists operators write. Pure parsing, no I/O.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vtq {

// Width and height in pixels, as `wm size` prints them (portrait: width first).
using ScreenSize = std::pair<int, int>;

// The screen the bundled pages' pixel bands and points were measured on, with the density and
// font scale it ran at (a 6.67" 1080x2400 phone at the stock setting).
inline constexpr ScreenSize DISPLAY_BUNDLED_SIZE{1080, 2400};
inline constexpr int DISPLAY_BUNDLED_DENSITY = 440;
inline constexpr double DISPLAY_BUNDLED_FONT_SCALE = 1.0;

// The size the phone lays out at: the "Override size" line when present, else "Physical size";
// absent when neither line holds a WxH of positive numbers. "\r" and blanks are tolerated.
std::optional<ScreenSize> parse_wm_size(std::string_view text);

// The density in dpi of `wm density`: "Override density" before "Physical density".
std::optional<int> parse_wm_density(std::string_view text);

// The font scale of `settings get system font_scale`: a positive number; "null" (never set)
// means the stock 1.0; anything else is absent.
std::optional<double> parse_font_scale(std::string_view text);

// "1080x2400" (blanks around it allowed) as a size; absent unless both numbers are positive.
std::optional<ScreenSize> parse_screen_size(std::string_view text);

// A comma-separated list of sizes ("1080x2400,1440x3200"); absent when any item is malformed
// or the list is empty.
std::optional<std::vector<ScreenSize>> parse_screen_size_list(std::string_view text);

// "1080x2400".
std::string screen_size_text(ScreenSize size);

// The list as "1080x2400、720x1600".
std::string screen_size_list_text(const std::vector<ScreenSize>& sizes);

// True when `size` is one of `accepted` (an empty list accepts any size).
bool screen_size_accepted(ScreenSize size, const std::vector<ScreenSize>& accepted);

// Why a phone of screen `size` (absent: it could not be read) is not used, with the command that
// sets the first accepted size: "屏幕 720x1600 不在接受的尺寸（1080x2400）内，…：adb -s SERIAL
// shell wm size 1080x2400".
std::string unfit_screen_cause(const std::optional<ScreenSize>& size,
                               const std::vector<ScreenSize>& accepted, std::string_view serial);

}  // namespace vtq
