// Dewu search results page: accurate cards, the two-column waterfall and the best match.

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>
#include <tuple>

#include "agent/extract/dewu_pages.h"
#include "agent/extract/dewu_pages_internal.h"
#include "agent/text/display_space.h"
#include "agent/text/utf8.h"

namespace vtq {
namespace {

// Builds result cards from the nodes of a search page and picks the one that fits a query best.
// Two layouts are read: a row of cards whose titles are paired with the nearest price below, and a
// two-column list in which a title owns the band down to the next title. Long texts stand in for
// titles only when both passes come back empty. A card's position is that of its title, and this
// position orders the cards and breaks ties. Query and titles go through the same lower-casing, so
// matching ignores case.
constexpr int ACCURATE_PAIR_MARGIN_X = 40;
constexpr int WATERFALL_CARD_MAX_HEIGHT = 400;
constexpr std::size_t FALLBACK_TITLE_MIN_CODE_POINTS = 8;

// Lower-cased with the full Unicode case mapping, independent of the process locale.
std::string unicode_lower(std::string_view text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(text);
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

// The pieces of `text` between runs of display-text whitespace; empty pieces dropped.
std::vector<std::string> split_on_whitespace(std::string_view text) {
  std::vector<std::string> tokens;
  std::size_t pos = 0;
  std::size_t token_start = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const DecodedCodePoint decoded = decode_utf8_at(text, pos);
    pos += decoded.length;
    // Bytes that do not decode are never separators and stay inside the current token.
    if (decoded.valid && is_display_whitespace(decoded.code_point)) {
      // A separator directly after another one finds an empty token and adds nothing. For "a  bc"
      // the first space at 1 closes "a" and moves the start to 2, the second at 2 closes nothing
      // and moves it to 3, and the end of the text closes "bc".
      if (at > token_start) tokens.emplace_back(text.substr(token_start, at - token_start));
      token_start = pos;
    }
  }
  if (text.size() > token_start) tokens.emplace_back(text.substr(token_start));
  return tokens;
}

SearchCard make_card(const ValueNode& title, std::optional<Price> price, std::string_view kind,
                     std::optional<std::string> column) {
  return SearchCard{.title = title.value,
                    .price = price,
                    .kind = std::string(kind),
                    .column = std::move(column),
                    .bounds = title.bounds,
                    .center = dewu_internal::center_of(title)};
}

}  // namespace

nlohmann::ordered_json search_card_to_json(const SearchCard& card) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["title"] = card.title;
  out["price"] = card.price ? nlohmann::ordered_json(*card.price) : nlohmann::ordered_json();
  out["kind"] = card.kind;
  // The key is left out rather than set to null, which is how accurate cards come to have no
  // column field.
  if (card.column) out["column"] = *card.column;
  out["bounds"] = card.bounds;
  out["center"] = {card.center.x, card.center.y};
  return out;
}

