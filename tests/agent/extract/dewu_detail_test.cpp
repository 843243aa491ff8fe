// Detail page extraction and the price tests shared by the Dewu screens.

#include <gtest/gtest.h>

#include "agent/extract/dewu_pages.h"
#include "agent/extract/dewu_test_nodes.h"

namespace vtq {
namespace {

using testing::vnode;

// Hand-built node lists drive the steps of detail page extraction one by one: which texts count as
// a price, which price is the main one, then the market price, title, article number, sold count
// and stock state that are looked up around it. Nodes carry a text and a box given as left, top,
// right, bottom, and most cases differ by one pixel or one character around a limit. Main price
// lookups return a pointer into the caller's list, which later steps take as their reference and
// which may be null. Parsed prices are in hundredths, so ¥1,299 is 129900. The last test runs the
// whole extraction on a page without a usable price.
TEST(DewuPriceNode, FilterByShapeUnitAndCodePointLength) {
  const struct {
    const char* text;
    bool price_node;
  } cases[] = {
      {"¥899", true},
      {"￥ 1,299", true},
      {"¥１２３", true},     // full-width digits
      {"¥\u3000899", true},  // ideographic space between sign and digit
      {"¥12.5/ml", false},   // unit price
      {"¥12.5 / ML", false},
      {"¥5/片", false},
      {"¥5/支", true},                   // 支 is no unit of a unit price
      {"¥12.5 / 10g", true},             // slash followed by a digit, not a unit
      {"¥1,299.00 起 限时特惠", false},  // 16 code points
      {"比发售价低¥831", true},          // 9 code points, 21 bytes
      {"到手价¥1,299.00", true},         // exactly 12 code points
      {"到手价¥1,299.000", false},       // 13 code points
      {"899", false},                    // no yen sign
      {"¥ 起", false},
  };
  // The box is the same for all texts, so only the text can decide the result.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(detail::is_price_node(vnode(c.text, 0, 0, 10, 10)), c.price_node);
  }
}

TEST(DewuMainPrice, DetailBandIsInclusiveAndFallsBackToAllPriceNodes) {
  const struct {
    int y1;
    bool in_band;
  } cases[] = {{1149, false}, {1150, true}, {1400, true}, {1401, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.y1);
    // ¥50 has its top at 300, far above the band, so it can win only through the fallback. With
    // ¥899 at 1149 or 1401 the band is empty, all price nodes compete and the topmost, ¥50, is
    // taken.
    const std::vector<ValueNode> nodes = {vnode("¥50", 40, 300, 200, 360),
                                          vnode("¥899", 500, c.y1, 700, c.y1 + 60)};
    const ValueNode* main = find_main_price(nodes, DEWU_DETAIL_PRICE_BAND);
    ASSERT_NE(main, nullptr);
    // The addresses are compared, not the texts: the result points into nodes, so the list has to
    // outlive it.
    EXPECT_EQ(main, c.in_band ? &nodes[1] : &nodes[0]);
  }
  EXPECT_EQ(find_main_price({}, DEWU_DETAIL_PRICE_BAND), nullptr);
  // The top of 1200 is inside the band, but a unit price is no price node, so neither the band nor
  // the fallback finds a candidate.
  const std::vector<ValueNode> no_prices = {vnode("¥12.5/ml", 0, 1200, 10, 1210)};
  EXPECT_EQ(find_main_price(no_prices, DEWU_DETAIL_PRICE_BAND), nullptr);
}

// ¥3 drops out because its top is 1250 against 1200, then ¥2 because its left edge is 200 against
// 100. The two ¥1 nodes are identical, so only the address shows that the earlier one was picked.
TEST(DewuMainPrice, TopmostThenLeftmostThenFirstInInputOrder) {
  const std::vector<ValueNode> nodes = {
      vnode("¥3", 300, 1250, 400, 1300), vnode("¥2", 200, 1200, 300, 1260),
      vnode("¥1", 100, 1200, 200, 1260), vnode("¥1", 100, 1200, 200, 1260)};
  EXPECT_EQ(find_main_price(nodes, DEWU_DETAIL_PRICE_BAND), &nodes[2]);
  EXPECT_EQ(find_main_price(nodes), &nodes[2]);
}

// Holds a main price of ¥899 that spans x 100 to 300 and y 1200 to 1260; the bounds in the tests
// below are measured against this box.
class DewuMarketPrice : public ::testing::Test {
 protected:
  ValueNode main = vnode("¥899", 100, 1200, 300, 1260);
  std::optional<Price> market(std::vector<ValueNode> others) {
    // The pointer to the main node is taken only after the insertion, which may move the elements
    // and would leave an earlier pointer dangling.
    others.insert(others.begin(), main);
    return detail::find_market_price(others, &others.front());
  }
};

// A candidate must start at or right of the main price's right edge, 300, and must overlap its
// rows by at least one pixel. A top of 1259 still overlaps the bottom edge at 1260, while merely
// touching an edge does not count.
TEST_F(DewuMarketPrice, RowAndRightEdgeBounds) {
  EXPECT_EQ(market({vnode("¥1,299", 300, 1210, 420, 1250)}), 129900);
  EXPECT_EQ(market({vnode("¥1,299", 299, 1210, 420, 1250)}), std::nullopt);
  EXPECT_EQ(market({vnode("¥1,299", 300, 1260, 420, 1300)}), std::nullopt);  // top on the edge
  EXPECT_EQ(market({vnode("¥1,299", 300, 1150, 420, 1200)}), std::nullopt);  // bottom on the edge
  EXPECT_EQ(market({vnode("¥1,299", 300, 1259, 420, 1300)}), 129900);
  EXPECT_EQ(market({vnode("¥1,299/ml", 300, 1210, 420, 1250)}), std::nullopt);
}

TEST_F(DewuMarketPrice, SmallerOrEqualPassedOverAndFirstInDocumentOrderWins) {
  // ¥799 and ¥899 do not exceed the main price and are skipped. ¥1,299 then beats ¥999, although
  // ¥999 lies closer, because it comes earlier in the list.
  EXPECT_EQ(market({vnode("¥799", 300, 1210, 400, 1250), vnode("¥899", 400, 1210, 500, 1250),
                    vnode("¥1,299", 900, 1210, 1000, 1250), vnode("¥999", 310, 1210, 400, 1250)}),
            129900);
  EXPECT_EQ(market({vnode("¥799", 300, 1210, 400, 1250)}), std::nullopt);
  // Without a main price there is nothing to compare with, so the result is empty even though the
  // list holds a price.
  EXPECT_EQ(detail::find_market_price({main}, nullptr), std::nullopt);
}

// A title needs at least 10 code points, must not look like a price and must not lie above the
// main price. Among equal tops the earlier node wins, here the one at x 500 over the one at x 40.
TEST(DewuTitle, MinimumLengthBaselineAndDocumentOrder) {
  const ValueNode main = vnode("¥899", 100, 1200, 300, 1260);
  std::vector<ValueNode> nodes = {
      main,
      vnode("一二三四五六七八九十", 40, 1000, 1040, 1040),     // above the baseline
      vnode("一二三四五六七八九", 40, 1300, 1040, 1340),       // 9 code points
      vnode("比发售价低¥400 限时特惠", 40, 1300, 1040, 1340),  // price-like
      vnode("某品牌 保湿面霜 50ml +", 500, 1420, 1040, 1480),
      vnode("另一个十个字的长标题", 40, 1420, 400, 1480),  // same top, later in the dump
  };
  EXPECT_EQ(detail::find_title(nodes, &nodes[0]), "某品牌 保湿面霜 50ml");
  // A null main price removes the baseline, so the text at 1000 that was refused before is now
  // chosen.
  EXPECT_EQ(detail::find_title(nodes, nullptr), "一二三四五六七八九十");
  // When nothing qualifies the title is an empty string, not an empty optional.
  EXPECT_EQ(detail::find_title({main}, &main), "");
}

// Only one plus sign is taken from the end, so "++" leaves "+", together with a dot and any spaces
// before it, U+3000 included. A plus sign inside the title stays.
TEST(DewuTitle, NormalizeRemovesOneTrailingExpandMarker) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"某品牌 保湿面霜 50ml +", "某品牌 保湿面霜 50ml"},
      {"保湿霜 ++", "保湿霜 +"},
      {"A+B 套装", "A+B 套装"},
      {"面霜 · + ", "面霜"},
      {"面霜\u3000·+\u3000", "面霜"},
      {"  面霜  ", "面霜"},
      {"+", ""},
      {"面霜 + 礼盒", "面霜 + 礼盒"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_title(c.in), c.out);
  }
}

