// Search results page: card pairing, waterfall bands and best match.

#include <gtest/gtest.h>

#include "agent/extract/dewu_pages.h"
#include "agent/extract/dewu_test_nodes.h"

namespace vtq {
namespace {

using testing::vnode;

// Feeds search result pages to the card extractor and the resulting kind of cards to the best
// match ranking. Node ids tell accurate titles, their prices and waterfall titles apart. An
// accurate title looks for the nearest price below its top, whereas a waterfall title owns a
// vertical band of its column and takes the first price in it. If neither kind yields a card, long
// plain texts serve as titles. The ranking tests build their cards directly, so they do not depend
// on extraction.
constexpr std::string_view ACCURATE_TITLE = "tvAccurateProductName";
constexpr std::string_view ACCURATE_PRICE = "tvAccurateProductPrice";
// Waterfall prices have no constant here: the tests give them another id or none at all, since
// their text is what marks them.
constexpr std::string_view WATERFALL_TITLE = "tvProductTitle";

// The title spans x 100 to 400 with its top at 500. A price pairs when its left edge lies within
// 40 px of that span, from 60 to 440 inclusive, and its top is not above the title's. Its right
// edge is free: at x1 440 it reaches 640 and still pairs.
TEST(DewuAccurateCards, PairingMarginAndTop) {
  const struct {
    int x1;
    int y1;
    bool pairs;
  } cases[] = {{60, 600, true},   {59, 600, false}, {440, 600, true},
               {441, 600, false}, {100, 500, true}, {100, 499, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "price at x1=" << c.x1 << " y1=" << c.y1);
    const std::vector<ValueNode> nodes = {
        vnode("某品牌 保湿面霜", 100, 500, 400, 560, ACCURATE_TITLE),
        vnode("¥899", c.x1, c.y1, c.x1 + 200, c.y1 + 40, ACCURATE_PRICE)};
    const std::vector<SearchCard> cards = extract_search_results(nodes);
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0].price, c.pairs ? std::optional<Price>(89900) : std::nullopt);
    EXPECT_EQ(cards[0].kind, "accurate");
    // Only waterfall cards belong to a column.
    EXPECT_EQ(cards[0].column, std::nullopt);
  }
}

// The right title accepts left edges from 460 to 840, so both nodes at 520 qualify, and the one at
// 600 is nearer than the one at 700. Being unreadable does not disqualify it, so ¥1,299 is not
// used as a substitute.
TEST(DewuAccurateCards, NearestPriceDecidesEvenWhenUnreadable) {
  const std::vector<ValueNode> nodes = {
      vnode("右边的卡片标题", 500, 500, 800, 560, ACCURATE_TITLE),
      vnode("左边的卡片标题", 100, 500, 400, 560, ACCURATE_TITLE),
      vnode("¥1,299", 520, 700, 700, 740, ACCURATE_PRICE),
      vnode("暂无报价", 520, 600, 700, 640, ACCURATE_PRICE),
      vnode("¥999", 120, 650, 300, 690, ACCURATE_PRICE),
  };
  const std::vector<SearchCard> cards = extract_search_results(nodes);
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0].title, "左边的卡片标题");  // ordered by x1
  EXPECT_EQ(cards[0].price, 99900);
  EXPECT_EQ(cards[1].title, "右边的卡片标题");
  EXPECT_EQ(cards[1].price, std::nullopt);  // its nearest price node does not parse
}

// A price is not used up by the first title that takes it. Its left edge of 320 lies in both
// ranges, 60 to 440 and 260 to 640, and its top is below both titles.
TEST(DewuAccurateCards, OnePriceServesSeveralTitles) {
  const std::vector<ValueNode> nodes = {vnode("第一张精准卡片", 100, 500, 400, 560, ACCURATE_TITLE),
                                        vnode("第二张精准卡片", 300, 400, 600, 460, ACCURATE_TITLE),
                                        vnode("¥599", 320, 600, 500, 640, ACCURATE_PRICE)};
  const std::vector<SearchCard> cards = extract_search_results(nodes);
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0].price, 59900);
  EXPECT_EQ(cards[1].price, 59900);
}

