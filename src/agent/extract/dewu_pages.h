#pragma once
// Dewu page extraction: turns the value nodes of one UI dump into product facts, search cards
// and spec tiles. The page is read by position and text. Every path-based operation
// reads its dump once (nodes_with_value) and then works on the nodes in memory; the node-based
// overloads let a caller that already holds the nodes skip the read. The node-based operations
// never fail; the path-based ones let the reader's error for a bad dump pass unchanged.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/screen/dewu_vocabulary.h"
#include "agent/screen/dump_reader.h"
#include "agent/screen/node_geometry.h"
#include "agent/screen/product_snapshot.h"
#include "agent/screen/text_parsers.h"

namespace vtq {

// Layout defaults of the search results page and the tile pairing distance, in screen pixels.
inline constexpr int DEFAULT_COLUMN_SPLIT_X = 540;  // x that splits the two result columns
inline constexpr int DEFAULT_SCREEN_WIDTH = 1080;   // right edge of the right result column
inline constexpr int DEFAULT_SCREEN_BOTTOM = 2400;  // lower end of the last result card's band
inline constexpr int SEARCH_RESULT_MIN_Y = 320;     // waterfall titles starting higher are ignored
inline constexpr int TILE_PAIR_MAX_DY = 90;         // how far below a tile its price may begin

// Titles of the two-column search result list.
inline constexpr std::string_view DEWU_SEARCH_RESULT_TITLE_ID =
    "com.shizhuang.duapp:id/tvProductTitle";

inline constexpr std::string_view CARD_KIND_ACCURATE = "accurate";
inline constexpr std::string_view CARD_KIND_WATERFALL = "waterfall";

// One result of the search results page.
struct SearchCard {
  std::string title{};                  // value of the card's title node
  std::optional<Price> price{};         // the card's price
  std::string kind{};                   // "accurate" or "waterfall"
  std::optional<std::string> column{};  // waterfall cards only: "left" or "right"
  Bounds bounds{};                      // the title node's bounds
  Point center{};                       // centre of the title's bounds

  bool operator==(const SearchCard&) const = default;
};

// The card as a JSON object: accurate cards carry title, price, kind, bounds, center; waterfall
// cards title, price, kind, column, bounds, center (bounds and center as arrays, an absent price as
// null).
nlohmann::ordered_json search_card_to_json(const SearchCard& card);

// One option tile of the SKU panel.
struct SkuTile {
  std::string group{};              // the group label heading the tile's row, or empty
  std::string spec{};               // the tile's value as displayed
  bool selected = false;            // the tile node's selected state
  std::optional<Price> ml_price{};  // per-unit price paired with the tile
  std::optional<Price> price{};     // price paired with the tile
  Bounds bounds{};                  // the tile node's bounds
  Point center{};                   // centre of the tile's bounds