namespace detail {

std::vector<SearchCard> extract_card_group(const std::vector<ValueNode>& nodes,
                                           std::span<const std::string_view> title_ids,
                                           std::span<const std::string_view> price_ids,
                                           std::string_view kind) {
  const std::vector<ValueNode> titles =
      dedupe_by_signature(find_nodes_by_resource_ids(nodes, title_ids));
  std::vector<const ValueNode*> prices;
  for (const ValueNode& node : nodes) {
    if (match_any_resource_id(node, price_ids)) prices.push_back(&node);
  }
  // A card row holds a handful of titles; pairing each with the price list is cheap.
  std::vector<SearchCard> cards;
  cards.reserve(titles.size());
  for (const ValueNode& title : titles) {
    const std::int64_t lo = std::int64_t{node_x1(title)} - ACCURATE_PAIR_MARGIN_X;
    const std::int64_t hi = std::int64_t{node_x2(title)} + ACCURATE_PAIR_MARGIN_X;
    const ValueNode* best = nullptr;
    for (const ValueNode* price : prices) {
      const int x1 = node_x1(*price);
      // Only the price's left edge has to fall in the widened title range, so a wide price node
      // may extend past it. A title spanning x 100 to 400 accepts left edges from 60 to 440, at or
      // below the title's own top.
      if (x1 < lo || x1 > hi || node_y1(*price) < node_y1(title)) continue;
      // The strict comparison keeps the earlier node when two prices start at the same height. The
      // choice is made before parsing: if the chosen text yields no price, the card has none and
      // no other node is tried.
      if (best == nullptr || node_y1(*price) < node_y1(*best)) best = price;
    }
    const std::optional<Price> price =
        best != nullptr ? parse_price(best->value) : std::optional<Price>();
    cards.push_back(make_card(title, price, kind, std::nullopt));
  }
  std::stable_sort(cards.begin(), cards.end(), [](const SearchCard& a, const SearchCard& b) {
    return dewu_internal::coord(a.bounds, 0) < dewu_internal::coord(b.bounds, 0);
  });
  return cards;
}

std::vector<SearchCard> extract_waterfall(const std::vector<ValueNode>& nodes,
                                          const std::vector<ValueNode>& title_nodes,
                                          const SearchLayout& layout) {
  std::vector<ValueNode> anchors = dedupe_by_signature(title_nodes);
  // Done before the columns are split, so a dropped heading cannot cut short the band of a real
  // title.
  std::erase_if(anchors, [](const ValueNode& node) { return node_y1(node) < SEARCH_RESULT_MIN_Y; });
  const Columns columns = split_columns(anchors, layout.column_split_x);

  // One index over the page sorted by top edge: each card reads only the nodes of its band,
  // and a column's bands never overlap, so a column costs one pass over the page at most.
  std::vector<const ValueNode*> all;
  all.reserve(nodes.size());
  for (const ValueNode& node : nodes) all.push_back(&node);
  const dewu_internal::TopIndex by_top(all);

  std::vector<SearchCard> cards;
  auto process = [&](const std::vector<ValueNode>& column, std::string_view name, int x_min,
                     int x_max) {
    for (std::size_t i = 0; i < column.size(); ++i) {
      const ValueNode& anchor = column[i];
      const std::int64_t top = node_y1(anchor);
      const std::int64_t next =
          i + 1 < column.size() ? node_y1(column[i + 1]) : layout.screen_bottom;
      // The band ends at the next title of the same column, which relies on the column being
      // ordered by top edge. Titles at 600 and 900 give the first a band of 600 to 899. A last
      // title at 1800 ends at 2200 because of the height limit, before the default screen bottom
      // of 2400.
      const std::int64_t bottom = std::min(next, top + WATERFALL_CARD_MAX_HEIGHT);  // excluded

      std::vector<const ValueNode*> card_nodes;
      const auto [first, last] = by_top.range(top, bottom - 1);
      for (auto it = first; it != last; ++it) {
        // Nodes crossing the column's edges are left out, so a banner over the full width cannot
        // lend its price to a card.
        if (node_x1(**it) >= x_min && node_x2(**it) <= x_max) card_nodes.push_back(*it);
      }
      // Back to document order, which decides which price of the card counts.
      std::sort(card_nodes.begin(), card_nodes.end());

      std::vector<const ValueNode*> candidates;
      for (const ValueNode* node : card_nodes) {
        if (match_any_resource_id(*node, DEWU_SEARCH_ITEM_PRICE_IDS)) candidates.push_back(node);
      }
      // Without a node carrying a known price id, every text of the card is considered, the title
      // included; the filter below then picks out the price-like ones.
      if (candidates.empty()) candidates = card_nodes;

      std::optional<Price> price;
      for (const ValueNode* node : candidates) {
        if (!looks_like_price(node->value) || is_unit_price(node->value)) continue;
        // The assignment is intended: a failed parse leaves the price empty and moves on to the
        // next candidate, and the first success ends the search.
        if ((price = parse_price(node->value))) break;
      }
      cards.push_back(make_card(anchor, price, CARD_KIND_WATERFALL, std::string(name)));
    }
  };
  process(columns.left, "left", 0, layout.column_split_x);
  process(columns.right, "right", layout.column_split_x, layout.screen_width);

  // Cards arrive as the whole left column and then the whole right one. Sorting by top interleaves
  // them, so left titles at 600 and 1100 and a right one at 650 come out as 600, 650, 1100.
  std::stable_sort(cards.begin(), cards.end(), [](const SearchCard& a, const SearchCard& b) {
    using dewu_internal::coord;
    return std::pair(coord(a.bounds, 1), coord(a.bounds, 0)) <
           std::pair(coord(b.bounds, 1), coord(b.bounds, 0));
  });
  return cards;
}

}  // namespace detail

