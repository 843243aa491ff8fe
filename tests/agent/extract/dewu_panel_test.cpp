// Spec panel: tile groups, pairing, capacity tiles, quotes and merging.

#include <gtest/gtest.h>

#include "agent/extract/dewu_pages.h"
#include "agent/extract/dewu_test_nodes.h"

namespace vtq {
namespace {

using testing::vnode;

// Builds spec panels from nodes and follows them from tiles to quotes. The node id separates spec
// names, prices and per-unit prices, while group labels are known by their exact text. Tiles take
// their group and prices from the nodes around them, capacity tiles are selected from those, and
// quotes use a tile's own price or an estimate from its per-unit price. Merging then combines
// quote lists from several reads by spec. Prices are in hundredths.
ValueNode tile(std::string_view spec, int x1, int y1, int x2, int y2) {
  return vnode(spec, x1, y1, x2, y2, "tvName");
}

TEST(DewuSkuTiles, GroupIsTheLowestLabelAtOrAboveTheTile) {
  const std::vector<ValueNode> nodes = {
      vnode("类型", 40, 1800, 140, 1840),  vnode("容量", 40, 1500, 140, 1540),
      vnode("颜色", 600, 1500, 700, 1540),  // same top as 容量, later in the dump
      tile("A款", 40, 1900, 340, 1980),    tile("50ml", 40, 1600, 340, 1680),
      tile("同高", 40, 1800, 340, 1880),   tile("顶部", 40, 200, 340, 280),
      vnode("容量 ", 40, 100, 140, 140),  // not an exact label value
  };
  // Tiles come back from top to bottom, not in dump order: tops 200, 1600, 1800, 1900.
  const std::vector<SkuTile> tiles = extract_sku_tiles(nodes);
  ASSERT_EQ(tiles.size(), 4u);
  EXPECT_EQ(tiles[0].spec, "顶部");
  // Only "容量 " lies above this tile, and its trailing space keeps it from being a label, so the
  // group stays empty.
  EXPECT_EQ(tiles[0].group, "");
  // 容量 and 颜色 share the top 1500, and the one earlier in the dump heads the tile. Horizontal
  // position plays no part in this choice.
  EXPECT_EQ(tiles[1].group, "容量");
  EXPECT_EQ(tiles[2].group, "类型");  // label top equal to the tile's top heads it
  EXPECT_EQ(tiles[3].group, "类型");
}

// The tile spans x 100 to 300 and y 1500 to 1580. A price pairs when its top lies from 1500 to
// 1670, 90 px below the tile's bottom, and its sides stay within 40 px of the tile's, so from 60
// to 340. All limits are inclusive and hold for both kinds of price.
TEST(DewuSkuTiles, PairingBounds) {
  const struct {
    int x1, y1, x2;
    bool pairs;
  } cases[] = {{100, 1670, 300, true}, {100, 1671, 300, false}, {100, 1499, 300, false},
               {100, 1500, 300, true}, {60, 1600, 340, true},   {59, 1600, 300, false},
               {100, 1600, 341, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x1 << "," << c.y1 << "," << c.x2);
    const std::vector<ValueNode> nodes = {
        tile("50ml", 100, 1500, 300, 1580), vnode("¥899", c.x1, c.y1, c.x2, c.y1 + 30, "tvPrice"),
        vnode("¥18/ml", c.x1, c.y1, c.x2, c.y1 + 30, "tvMlPrice")};
    const std::vector<SkuTile> tiles = extract_sku_tiles(nodes);
    ASSERT_EQ(tiles.size(), 1u);
    EXPECT_EQ(tiles[0].price, c.pairs ? std::optional<Price>(89900) : std::nullopt);
    EXPECT_EQ(tiles[0].ml_price, c.pairs ? std::optional<Price>(1800) : std::nullopt);
  }
}

// Nearness is settled before the text is parsed. 暂无 at 1600 is the chosen node, and its failure to
// parse leaves the price empty instead of passing the choice on to ¥899 or ¥999. The two identical
// tiles give one result.
TEST(DewuSkuTiles, NearestPairedNodeWinsAndDuplicatesCollapse) {
  const std::vector<ValueNode> nodes = {tile("50ml", 100, 1500, 300, 1580),
                                        tile("50ml", 100, 1500, 300, 1580),
                                        vnode("¥999", 100, 1620, 300, 1650, "tvPrice"),
                                        vnode("暂无", 100, 1600, 300, 1630, "tvPrice"),
                                        vnode("¥899", 120, 1600, 300, 1630, "tvPrice")};
  const std::vector<SkuTile> tiles = extract_sku_tiles(nodes);
  ASSERT_EQ(tiles.size(), 1u);
  EXPECT_EQ(tiles[0].price, std::nullopt);  // the first of the topmost does not parse
}

TEST(DewuCapacityTiles, GroupFirstThenSpecLikeTexts) {
  auto specs = [](const std::vector<SkuTile>& tiles) {
    std::vector<std::string> out;
    for (const SkuTile& t : capacity_tiles(tiles)) out.push_back(t.spec);
    return out;
  };
  auto t = [](std::string group, std::string spec) {
    SkuTile tile;
    tile.group = std::move(group);
    tile.spec = std::move(spec);
    return tile;
  };
  const std::vector<SkuTile> grouped = {t("颜色", "50ml"), t("容量", "大瓶"), t("尺寸", "S")};
  // Once a tile belongs to a capacity or size group, the group alone decides: 大瓶 is kept although
  // it names no amount, and 50ml under 颜色 is left out.
  EXPECT_EQ(specs(grouped), (std::vector<std::string>{"大瓶", "S"}));
  const std::vector<SkuTile> ungrouped = {t("", "经典款"),   t("", "50 ML"), t("", "10支装"),
                                          t("", "旅行小样"), t("", "50mL"),  t("", "３０克")};
  // Without groups the text decides, so 经典款 is dropped. "50mL" equals "50 ML" once case and spaces
  // are ignored; the first spelling is kept.
  EXPECT_EQ(specs(ungrouped), (std::vector<std::string>{"50 ML", "10支装", "旅行小样", "３０克"}));
}

// The estimate is the amount in the spec times the per-unit price, so 50 × 1250 = 62500. Halves go
// to the even neighbour: 7.5 × 1999 = 14992.5 gives 14992, while 3.5 gives 4. A spec without an
// amount gets no estimate. A price of zero is kept as 0 but counts as out of stock.
TEST(DewuSkuQuotes, EstimatedFromPerUnitPriceWithTiesToEven) {
  const struct {
    const char* spec;
    const char* ml_price;
    const char* price;
    std::optional<Price> expected;
    const char* stock;
  } cases[] = {
      {"50ml", "¥12.5/ml", nullptr, 62500, "in_stock"},
      {"7.5ml", "¥19.99/ml", nullptr, 14992, "in_stock"},  // 14992.5 rounds to even
      {"2.5ml", "¥0.01/ml", nullptr, 2, "in_stock"},       // 2.5 -> 2
      {"3.5ml", "¥0.01/ml", nullptr, 4, "in_stock"},       // 3.5 -> 4
      {"１０ml", "¥1/ml", nullptr, 1000, "in_stock"},      // full-width amount
      {"100ml", "¥13/ml", "¥1,299", 129900, "in_stock"},   // own price wins
      {"50ml", nullptr, "¥0", 0, "out_of_stock"},
      {"套装", "¥12.5/ml", nullptr, std::nullopt, "out_of_stock"},
      {"小样 5ml", "¥10/ml", nullptr, 5000, "in_stock"},  // normalised to "5ml" first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    // The label above puts the tile in the 容量 group whatever its text, which matters for 套装, a
    // spec without an amount.
    std::vector<ValueNode> nodes = {vnode("容量", 40, 1400, 140, 1440),
                                    tile(c.spec, 100, 1500, 300, 1580)};
    // Both price rows start within 90 px of the tile's bottom at 1580, so they pair with it and
    // only the quote logic chooses between them.
    if (c.ml_price) nodes.push_back(vnode(c.ml_price, 100, 1590, 300, 1620, "tvMlPrice"));
    if (c.price) nodes.push_back(vnode(c.price, 100, 1630, 300, 1660, "tvPrice"));
    const std::vector<SkuQuote> quotes = extract_sku_quotes(nodes);
    ASSERT_EQ(quotes.size(), 1u);
    EXPECT_EQ(quotes[0].price, c.expected);
    EXPECT_EQ(quotes[0].stock_status, c.stock);
    // raw_text keeps the text as shown on the tile, even where the spec was normalised.
    EXPECT_EQ(quotes[0].raw_text, c.spec);
    EXPECT_EQ(quotes[0].sku_id, std::nullopt);
  }
}

TEST(DewuSkuQuotes, MergeKeepsPricedQuotesAndSortsByCodePoint) {
  auto q = [](std::string spec, std::optional<Price> price) {
    SkuQuote quote;
    quote.spec = std::move(spec);
    quote.price = price;
    return quote;
  };
  // An incoming price fills a quote that had none.
  std::vector<SkuQuote> merged = merge_sku_quotes({q("50ml", std::nullopt)}, {q("50ml", 89900)});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].price, 89900);