  bool operator==(const SkuTile&) const = default;
};

// The tile as a JSON object with its fields in declaration order.
nlohmann::ordered_json sku_tile_to_json(const SkuTile& tile);

// Layout of the search results page, given by name:
// extract_search_results(path, {.column_split_x = 360, .screen_width = 720}).
struct SearchLayout {
  int column_split_x = DEFAULT_COLUMN_SPLIT_X;
  int screen_width = DEFAULT_SCREEN_WIDTH;
  int screen_bottom = DEFAULT_SCREEN_BOTTOM;
};

// ---- Product detail page ----

// The snapshot of a detail page: title, main price, market price, article number, sold count,
// stock status and raw.node_count (the number of value nodes). Throws the reader's error.
ProductSnapshot extract_product_detail(const std::filesystem::path& dump);
ProductSnapshot extract_product_detail(const std::vector<ValueNode>& nodes);

// The topmost, then leftmost price node, looked for in `band` first and among all price nodes
// when none lies in it; nullptr when there is no price node. Points into `nodes`.
const ValueNode* find_main_price(const std::vector<ValueNode>& nodes,
                                 std::optional<Band> band = std::nullopt);

// The title without the trailing expand marker ("[\s·]*+\s*" at the end), trimmed.
std::string normalize_title(std::string_view text);

// ---- Search results page ----

// Accurate cards (ordered by x1) followed by waterfall cards (ordered by (y1, x1)); when the
// page has neither, long texts below SEARCH_RESULT_MIN_Y become waterfall titles. Throws the
// reader's error.
std::vector<SearchCard> extract_search_results(const std::filesystem::path& dump,
                                               const SearchLayout& layout = {});
std::vector<SearchCard> extract_search_results(const std::vector<ValueNode>& nodes,
                                               const SearchLayout& layout = {});

// The query's words as the best match counts them: lower-cased (Unicode case mapping) and split
// at runs of white space, empty pieces dropped.
std::vector<std::string> query_words(std::string_view query);
// How many of `words` the lower-cased `title` holds as substrings; a word given twice counts twice.
int title_hits(std::string_view title, const std::vector<std::string>& words);

// The card whose lower-cased title holds most query tokens; ties go to accurate cards, then
// the topmost, then the leftmost title, then the earlier card. Absent for no cards.
std::optional<SearchCard> pick_best_match(const std::vector<SearchCard>& cards,
                                          std::string_view query);

// ---- SKU panel ----

// The panel's tiles with their group, selection and paired prices, ordered by (y1, x1).
// Throws the reader's error.
std::vector<SkuTile> extract_sku_tiles(const std::filesystem::path& dump);
std::vector<SkuTile> extract_sku_tiles(const std::vector<ValueNode>& nodes);

// The tiles of a capacity group, or when there are none, the tiles whose text looks like a
// quantity or a set; in input order.
std::vector<SkuTile> capacity_tiles(const std::vector<SkuTile>& tiles);

// The price at the top of the panel (the panel band first, then any price node). Throws the
// reader's error.
std::optional<Price> extract_panel_main_price(const std::filesystem::path& dump);
std::optional<Price> extract_panel_main_price(const std::vector<ValueNode>& nodes);

// One quote per capacity tile of one panel dump, estimated from the per-unit price when the
// tile shows no price of its own. Throws the reader's error.
std::vector<SkuQuote> extract_sku_quotes(const std::filesystem::path& dump);
std::vector<SkuQuote> extract_sku_quotes(const std::vector<ValueNode>& nodes);

// The quotes of both sequences, one quote for each spec text (a priced quote replaces an unpriced
// one), sorted by their spec text, code point by code point.
std::vector<SkuQuote> merge_sku_quotes(const std::vector<SkuQuote>& existing,
                                       const std::vector<SkuQuote>& incoming);

// ---- Building blocks, exposed for tests ----
namespace detail {

// "[¥￥]\s*\d" occurs in the text.
bool looks_like_price(std::string_view text);
// "/\s*(?:ml|ML|g|G|克|片)" occurs in the text.
bool is_unit_price(std::string_view text);
// A quantity with a unit or a set word ("50ml", "礼盒装") occurs in the text.
bool is_spec_like(std::string_view text);
// Price-like, not a unit price, at most 12 code points, and parse_price gives a value.
bool is_price_node(const ValueNode& node);

// The price nodes of `nodes`, in input order (pointers into `nodes`).
std::vector<const ValueNode*> price_nodes(const std::vector<ValueNode>& nodes);

// The first price node right of `main` on its row that is non-zero and above its price.
std::optional<Price> find_market_price(const std::vector<ValueNode>& nodes, const ValueNode* main);
// The topmost text of 10+ code points below `main` (or anywhere without it), normalised.
std::string find_title(const std::vector<ValueNode>& nodes, const ValueNode* main);
// The article number after a "货号"/"商品货号" label, inline or on the label's row.
std::optional<std::string> find_article_number(const std::vector<ValueNode>& nodes);
// The first sold count of a node marked "已售", "人付款" or "销量".
std::optional<std::int64_t> find_sold_count(const std::vector<ValueNode>& nodes);
// "out_of_stock" when any value holds an out-of-stock text, otherwise "in_stock".
std::string detect_stock_status(const std::vector<ValueNode>& nodes);

// One horizontal row of cards: titles matching `title_ids`, each paired with a price below it.
std::vector<SearchCard> extract_card_group(const std::vector<ValueNode>& nodes,
                                           std::span<const std::string_view> title_ids,
                                           std::span<const std::string_view> price_ids,
                                           std::string_view kind);
// The two-column list: one card per title node, priced from the nodes of its band.
std::vector<SearchCard> extract_waterfall(const std::vector<ValueNode>& nodes,
                                          const std::vector<ValueNode>& title_nodes,
                                          const SearchLayout& layout = {});

}  // namespace detail
}  // namespace vtq