std::vector<SearchCard> extract_search_results(const std::vector<ValueNode>& nodes,
                                               const SearchLayout& layout) {
  std::vector<SearchCard> cards = detail::extract_card_group(
      nodes, DEWU_SEARCH_ACCURATE_TITLE_IDS, DEWU_SEARCH_ACCURATE_PRICE_IDS, CARD_KIND_ACCURATE);
  std::vector<ValueNode> titles;
  for (const ValueNode& node : nodes) {
    if (resource_id_matches(node.resource_id, DEWU_SEARCH_RESULT_TITLE_ID)) titles.push_back(node);
  }
  std::vector<SearchCard> waterfall = detail::extract_waterfall(nodes, titles, layout);

  if (cards.empty() && waterfall.empty()) {
    std::vector<ValueNode> fallback;
    for (const ValueNode& node : nodes) {
      if (node_y1(node) >= SEARCH_RESULT_MIN_Y &&
          dewu_internal::code_point_length(node.value) >= FALLBACK_TITLE_MIN_CODE_POINTS &&
          !detail::looks_like_price(node.value)) {
        fallback.push_back(node);
      }
    }
    waterfall = detail::extract_waterfall(nodes, fallback, layout);
  }
  cards.insert(cards.end(), std::make_move_iterator(waterfall.begin()),
               std::make_move_iterator(waterfall.end()));
  return cards;
}

std::vector<SearchCard> extract_search_results(const std::filesystem::path& dump,
                                               const SearchLayout& layout) {
  return extract_search_results(nodes_with_value(dump), layout);
}

std::vector<std::string> query_words(std::string_view query) {
  return split_on_whitespace(unicode_lower(query));
}

// The words must already be lower-cased, as query_words returns them, since only the title is
// converted here. An empty word would be found in every title and count as a hit.
int title_hits(std::string_view title, const std::vector<std::string>& words) {
  const std::string lowered = unicode_lower(title);
  int hits = 0;
  for (const std::string& word : words) {
    if (lowered.find(word) != std::string::npos) ++hits;
  }
  return hits;
}

std::optional<SearchCard> pick_best_match(const std::vector<SearchCard>& cards,
                                          std::string_view query) {
  if (cards.empty()) return std::nullopt;
  const std::vector<std::string> tokens = query_words(query);
  auto key = [&](const SearchCard& card) {
    const int hits = title_hits(card.title, tokens);
    const int kind_rank = card.kind == CARD_KIND_ACCURATE ? 0 : 1;
    // Tuples compare field by field and the smallest wins, so the hit count is negated. A
    // waterfall card with two hits, starting (-2, 1), beats an accurate one with a single hit,
    // starting (-1, 0). A query without words gives zero hits throughout, leaving kind and
    // position to decide.
    return std::tuple(-hits, kind_rank, dewu_internal::coord(card.bounds, 1),
                      dewu_internal::coord(card.bounds, 0));
  };
  std::size_t best = 0;
  auto best_key = key(cards[0]);
  for (std::size_t i = 1; i < cards.size(); ++i) {
    auto k = key(cards[i]);
    // Only a strictly smaller key takes over, so the earlier card stays on a full tie.
    if (k < best_key) {
      best = i;
      best_key = k;
    }
  }
  return cards[best];
}

}  // namespace vtq