  // A price already held is replaced neither by a different incoming price nor by a missing one.
  merged = merge_sku_quotes({q("50ml", 89900)}, {q("50ml", 79900), q("50ml", std::nullopt)});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].price, 89900);

  // The second 50ml, without a price, displaces the first one inside the existing list, so the
  // incoming 3 fills the gap and the price of 1 is lost.
  merged = merge_sku_quotes({q("50ml", 1), q("50ml", std::nullopt)}, {q("50ml", 3)});
  EXPECT_EQ(merged.at(0).price, 3);  // the later duplicate of the existing ones is held

  merged =
      merge_sku_quotes({q("50ml", 1), q("100ml", 2)}, {q("7.5ml", 3), q("30g", 4), q("2片", 5)});
  std::vector<std::string> specs;
  for (const SkuQuote& quote : merged) specs.push_back(quote.spec);
  // The order compares characters, not amounts: "100ml" comes first and "7.5ml" last because '1'
  // sorts before '7'.
  EXPECT_EQ(specs, (std::vector<std::string>{"100ml", "2片", "30g", "50ml", "7.5ml"}));
}

TEST(DewuPanelMainPrice, BandThenFallback) {
  const std::vector<ValueNode> in_band = {vnode("¥1,059", 40, 300, 300, 360),
                                          vnode("¥1,099", 220, 1000, 500, 1040),
                                          vnode("¥1,199", 220, 801, 500, 840)};
  // ¥1,059 at 300 is the topmost price but lies outside the band. Inside it, the top of 801 beats
  // 1000, whatever the order in the list.
  EXPECT_EQ(extract_panel_main_price(in_band), 119900);
  const std::vector<ValueNode> below = {vnode("¥899", 220, 1200, 500, 1260),
                                        vnode("¥13/ml", 220, 1100, 500, 1140)};
  // No price lies in the band here, so the search widens to all price nodes; the unit price is
  // higher up but does not count as one.
  EXPECT_EQ(extract_panel_main_price(below), 89900);
  // The vector type is spelled out because the function also accepts a path, and bare braces could
  // match either.
  EXPECT_EQ(extract_panel_main_price(std::vector<ValueNode>{}), std::nullopt);
}

}  // namespace
}  // namespace vtq
