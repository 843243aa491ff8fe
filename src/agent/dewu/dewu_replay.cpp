// Extraction over saved dumps: the same steps as collect(), each reading the dump the flow wrote
// at that step instead of asking the phone for a fresh one.

#include "agent/dewu/dewu_replay.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "agent/dewu/dewu_source.h"
#include "agent/dewu/dewu_waits.h"
#include "agent/extract/dewu_pages.h"

namespace vtq::dewu {
namespace {

namespace fs = std::filesystem;

// "sku_panel_try<T>_<NN>.xml" as (T, NN); absent for any other name.
std::optional<std::pair<int, int>> panel_wait_number(const std::string& name) {
  if (!name.starts_with(REPLAY_PANEL_PREFIX) || !name.ends_with(".xml")) return std::nullopt;
  const std::string middle =
      name.substr(REPLAY_PANEL_PREFIX.size(), name.size() - REPLAY_PANEL_PREFIX.size() - 4);
  const auto cut = middle.find('_');
  if (cut == std::string::npos || cut == 0 || cut + 1 == middle.size()) return std::nullopt;
  const std::string tries = middle.substr(0, cut), number = middle.substr(cut + 1);
  const auto digits = [](const std::string& text) {
    return text.size() <= 4 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(tries) || !digits(number)) return std::nullopt;
  return std::pair{std::atoi(tries.c_str()), std::atoi(number.c_str())};
}

// A panel wait ends at the first dump that shows the panel, so the last dump of the last try is
// the one it returned, when it returned one.
std::optional<fs::path> open_panel_dump(const fs::path& attempt_dir) {
  std::optional<std::pair<std::pair<int, int>, fs::path>> last;
  for (const auto& entry : fs::directory_iterator(attempt_dir)) {
    const auto number = panel_wait_number(entry.path().filename().string());
    if (number && (!last || *number > last->first)) last = {{*number, entry.path()}};
  }
  if (!last || !dewu_sku_panel_open(last->second)) return std::nullopt;
  return last->second;
}

}  // namespace

std::string_view page_kind(const fs::path& dump) {
  if (login_wall_open(dump)) return "login_wall";
  if (risk_control_triggered(dump)) return "risk_control";
  if (dewu_sku_panel_open(dump)) return "sku_panel";
  if (dewu_detail_page_ready(dump)) return "detail";
  // The results page keeps the search field above its cards.
  if (dewu_search_page_ready(dump)) {
    const std::string xml = read_dump_file(dump);
    const bool cards =
        parse_node_by_resource_id(xml, DEWU_SEARCH_RESULT_TITLE_ID).has_value() ||
        std::any_of(DEWU_SEARCH_ACCURATE_TITLE_IDS.begin(), DEWU_SEARCH_ACCURATE_TITLE_IDS.end(),
                    [&](std::string_view id) { return parse_node_by_resource_id(xml, id); });
    return cards ? "search_results" : "search_page";
  }
  if (dewu_home_ready(dump)) return "home";
  return "other";
}

ProductSnapshot replay_attempt(const fs::path& attempt_dir) {
  const fs::path detail = attempt_dir / REPLAY_DETAIL_DUMP;
  if (!fs::is_regular_file(detail))
    throw std::runtime_error("没有详情页 dump（" + std::string(REPLAY_DETAIL_DUMP) +
                             "）：这次尝试没有走到采集");
  assert_page_usable(detail);
  ProductSnapshot snapshot = extract_product_detail(detail);
  // A single-spec product never had its panel looked for past this dump.
  if (const fs::path current = attempt_dir / REPLAY_CURRENT_DUMP; fs::is_regular_file(current))
    assert_page_usable(current);
  const std::optional<fs::path> panel = open_panel_dump(attempt_dir);
  if (!panel) return snapshot;
  const std::vector<SkuTile> tiles = capacity_tiles(extract_sku_tiles(*panel));
  std::vector<SkuQuote> quotes;
  for (std::size_t index = 1; index <= tiles.size(); ++index) {
    const SkuTile& tile = tiles[index - 1];
    const std::optional<std::string> spec = normalize_spec(tile.spec);
    if (!spec || spec->empty()) continue;
    // A missing dump is one the flow could not take: it skipped that tile too.
    const fs::path selected = attempt_dir / selected_dump_name(index);
    if (!fs::is_regular_file(selected)) continue;
    quotes.push_back(quote_selected_tile(tile, *spec, selected));
  }
  add_sku_quotes(snapshot, std::move(quotes));
  return snapshot;
}

ProductSnapshot replay_dump(const fs::path& dump) {
  assert_page_usable(dump);
  if (dewu_sku_panel_open(dump)) {
    ProductSnapshot snapshot;
    snapshot.price = extract_panel_main_price(dump);
    add_sku_quotes(snapshot, extract_sku_quotes(dump));
    return snapshot;
  }
  return extract_product_detail(dump);
}

}  // namespace vtq::dewu
