#include "agent/screen/node_geometry.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "agent/screen/dewu_vocabulary.h"
#include "support/temp_dir.h"

namespace vtq {
namespace {

ValueNode node(std::string value, Bounds bounds, std::string resource_id = "") {
  ValueNode n;
  n.text = value;
  n.value = std::move(value);
  n.bounds = std::move(bounds);
  n.resource_id = std::move(resource_id);
  return n;
}

std::vector<std::string> values(const std::vector<ValueNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.value);
  return out;
}

using Values = std::vector<std::string>;

TEST(NodesWithValue, TakesTextElseDescriptionAndDropsNodesWithNeither) {
  testing::TempDir dir;
  const auto path = dir.path() / "dump.xml";
  std::ofstream(path)
      << "<hierarchy>"
         "<node text=\"\" content-desc=\"¥899\" bounds=\"[0,0][10,10]\"/>"
         "<node text=\"标题\" content-desc=\"desc\" bounds=\"[0,10][10,20]\"/>"
         "<node text=\" \" content-desc=\"\" resource-id=\"a:id/tvPrice\""
         "      bounds=\"[0,20][10,30]\"/>"
         "<node text=\"no bounds\"/>"
         "<node text=\"\u200b已售 12\" bounds=\"[0,30][10,40]\" clickable=\"true\"/>"
         "</hierarchy>";
  const auto nodes = nodes_with_value(path);
  EXPECT_EQ(values(nodes), (Values{"¥899", "标题", "已售 12"}));
  EXPECT_EQ(nodes[0].text, "");
  EXPECT_EQ(nodes[0].content_desc, "¥899");
  EXPECT_EQ(nodes[1].content_desc, "desc");
  EXPECT_TRUE(nodes[2].clickable);
  EXPECT_EQ(nodes[2].bounds, (Bounds{0, 30, 10, 40}));
  EXPECT_TRUE(find_nodes_by_resource_ids(nodes, DEWU_SKU_PRICE_IDS).empty());

  std::ofstream(path) << "<hierarchy><node";
  EXPECT_THROW(nodes_with_value(path), DumpParseError);
  EXPECT_THROW(nodes_with_value(dir.path() / "absent.xml"), DumpReadError);
}

TEST(ResourceIds, MatchAnyAndFindKeepInputOrder) {
  const std::vector<ValueNode> nodes = {
      node("a", {0, 0, 1, 1}, "com.shizhuang.duapp:id/tvPrice"),
      node("b", {0, 0, 1, 1}, "com.shizhuang.duapp:id/tvName"),
      node("c", {0, 0, 1, 1}, "com.shizhuang.duapp:id/tvMlPrice"),
      node("d", {0, 0, 1, 1}, "com.shizhuang.duapp:id/tvPriceTag"),
  };
  EXPECT_TRUE(match_any_resource_id(nodes[0], DEWU_SKU_PRICE_IDS));
  EXPECT_FALSE(match_any_resource_id(nodes[0], std::span<const std::string_view>()));
  EXPECT_TRUE(match_any_resource_id(nodes[0], {""}));
  // A plain suffix test: "Price" ends tvPrice and tvMlPrice but not tvPriceTag.
  EXPECT_EQ(values(find_nodes_by_resource_ids(nodes, {"Price"})), (Values{"a", "c"}));
  EXPECT_EQ(values(find_nodes_by_resource_ids(nodes, {"id/tvName", "id/tvPrice"})),
            (Values{"a", "b"}));
}

TEST(SplitColumns, SplitsAtXAndSortsEachColumnStably) {
  const std::vector<ValueNode> nodes = {
      node("r900", {540, 900, 1000, 950}), node("l800a", {0, 800, 500, 850}),
      node("l700", {539, 700, 600, 750}),  node("l800b", {10, 800, 500, 850}),
      node("r500", {700, 500, 1000, 550}),
  };
  const Columns columns = split_columns(nodes, 540);
  EXPECT_EQ(values(columns.left), (Values{"l700", "l800a", "l800b"}));
  EXPECT_EQ(values(columns.right), (Values{"r500", "r900"}));
  const Columns empty = split_columns({}, 540);
  EXPECT_TRUE(empty.left.empty());
  EXPECT_TRUE(empty.right.empty());
}

TEST(NodesWithin, ClosedHorizontallyHalfOpenOnTheTop) {
  const std::vector<ValueNode> nodes = {
      node("top at y_min", {0, 320, 540, 330}),   node("top at y_max", {0, 720, 540, 730}),
      node("bottom below", {0, 719, 540, 2000}),  node("one px too wide", {0, 400, 541, 410}),
      node("left of x_min", {-1, 400, 540, 410}), node("above", {0, 319, 540, 330}),
  };
  EXPECT_EQ(values(nodes_within(nodes, {.x_min = 0, .x_max = 540, .y_min = 320, .y_max = 720})),
            (Values{"top at y_min", "bottom below"}));
}

TEST(NearestBelow, SmallestTopInsideTheWindowFirstOnTies) {
  const ValueNode anchor = node("anchor", {0, 900, 100, 1000});
  auto any = [](const ValueNode&) { return true; };
  auto priced = [](const ValueNode& n) { return n.value.starts_with("¥"); };
  struct Case {
    const char* name;
    std::vector<ValueNode> nodes;
    std::function<bool(const ValueNode&)> predicate;
    int max_distance;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"window end included",
       {node("¥1401", {0, 1401, 1, 1}), node("¥1400", {0, 1400, 1, 1})},
       priced,
       400,
       "¥1400"},
      {"past the window", {node("¥1401", {0, 1401, 1, 1})}, priced, 400, std::nullopt},
      {"above the anchor", {node("¥899", {0, 899, 1, 1})}, priced, 400, std::nullopt},
      {"inside the anchor's height",
       {node("¥x", {0, 1100, 1, 1}), node("¥in", {0, 950, 1, 1})},
       priced,
       400,
       "¥in"},
      {"tie keeps input order",
       {node("¥a", {5, 1200, 1, 1}), node("¥b", {0, 1200, 1, 1})},
       priced,
       400,
       "¥a"},
      {"predicate filters",
       {node("text", {0, 1000, 1, 1}), node("¥2", {0, 1100, 1, 1})},
       priced,
       400,
       "¥2"},
      {"anchor itself qualifies", {anchor, node("x", {0, 950, 1, 1})}, any, 400, "anchor"},
      {"custom distance", {node("¥1101", {0, 1101, 1, 1})}, priced, 100, std::nullopt},
      {"empty", {}, any, 400, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = nearest_below(c.nodes, anchor, c.predicate, c.max_distance);
    EXPECT_EQ(got ? std::optional(got->value) : std::nullopt, c.want);
  }
  EXPECT_EQ(nearest_below({node("¥1400", {0, 1400, 1, 1})}, anchor, priced)->value, "¥1400");
}

TEST(DedupeBySignature, CollapsesSameValueAtSamePlaceAndOrdersByTopThenLeft) {
  const std::vector<ValueNode> nodes = {
      node("500", {0, 500, 100, 540}),    node("400", {0, 400, 100, 440}),
      node("400", {0, 400, 100, 440}),    node("other", {0, 400, 100, 440}),
      node("400", {0, 400, 100, 441}),    node("right", {200, 300, 300, 340}),
      node("left", {100, 300, 150, 340}),
  };
  const auto kept = dedupe_by_signature(nodes);
  EXPECT_EQ(values(kept), (Values{"left", "right", "400", "other", "400", "500"}));
  EXPECT_EQ(kept[4].bounds, (Bounds{0, 400, 100, 441}));
  EXPECT_TRUE(dedupe_by_signature({}).empty());
}

TEST(LargestNode, FirstOfTheLargestAreas) {
  EXPECT_FALSE(largest_node({}));
  const std::vector<ValueNode> nodes = {
      node("inverted", {10, 10, 5, 900}),
      node("a", {0, 0, 10, 10}),
      node("malformed", {0, 0, 1000}),
      node("b", {5, 5, 15, 15}),
  };
  EXPECT_EQ(largest_node(nodes)->value, "a");
  EXPECT_EQ(largest_node({node("zero", {10, 10, 5, 5})})->value, "zero");
}

TEST(Vocabulary, BandsIncludeBothEnds) {
  struct Case {
    Band band;
    int y;
    bool in;
  };
  for (const Case& c :
       {Case{DEWU_DETAIL_PRICE_BAND, 1150, true}, Case{DEWU_DETAIL_PRICE_BAND, 1400, true},
        Case{DEWU_DETAIL_PRICE_BAND, 1149, false}, Case{DEWU_DETAIL_PRICE_BAND, 1401, false},
        Case{DEWU_PANEL_PRICE_BAND, 800, true}, Case{DEWU_PANEL_PRICE_BAND, 1000, true},
        Case{DEWU_PANEL_PRICE_BAND, 799, false}, Case{DEWU_PANEL_PRICE_BAND, 1001, false}}) {
    SCOPED_TRACE(c.y);
    EXPECT_EQ(c.band.contains(c.y), c.in);
  }
}

}  // namespace
}  // namespace vtq