// The band starts at the title's top, 600, and its end is exclusive. With a next anchor at 850 it
// ends there; with one at 1200 the 400 px cap comes first and ends it at 1000.
TEST(DewuWaterfall, CardBands) {
  const struct {
    const char* name;
    int next_y1;   // next anchor of the same column; 0 for none
    int price_y1;  // a price node of the first card's column
    bool priced;
  } cases[] = {
      {"before the next anchor", 850, 849, true},
      {"at the next anchor", 850, 850, false},
      {"400 px cap", 1200, 999, true},
      {"at the 400 px cap", 1200, 1000, false},
      {"last card reaches the screen bottom", 0, 999, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ValueNode> nodes = {
        vnode("左列第一张卡片标题", 40, 600, 520, 680, WATERFALL_TITLE)};
    if (c.next_y1 != 0) {
      nodes.push_back(
          vnode("左列第二张卡片标题", 40, c.next_y1, 520, c.next_y1 + 80, WATERFALL_TITLE));
    }
    nodes.push_back(vnode("¥899", 40, c.price_y1, 300, c.price_y1 + 40, "tvPricePattern"));
    const std::vector<SearchCard> cards = extract_search_results(nodes);
    // The next anchor yields a card of its own, so only the first card is checked and the count is
    // left open.
    ASSERT_FALSE(cards.empty());
    EXPECT_EQ(cards[0].price, c.priced ? std::optional<Price>(89900) : std::nullopt);
  }

  const std::vector<ValueNode> last = {
      vnode("最后一张卡片的标题", 40, 2200, 520, 2280, WATERFALL_TITLE),
      vnode("¥1", 40, 2399, 300, 2440), vnode("¥2", 40, 2350, 300, 2390)};
  EXPECT_EQ(extract_search_results(last).at(0).price, 100);  // document order, not position
  // A screen bottom of 2380 cuts off the node at 2399, which leaves ¥2 at 2350 as the first price
  // in the band.
  EXPECT_EQ(extract_search_results(last, {.screen_bottom = 2380}).at(0).price, 200);
}

// Cards come back left column first, although the right title leads the dump. The two left titles
// share the top 600, so the band of the first runs from 600 to 600 and holds nothing, and ¥399
// goes to the second.
TEST(DewuWaterfall, ColumnsSplitAndEqualTops) {
  const std::vector<ValueNode> nodes = {
      vnode("右列卡片的商品标题", 560, 600, 1040, 680, WATERFALL_TITLE),
      vnode("左列同高卡片标题甲", 40, 600, 250, 680, WATERFALL_TITLE),
      vnode("左列同高卡片标题乙", 260, 600, 520, 680, WATERFALL_TITLE),
      vnode("¥10 券", 400, 700, 700, 740),  // crosses the split: in neither column
      vnode("¥399", 40, 800, 300, 840),
      vnode("¥599", 560, 800, 800, 840),
      vnode("标题在顶部之上的卡片", 40, 319, 520, 360, WATERFALL_TITLE),
  };
  const std::vector<SearchCard> cards = extract_search_results(nodes);
  // The title at 319 lies above the area where waterfall cards are accepted and gives no card.
  ASSERT_EQ(cards.size(), 3u);
  EXPECT_EQ(cards[0].title, "左列同高卡片标题甲");
  EXPECT_EQ(cards[0].price, std::nullopt);  // empty band: the next anchor shares its top
  EXPECT_EQ(cards[1].title, "左列同高卡片标题乙");
  EXPECT_EQ(cards[1].price, 39900);
  EXPECT_EQ(cards[2].title, "右列卡片的商品标题");
  EXPECT_EQ(cards[2].column, "right");
  EXPECT_EQ(cards[2].price, 59900);
}

TEST(DewuWaterfall, LayoutOfANarrowPhone) {
  const std::vector<ValueNode> nodes = {
      vnode("窄屏左列卡片标题", 20, 400, 350, 460, WATERFALL_TITLE),
      vnode("窄屏右列卡片标题", 370, 400, 700, 460, WATERFALL_TITLE),
      vnode("¥199", 370, 500, 700, 540)};
  // The fields not named here keep their default values.
  const auto cards = extract_search_results(nodes, {.column_split_x = 360, .screen_width = 720});
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[1].column, "right");
  EXPECT_EQ(cards[1].price, 19900);
  // The centre is the middle of the title's box: (370 + 700) / 2 = 535 and (400 + 460) / 2 = 430.
  EXPECT_EQ(cards[1].center, (Point{535, 430}));
  // With the default layout both titles fall in the left column and the price is out of range.
  const auto defaults = extract_search_results(nodes);
  EXPECT_EQ(defaults[1].column, "left");
}