// A value in the label's own text is used directly. A lone label looks for a node whose top is
// within 30 px of its own, above or below, and which starts no further left; the smallest left
// edge wins, so 40 beats 900. A label without such a neighbour does not end the search, and a
// later label can still supply the number.
TEST(DewuArticleNumber, InlineRowAndFallThrough) {
  const struct {
    const char* name;
    std::vector<ValueNode> nodes;
    std::optional<std::string> expected;
  } cases[] = {
      {"inline full-width colon", {vnode("货号：ABC-123", 40, 1700, 400, 1740)}, "ABC-123"},
      {"inner spaces stay", {vnode("货号: AB 12", 40, 1700, 400, 1740)}, "AB 12"},
      {"second key", {vnode("商品货号：X1", 40, 1700, 400, 1740)}, "X1"},
      {"row 30 px lower",
       {vnode("货号", 40, 1700, 160, 1740), vnode("ABC-123", 200, 1730, 500, 1770)},
       "ABC-123"},
      {"row 31 px lower",
       {vnode("货号", 40, 1700, 160, 1740), vnode("ABC-123", 200, 1731, 500, 1771)},
       std::nullopt},
      {"row 30 px higher",
       {vnode("ABC-123", 200, 1670, 500, 1710), vnode("货号：", 40, 1700, 160, 1740)},
       "ABC-123"},
      {"smallest x1 at or right of the label",
       {vnode("左侧", 0, 1700, 30, 1740), vnode("复制", 900, 1700, 1000, 1740),
        vnode("货号", 40, 1700, 160, 1740), vnode("DW-1", 40, 1705, 300, 1745),
        vnode("DW-2", 40, 1710, 300, 1750)},
       "DW-1"},
      {"lone label then a later inline one",
       {vnode("货号", 40, 1700, 160, 1740), vnode("商品货号 Z9", 40, 2000, 300, 2040)},
       "Z9"},
      {"nothing", {vnode("发售日期", 40, 1700, 160, 1740)}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::find_article_number(c.nodes), c.expected);
  }
}

