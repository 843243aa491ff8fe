/*
 * Feeds literal text to the parsers for screen size, density, font scale and size lists, then
 * checks the message built for an unfit screen. Unusable text comes back as an empty optional, not
 * as a guess or an exception. The tests share no state and need no device.
 */
#include "agent/screen/display_facts.h"

#include <gtest/gtest.h>

namespace vtq {
namespace {

TEST(WmSize, TheOverrideSizeWinsOverThePanelsOwn) {
  struct Case {
    const char* text;
    std::optional<ScreenSize> size;
  };
  // A zero side and a number too large to hold both refuse the line, and the label has to match
  // exactly, so "Physical sizes:" yields nothing.
  const Case cases[] = {
      {"Physical size: 1080x2400\n", ScreenSize{1080, 2400}},
      {"Physical size: 1080x2400\r\nOverride size: 720x1600\r\n", ScreenSize{720, 1600}},
      // The order the lines come in does not matter.
      {"Override size: 1080x2400\nPhysical size: 1440x3200", ScreenSize{1080, 2400}},
      // A broken override leaves the physical size.
      {"Physical size: 1080x2400\nOverride size: x\n", ScreenSize{1080, 2400}},
      {"  Physical size:   1080x2400  ", ScreenSize{1080, 2400}},
      {"", std::nullopt},
      {"error: device offline", std::nullopt},
      {"Physical size: 0x2400", std::nullopt},
      {"Physical size: 1080x99999999999", std::nullopt},
      {"Physical sizes: 1080x2400", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_wm_size(c.text), c.size) << c.text;
}

TEST(WmDensityAndFontScale, OverrideFirstAndNullMeansStock) {
  EXPECT_EQ(parse_wm_density("Physical density: 440\n"), 440);
  EXPECT_EQ(parse_wm_density("Physical density: 440\r\nOverride density: 400\r\n"), 400);
  EXPECT_EQ(parse_wm_density("nothing"), std::nullopt);
  EXPECT_EQ(parse_font_scale("1.15\n"), 1.15);
  // The word "null" reads as scale 1.0, while empty text gives no reading at all.
  EXPECT_EQ(parse_font_scale("null"), 1.0);
  EXPECT_EQ(parse_font_scale(""), std::nullopt);
  EXPECT_EQ(parse_font_scale("1.1x"), std::nullopt);
  EXPECT_EQ(parse_font_scale("-1"), std::nullopt);
}

TEST(ScreenSizeList, EveryItemMustBeAWidthByAHeight) {
  using Sizes = std::vector<ScreenSize>;
  EXPECT_EQ(parse_screen_size_list("1080x2400"), (Sizes{{1080, 2400}}));
  EXPECT_EQ(parse_screen_size_list(" 1080x2400 ,720x1600"), (Sizes{{1080, 2400}, {720, 1600}}));
  // One bad item voids the whole list: "1080x2400," fails on the empty item after its comma.
  for (const char* bad : {"", ",", "1080x2400,", "1080X2400", "1080x", "x2400", "1080x2400x1",
                          "-1080x2400", "1080 x 2400"})
    EXPECT_EQ(parse_screen_size_list(bad), std::nullopt) << bad;
}

TEST(UnfitScreenCause, NamesTheSizeTheAcceptedOnesAndTheFix) {
  EXPECT_EQ(
      unfit_screen_cause(ScreenSize{720, 1600}, {{1080, 2400}, {1440, 3200}}, "PH1"),
      "屏幕 720x1600，不在接受的尺寸（1080x2400、1440x3200）内，页面规则按像素定位会读错价格；"
      "请执行 adb -s PH1 shell wm size 1080x2400");
  // With no accepted sizes given, the message falls back to 1080x2400; otherwise its command uses
  // the first accepted size.
  EXPECT_EQ(unfit_screen_cause(std::nullopt, {}, "PH1"),
            "读不到屏幕尺寸，接受的尺寸为（1080x2400）；请确认手机连通后执行 adb -s PH1 shell wm "
            "size 1080x2400");
}

}  // namespace
}  // namespace vtq