TEST(DewuSearchFallback, RunsOnlyWhenNoCardWasFound) {
  const ValueNode long_text = vnode("八个字的商品标题", 40, 320, 520, 380);
  const std::vector<ValueNode> with_accurate = {
      vnode("精准卡片", 40, 200, 500, 240, ACCURATE_TITLE), long_text};
  // One accurate card is enough to switch the fallback off. That card has only four characters and
  // a top of 200, so the fallback's limits on length and position do not apply to titles known by
  // their id.
  EXPECT_EQ(extract_search_results(with_accurate).size(), 1u);

  const std::vector<ValueNode> fallback = {long_text, vnode("七个字的标题啊", 560, 400, 1000, 440),
                                           vnode("¥8 八个字的价格", 560, 500, 1000, 540),
                                           vnode("顶部之上的八字标题", 560, 319, 1000, 360)};
  const auto cards = extract_search_results(fallback);
  // The fallback needs at least 8 code points, a top of 320 or lower on the screen and a text that
  // is not a price. The other three nodes each miss exactly one of these.
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].title, "八个字的商品标题");
  // Fallback cards are reported as waterfall cards, with no kind of their own.
  EXPECT_EQ(cards[0].kind, "waterfall");
}

// Cards differ only in title, kind and position; the box is fixed at 100 by 50 and the price is
// left at its default.
SearchCard card(std::string title, std::string kind, int x1, int y1) {
  return SearchCard{.title = std::move(title),
                    .kind = std::move(kind),
                    .column = std::nullopt,
                    .bounds = {x1, y1, x1 + 100, y1 + 50}};
}

// The number of query tokens found in the title counts first, ignoring case, then the accurate
// kind, then position. For "foo" all four cards have one hit, the two accurate ones share the top
// 400, and x 40 beats x 500. For the last query FOO 精华 scores 2, because 精华 is counted twice,
// against 1 for the 面霜 cards.
TEST(DewuBestMatch, RankingKey) {
  const std::vector<SearchCard> cards = {
      card("Foo 面霜", "accurate", 500, 400),
      card("foo bar 面霜", "waterfall", 40, 800),
      card("FOO 精华", "waterfall", 40, 700),
      card("foo 乳液", "accurate", 40, 400),
  };
  const struct {
    const char* query;
    const char* title;
  } cases[] = {
      {"  Foo  BAR ", "foo bar 面霜"},  // more hits beat an accurate card
      {"foo", "foo 乳液"},              // equal hits: accurate, then leftmost
      {"   ", "foo 乳液"},              // no tokens: every card has 0 hits
      {"bar\u3000foo", "foo bar 面霜"},
      {"面霜\u3000精华 精华", "FOO 精华"},  // a repeated token counts twice; U+3000 splits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto best = pick_best_match(cards, c.query);
    ASSERT_TRUE(best.has_value());
    EXPECT_EQ(best->title, c.title);
  }
  // Without cards there is no match; with cards, even a query that hits nothing returns one.
  EXPECT_EQ(pick_best_match({}, "foo"), std::nullopt);
}

// The accurate card matches neither query but would win any tie at zero hits. It therefore exposes
// lower-casing that stops at ASCII and misses É, Ô or the full-width letters.
TEST(DewuBestMatch, UnicodeLowerCasing) {
  const std::vector<SearchCard> cards = {card("其他商品", "accurate", 40, 400),
                                         card("Lancôme 小黑瓶", "waterfall", 40, 800),
                                         card("ÉCLAT ＤＵ ＪＯＵＲ", "waterfall", 40, 900)};
  EXPECT_EQ(pick_best_match(cards, "éclat ｄｕ")->title, "ÉCLAT ＤＵ ＪＯＵＲ");
  EXPECT_EQ(pick_best_match(cards, "LANCÔME")->title, "Lancôme 小黑瓶");
}

}  // namespace
}  // namespace vtq