TEST(DewuSoldCountAndStock, MarkedNodesAndSubstrings) {
  const std::vector<ValueNode> sold = {vnode("2000", 0, 0, 10, 10), vnode("已售", 0, 10, 10, 20),
                                       vnode("1.2万人付款", 0, 20, 10, 30),
                                       vnode("销量 99", 0, 30, 10, 40)};
  // "2000" has no sales marker and "已售" has no number, so both are passed over. "1.2万人付款" gives
  // 1.2 × 10000 = 12000, and the later 99 is not reached.
  EXPECT_EQ(detail::find_sold_count(sold), 12000);
  EXPECT_EQ(detail::find_sold_count({vnode("已售", 0, 0, 10, 10)}), std::nullopt);

  EXPECT_EQ(detail::detect_stock_status(sold), "in_stock");
  // The stock phrase may sit inside a longer sentence.
  EXPECT_EQ(detail::detect_stock_status({vnode("该尺码暂时缺货", 0, 2300, 10, 2310)}),
            "out_of_stock");
}

TEST(DewuDetail, NoMainPriceMeansOutOfStockWithoutMarketPrice) {
  const std::vector<ValueNode> nodes = {vnode("某品牌 保湿面霜 50ml 正装", 40, 200, 1040, 260),
                                        vnode("¥12.5/ml", 40, 1200, 300, 1260),
                                        vnode("已售3万", 40, 1300, 300, 1340)};
  // With no main price the title search has no baseline, so the text at the top of the page is
  // still found.
  const ProductSnapshot snapshot = extract_product_detail(nodes);
  EXPECT_EQ(snapshot.title, "某品牌 保湿面霜 50ml 正装");
  EXPECT_EQ(snapshot.price, std::nullopt);
  EXPECT_EQ(snapshot.market_price, std::nullopt);
  // No text on this page says sold out; the missing price alone decides it, even beside a sales
  // figure.
  EXPECT_EQ(snapshot.stock_status, "out_of_stock");
  EXPECT_EQ(snapshot.sold_count, 30000);
  EXPECT_EQ(snapshot.raw, nlohmann::ordered_json({{"node_count", 3}}));
}

}  // namespace
}  // namespace vtq
