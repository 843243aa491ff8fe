// Dewu SKU panel: option tiles with their group and prices, capacity tiles, the
// panel's main price and quotes estimated from one panel dump.

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>

#include "agent/extract/dewu_pages.h"
#include "agent/extract/dewu_pages_internal.h"

namespace vtq {
namespace {

// Turns the text nodes of an open option panel into tiles, and the tiles into one price quote per
// capacity option. Tiles are found by resource id, then joined with a heading and up to two prices
// purely by position, using indexes sorted by top edge. For quotes, the capacity tiles are
// selected, their text is normalised and a missing price is estimated from the per-unit one; quote
// lists can then be merged by spec text. The indexes hold pointers into the caller's node vector,
// which must stay unchanged while tiles are built.
constexpr int TILE_PAIR_MARGIN_X = 40;

std::vector<const ValueNode*> matching(const std::vector<ValueNode>& nodes,
                                       std::span<const std::string_view> ids) {
  std::vector<const ValueNode*> out;
  for (const ValueNode& node : nodes) {
    if (match_any_resource_id(node, ids)) out.push_back(&node);
  }
  return out;
}

// The candidate of `index` below the tile (smallest top, then document order) that lies within
// the tile's width widened by the margin and begins at most TILE_PAIR_MAX_DY below it.
const ValueNode* paired_node(const dewu_internal::TopIndex& index, const ValueNode& tile) {
  // The sums are done in 64 bits so that extreme coordinates cannot overflow int. A tile spanning
  // x 100 to 300 and y 1000 to 1080 accepts a node lying wholly within x 60 to 340 whose top is
  // between 1000 and 1170. Starting at the tile's own top admits a price drawn inside the tile.
  const std::int64_t x_min = std::int64_t{node_x1(tile)} - TILE_PAIR_MARGIN_X;
  const std::int64_t x_max = std::int64_t{node_x2(tile)} + TILE_PAIR_MARGIN_X;
  const auto [first, last] =
      index.range(node_y1(tile), std::int64_t{node_y2(tile)} + TILE_PAIR_MAX_DY);
  for (auto it = first; it != last; ++it) {
    if (node_x1(**it) >= x_min && node_x2(**it) <= x_max) return *it;
  }
  return nullptr;
}

}  // namespace

nlohmann::ordered_json sku_tile_to_json(const SkuTile& tile) {
  auto price = [](const std::optional<Price>& p) {
    // A default-constructed value is JSON null, so the key stays in the object when the price is
    // absent.
    return p ? nlohmann::ordered_json(*p) : nlohmann::ordered_json();
  };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["group"] = tile.group;
  out["spec"] = tile.spec;
  out["selected"] = tile.selected;
  out["ml_price"] = price(tile.ml_price);
  out["price"] = price(tile.price);
  out["bounds"] = tile.bounds;
  out["center"] = {tile.center.x, tile.center.y};
  return out;
}

std::vector<SkuTile> extract_sku_tiles(const std::vector<ValueNode>& nodes) {
  std::vector<const ValueNode*> labels;
  for (const ValueNode& node : nodes) {
    if (std::find(DEWU_SKU_GROUP_LABELS.begin(), DEWU_SKU_GROUP_LABELS.end(), node.value) !=
        DEWU_SKU_GROUP_LABELS.end()) {
      labels.push_back(&node);
    }
  }
  const dewu_internal::TopIndex labels_by_top(labels);
  const dewu_internal::TopIndex ml_prices(matching(nodes, DEWU_SKU_ML_PRICE_IDS));
  const dewu_internal::TopIndex tile_prices(matching(nodes, DEWU_SKU_PRICE_IDS));

  std::vector<SkuTile> tiles;
  for (const ValueNode& tile :
       dedupe_by_signature(find_nodes_by_resource_ids(nodes, DEWU_SKU_ITEM_IDS))) {
    // The lowest label at or above the tile's top; of equal tops the first in document order.
    std::string group;
    const auto [first, last] = labels_by_top.range(INT32_MIN, node_y1(tile));
    if (first != last) {
      // The last node of the range has the lowest top, but among equal tops it is the last in
      // document order, so a second lookup on that top fetches the first. With labels at 400, 900
      // and 900, a tile at 950 takes the earlier of the two at 900. A tile above all labels keeps
      // an empty group.
      const int top = node_y1(**(last - 1));
      group = (*labels_by_top.range(top, top).first)->value;
    }
    // Pairing does not use up a price node, so two tiles whose ranges both cover it get the same
    // price.
    const ValueNode* ml = paired_node(ml_prices, tile);
    const ValueNode* price = paired_node(tile_prices, tile);
    tiles.push_back(SkuTile{
        .group = std::move(group),
        .spec = tile.value,
        .selected = tile.selected,
        .ml_price = ml != nullptr ? parse_price(ml->value) : std::nullopt,
        .price = price != nullptr ? parse_price(price->value) : std::nullopt,
        .bounds = tile.bounds,
        .center = dewu_internal::center_of(tile),
    });
  }
  std::stable_sort(tiles.begin(), tiles.end(), [](const SkuTile& a, const SkuTile& b) {
    using dewu_internal::coord;
    return std::pair(coord(a.bounds, 1), coord(a.bounds, 0)) <
           std::pair(coord(b.bounds, 1), coord(b.bounds, 0));
  });
  return tiles;
}

std::vector<SkuTile> extract_sku_tiles(const std::filesystem::path& dump) {
  return extract_sku_tiles(nodes_with_value(dump));
}

std::vector<SkuTile> capacity_tiles(const std::vector<SkuTile>& tiles) {
  std::vector<SkuTile> out;
  for (const SkuTile& tile : tiles) {
    if (std::find(DEWU_SKU_CAPACITY_GROUPS.begin(), DEWU_SKU_CAPACITY_GROUPS.end(), tile.group) !=
        DEWU_SKU_CAPACITY_GROUPS.end()) {
      out.push_back(tile);
    }
  }
  // The text test is only a fallback: a single tile in a capacity group is enough to leave out the
  // tiles of other groups, even those whose text looks like a quantity.
  if (!out.empty()) return out;
  for (const SkuTile& tile : tiles) {
    if (detail::is_spec_like(tile.spec)) out.push_back(tile);
  }
  return out;
}

std::optional<Price> extract_panel_main_price(const std::vector<ValueNode>& nodes) {
  const ValueNode* main = find_main_price(nodes, DEWU_PANEL_PRICE_BAND);
  return main != nullptr ? parse_price(main->value) : std::nullopt;
}

std::optional<Price> extract_panel_main_price(const std::filesystem::path& dump) {
  return extract_panel_main_price(nodes_with_value(dump));
}

std::vector<SkuQuote> extract_sku_quotes(const std::vector<ValueNode>& nodes) {
  std::vector<SkuQuote> quotes;
  for (const SkuTile& tile : capacity_tiles(extract_sku_tiles(nodes))) {
    std::optional<std::string> spec = normalize_spec(tile.spec);
    // Text without a normalised spec gives no quote, so there may be fewer quotes than capacity
    // tiles.
    if (!spec) continue;
    std::optional<Price> price = tile.price;
    // Only an absent price is estimated. A displayed zero counts as present, stays in the quote
    // and marks it out of stock below. The estimate reads the spec, so it has to come before the
    // spec is moved into the quote.
    if (!price && tile.ml_price) price = estimate_from_ml_price(*spec, *tile.ml_price);
    const bool priced = price.has_value() && *price != 0;
    quotes.push_back(SkuQuote{
        .spec = std::move(*spec),
        .price = price,
        .sku_id = std::nullopt,
        .stock_status = std::string(priced ? STOCK_IN_STOCK : STOCK_OUT_OF_STOCK),
        .raw_text = tile.spec,
    });
  }
  return quotes;
}

std::vector<SkuQuote> extract_sku_quotes(const std::filesystem::path& dump) {
  return extract_sku_quotes(nodes_with_value(dump));
}

std::vector<SkuQuote> merge_sku_quotes(const std::vector<SkuQuote>& existing,
                                       const std::vector<SkuQuote>& incoming) {
  // std::map orders UTF-8 keys byte by byte, which is code point order.
  std::map<std::string, SkuQuote> held;
  for (const SkuQuote& quote : existing) held.insert_or_assign(quote.spec, quote);
  for (const SkuQuote& quote : incoming) {
    // try_emplace leaves a held quote untouched. An unpriced "50ml" is replaced by an incoming one
    // at 300, while one already held at 280 stays at 280.
    auto [it, inserted] = held.try_emplace(quote.spec, quote);
    if (!inserted && !it->second.price && quote.price) it->second = quote;
  }
  std::vector<SkuQuote> out;
  out.reserve(held.size());
  for (auto& [spec, quote] : held) out.push_back(std::move(quote));
  return out;
}

}  // namespace vtq
