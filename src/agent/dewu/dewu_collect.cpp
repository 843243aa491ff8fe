// Collecting an open detail page: the page's facts, then one quote per capacity option from
// the SKU panel.

#include <algorithm>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "agent/adb/adb_controller.h"
#include "agent/dewu/dewu_source.h"
#include "agent/extract/dewu_pages.h"

namespace vtq::dewu {
namespace {

using detail::pause;
using detail::print_progress;
using std::filesystem::path;

// Turns the detail page on the phone into one ProductSnapshot. collect() dumps and guards the
// page, reads its facts from that dump, and then lets the SKU panel add one quote per capacity
// tile. The panel steps run in a fixed order: open it, read the tiles from the dump that showed it
// open, tap and dump each usable tile, and close it. Each tile's dump gets a numbered name, which
// replay_attempt() relies on to rebuild the same quotes without a phone. Login walls and risk
// control surface as exceptions from assert_page_usable(), while a missing panel just yields no
// quotes.
std::string price_text(const std::optional<Price>& price) {
  return price ? std::to_string(*price) : "None";
}

// Leaves beside the dumps the node taken as the main price, so that a wrong band shows on the
// screenshot at a glance. Never fails the collection: a file that cannot be written is left out.
void keep_main_price(const path& output_dir, const path& dump, const path& screenshot,
                     const ValueNode& main, const std::vector<UiNode>& screen) {
  // The screen size is inferred from the furthest right and bottom node edges: nodes ending at
  // (1080, 2400) and (540, 300) give 1080 by 2400. An empty node list gives 0 by 0.
  int width = 0;
  int height = 0;
  for (const UiNode& node : screen) {
    width = std::max(width, node_x2(node));
    height = std::max(height, node_y2(node));
  }
  nlohmann::ordered_json out;
  out["dump"] = dump.filename().string();
  std::error_code ec;
  out["screenshot"] = std::filesystem::is_regular_file(screenshot, ec)
                          ? nlohmann::ordered_json(screenshot.filename().string())
                          : nlohmann::ordered_json(nullptr);
  out["bounds"] = {node_x1(main), node_y1(main), node_x2(main), node_y2(main)};
  out["text"] = main.value;
  const std::optional<Price> price = parse_price(main.value);
  out["price"] = price ? nlohmann::ordered_json(*price) : nlohmann::ordered_json(nullptr);
  out["screen"] = {width, height};
  const path target = output_dir / MAIN_PRICE_FILE_NAME;
  const path temporary = output_dir / (std::string(MAIN_PRICE_FILE_NAME) + ".tmp");
  {
    // The inner block closes the stream before the rename, and writing to a temporary name keeps a
    // half-written file from appearing under the final one.
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    // The replace handler matters because dump() throws on invalid UTF-8 by default, and screen
    // text that is badly encoded would then abort the collection.
    file << out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    if (!file) return;
  }
  std::filesystem::rename(temporary, target, ec);
  if (ec) std::filesystem::remove(temporary, ec);
}

}  // namespace

// Returns nothing only when the detail dump fails. The caller must already have the detail page
// open.
std::optional<ProductSnapshot> collect(ADBController& adb, const path& output_dir,
                                       bool collect_skus, bool fast_mode) {
  const path dump = output_dir / "detail_snapshot.xml";
  if (!adb.dump_ui(dump)) {
    print_progress(adb, "[ERROR] 详情页 dump 失败");
    return std::nullopt;
  }
  // Photographed before the guard, so a guarded page leaves its screenshot for the operator.
  const path screenshot = output_dir / "detail_snapshot.png";
  adb.screencap(screenshot);
  assert_page_usable(dump);
  std::vector<UiNode> screen = collect_ui_nodes(dump);
  const std::vector<ValueNode> nodes = value_nodes_of(screen);
  ProductSnapshot snapshot = extract_product_detail(nodes);
  if (const ValueNode* main = find_main_price(nodes, DEWU_DETAIL_PRICE_BAND))
    keep_main_price(output_dir, dump, screenshot, *main, screen);
  // Comes after the page's own facts are extracted, since opening the panel changes what the phone
  // shows.
  if (collect_skus) add_sku_quotes(snapshot, collect_sku_quotes(adb, output_dir, fast_mode));
  print_progress(adb, "采集完成：" + snapshot.title + " 价格=" + price_text(snapshot.price) +
                          " 规格数=" + std::to_string(snapshot.skus.size()) +
                          " 库存=" + snapshot.stock_status);
  return snapshot;
}

// Returns the dump in which the panel was seen open, so callers can read tiles from it without
// dumping again. It is absent when the page cannot be dumped, no entry is found or the tries run
// out.
std::optional<path> open_sku_panel(ADBController& adb, const path& output_dir, bool fast_mode) {
  dismiss_popups(adb, output_dir, DEWU_PANEL_POPUP_ROUNDS, fast_mode);
  const path current = output_dir / "detail_current.xml";
  if (!adb.dump_ui(current)) return std::nullopt;
  // Guarded again because this is a new dump: a login wall may have come up since collect()
  // checked its own.
  assert_page_usable(current);
  std::optional<Point> entry = find_node_center_any_text(current, DEWU_DETAIL_SIZE_ENTRY_TEXTS);
  if (!entry) entry = find_node_center_any_text(current, DEWU_BUY_BUTTON_TEXTS);
  if (!entry) {
    print_progress(adb, "[WARN] 未找到规格入口，按单规格商品处理");
    return std::nullopt;
  }
  for (int attempt = 1; attempt <= DEWU_SKU_PANEL_TRIES; ++attempt) {
    // Each try taps the point found before the loop; the entry is not located again.
    adb.tap(entry->x, entry->y);
    pause(adb, DEWU_PAUSE_AFTER_PANEL_TAP, fast_mode);
    dismiss_popups(adb, output_dir, DEWU_PANEL_POPUP_ROUNDS, fast_mode);
    // The try number goes into the dump names, so a later try does not overwrite an earlier one,
    // and replay_attempt() can pick the last dump of the last try.
    if (auto panel = wait_for(adb, output_dir, dewu_sku_panel_open,
                              {.name = "sku_panel_try" + std::to_string(attempt),
                               .attempts = DEWU_SKU_PANEL_WAIT_ATTEMPTS,
                               .fast_mode = fast_mode}))
      return panel;
    print_progress(adb, "[WARN] 规格面板未出现，重试 " + std::to_string(attempt) + "/" +
                            std::to_string(DEWU_SKU_PANEL_TRIES));
  }
  return std::nullopt;
}

std::vector<SkuQuote> collect_sku_quotes(ADBController& adb, const path& output_dir,
                                         bool fast_mode) {
  const auto panel = open_sku_panel(adb, output_dir, fast_mode);
  if (!panel) return {};
  // All tiles come from this one dump: the panel is not scrolled.
  const std::vector<SkuTile> tiles = capacity_tiles(extract_sku_tiles(*panel));
  if (tiles.empty()) {
    print_progress(adb, "[WARN] 规格面板里没找到容量维度，按单规格处理");
    close_sku_panel(adb, panel, fast_mode);
    return {};
  }
  std::vector<std::string> raw_texts;
  for (const SkuTile& tile : tiles) raw_texts.push_back(tile.spec);
  print_progress(
      adb, "容量规格 " + std::to_string(tiles.size()) + " 个：" + detail::quoted_list(raw_texts));

  std::vector<SkuQuote> quotes;
  // Counting starts at 1 and follows tile positions, not quotes. If tile 2 has no usable spec,
  // tile 3 still writes dump number 3, which is where replay_attempt() looks for it.
  for (std::size_t index = 1; index <= tiles.size(); ++index) {
    const SkuTile& tile = tiles[index - 1];
    const std::optional<std::string> spec = normalize_spec(tile.spec);
    if (!spec || spec->empty()) continue;  // the position number still counts this tile
    adb.tap(tile.center.x, tile.center.y);
    pause(adb, DEWU_PAUSE_AFTER_TILE_TAP, fast_mode);
    const path selected = output_dir / selected_dump_name(index);
    // A failed dump costs this tile its quote, and the loop goes on with the next.
    if (!adb.dump_ui(selected)) {
      print_progress(adb, "[WARN] " + *spec + " 选中后 dump 失败");
      continue;
    }
    SkuQuote quote = quote_selected_tile(tile, *spec, selected);
    if (quote.stock_status == STOCK_UNKNOWN)
      print_progress(adb, "[WARN] " + *spec + " 未解析到价格，且页面没有缺货标记");
    print_progress(adb, *spec + " → " + price_text(quote.price) + " (" + quote.stock_status + ")");
    quotes.push_back(std::move(quote));
  }
  close_sku_panel(adb, panel, fast_mode);
  return quotes;
}

std::string selected_dump_name(std::size_t index) {
  return numbered_dump_name("sku_selected", static_cast<int>(index));
}

// Shared by the live flow and the replay, so it works from the tile and a saved dump alone. The
// quote carries the normalized spec, with the tile's original text kept in raw_text.
SkuQuote quote_selected_tile(const SkuTile& tile, const std::string& spec, const path& selected) {
  std::optional<Price> price = extract_panel_main_price(selected);
  // The estimate is a fallback for when the panel shows no main price; a per-ml price of zero
  // counts as none.
  if (!price && tile.ml_price && *tile.ml_price != 0)
    price = estimate_from_ml_price(spec, *tile.ml_price);
  std::string stock_status{STOCK_IN_STOCK};
  // Out-of-stock texts are consulted only without a price, so a tile with a price, even an
  // estimated one, is in stock.
  if (!price) {
    stock_status =
        ui_xml_contains(selected, DEWU_OUT_OF_STOCK_TEXTS) ? STOCK_OUT_OF_STOCK : STOCK_UNKNOWN;
  }
  return SkuQuote{
      .spec = spec, .price = price, .stock_status = stock_status, .raw_text = tile.spec};
}

void add_sku_quotes(ProductSnapshot& snapshot, std::vector<SkuQuote> quotes) {
  snapshot.skus = std::move(quotes);
  // Without quotes the page's price and stock status stay as they were. Leaving here also matters
  // because all_of is true for an empty list, which would mark the product out of stock.
  if (snapshot.skus.empty()) return;
  // A price read from the page wins; the quotes only fill a gap.
  if (!snapshot.price) snapshot.price = snapshot.lowest_price();
  const bool all_out =
      std::all_of(snapshot.skus.begin(), snapshot.skus.end(),
                  [](const SkuQuote& quote) { return quote.stock_status == STOCK_OUT_OF_STOCK; });
  // A single quote that is in stock or unknown keeps the page's own status.
  if (all_out) snapshot.stock_status = STOCK_OUT_OF_STOCK;
}

void close_sku_panel(ADBController& adb, const std::optional<path>& panel_dump, bool fast_mode) {
  if (panel_dump) {
    // Only the panel's own close button is tapped; BACK may leave the detail page as well.
    for (std::string_view id : DEWU_SKU_PANEL_IDS) {
      // The id list also serves other purposes, so entries without "Close" in them are passed
      // over; the match is case-sensitive.
      if (id.find("Close") == std::string_view::npos) continue;
      const auto node = find_node_by_resource_id(*panel_dump, id);
      if (!node || !node->center) continue;
      adb.tap(node->center->x, node->center->y);
      pause(adb, DEWU_PAUSE_AFTER_PANEL_CLOSE, fast_mode);
      return;
    }
  }
  // Reached when there is no panel dump or it holds no close button with a known centre.
  adb.back();
  pause(adb, DEWU_PAUSE_AFTER_PANEL_CLOSE, fast_mode);
}

}  // namespace vtq::dewu
