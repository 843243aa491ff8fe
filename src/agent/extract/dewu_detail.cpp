// Dewu detail page extraction and the price tests shared by the three Dewu screens.

#include "agent/extract/dewu_pages.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "agent/extract/dewu_pages_internal.h"
#include "agent/text/display_space.h"

namespace vtq {
namespace {

// Lengths are in code points, not bytes, so a Chinese character counts as one although it takes
// three bytes.
constexpr std::size_t PRICE_NODE_MAX_CODE_POINTS = 12;
constexpr std::size_t TITLE_MIN_CODE_POINTS = 10;
// Largest distance between the tops of a label and its value for them to share a row; exactly 30
// still counts.
constexpr int ARTICLE_ROW_MAX_DY = 30;

// The two yen signs in UTF-8: a text without either can never be price-like, which spares the
// regex engine the vast majority of a page's nodes.
constexpr std::string_view YEN = "\xC2\xA5";
constexpr std::string_view FULLWIDTH_YEN = "\xEF\xBF\xA5";

// Textual replacement, also inside brackets, so the class put in must be valid nested in a set as
// well as on its own.
std::string with_whitespace(std::string_view pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && i + 1 < pattern.size() && pattern[i + 1] == 's') {
      out += WHITESPACE_REGEX_CLASS;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// A compiled pattern; `\s` is the display-text whitespace set, `\d` any Unicode decimal digit.
class Pattern {
 public:
  // Each pattern is built on the first call of its accessor below, so a malformed one throws there
  // and not at program start.
  explicit Pattern(std::string_view pattern) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parse_error{};
    pattern_.reset(icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8(with_whitespace(pattern)), 0, parse_error, status));
    if (U_FAILURE(status)) throw std::logic_error("bad extractor pattern");
  }

  // True when the pattern is found anywhere in the text.
  bool search(std::string_view text) const {
    UErrorCode status = U_ZERO_ERROR;
    // The matcher refers to this string without copying it, so it has to be a named local that
    // outlives the matcher.
    const icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
    std::unique_ptr<icu::RegexMatcher> matcher(pattern_->matcher(input, status));
    // An engine error reads as "not found" and never reaches the caller.
    return U_SUCCESS(status) && matcher->find(status) && U_SUCCESS(status);
  }

  // The text with the first match removed.
  std::string remove_first(std::string_view text) const {
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
    std::unique_ptr<icu::RegexMatcher> matcher(pattern_->matcher(input, status));
    // On an engine error the text comes back unchanged, so a title is kept with its marker rather
    // than lost.
    if (U_FAILURE(status)) return std::string(text);
    const icu::UnicodeString replaced = matcher->replaceFirst(icu::UnicodeString(), status);
    if (U_FAILURE(status)) return std::string(text);
    std::string out;
    replaced.toUTF8String(out);
    return out;
  }

 private:
  std::unique_ptr<icu::RegexPattern> pattern_;
};

// Needs a digit after the sign: "¥ 129" matches, a lone "¥" does not.
const Pattern& price_like_pattern() {
  static const Pattern pattern("[\u00A5\uFFE5]\\s*\\d");
  return pattern;
}

// Finds prices per amount, such as "¥12.5/ml" or "¥8 / 片".
const Pattern& unit_price_pattern() {
  static const Pattern pattern("/\\s*(?:ml|ML|g|G|克|片)");
  return pattern;
}

// Either a number with a unit, as in "50ml" or "1.5 g", or one of the set and packaging words
// without any number.
const Pattern& spec_like_pattern() {
  static const Pattern pattern(
      "\\d+(?:\\.\\d+)?\\s*(?:ml|ML|g|G|克|片|支|条)|套装|礼盒|正装|小样|原盒");
  return pattern;
}

// Anchored at the end, so only a closing plus goes, with the spaces and middle dots before it:
// "A+B · +" becomes "A+B".
const Pattern& title_marker_pattern() {
  static const Pattern pattern("[\\s\u00B7]*\\+\\s*$");
  return pattern;
}

// The remainder after an article-number key, without surrounding spaces and colons.
std::string_view strip_label_separators(std::string_view text) {
  // Compared as a whole three-byte sequence; removing single bytes could cut a neighbouring
  // character in half.
  constexpr std::string_view FULLWIDTH_COLON = "\xEF\xBC\x9A";
  bool changed = true;
  // One separator goes per pass, so mixed runs in any order are consumed: "： : DQ4312" ends as
  // "DQ4312". The result is a view into the caller's text.
  while (changed && !text.empty()) {
    changed = false;
    if (text.front() == ' ' || text.front() == ':') {
      text.remove_prefix(1);
      changed = true;
    } else if (text.starts_with(FULLWIDTH_COLON)) {
      text.remove_prefix(FULLWIDTH_COLON.size());
      changed = true;
    }
  }
  changed = true;
  while (changed && !text.empty()) {
    changed = false;
    if (text.back() == ' ' || text.back() == ':') {
      text.remove_suffix(1);
      changed = true;
    } else if (text.ends_with(FULLWIDTH_COLON)) {
      text.remove_suffix(FULLWIDTH_COLON.size());
      changed = true;
    }
  }
  return text;
}

}  // namespace

namespace dewu_internal {

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "￥99" has five bytes and
// gives 3.
std::size_t code_point_length(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Sorts pointers, so the nodes must outlive the index. The stable sort keeps nodes with equal tops
// in their given order.
TopIndex::TopIndex(const std::vector<const ValueNode*>& nodes) : sorted_(nodes) {
  std::stable_sort(sorted_.begin(), sorted_.end(), [](const ValueNode* a, const ValueNode* b) {
    return node_y1(*a) < node_y1(*b);
  });
}

std::pair<std::vector<const ValueNode*>::const_iterator,
          std::vector<const ValueNode*>::const_iterator>
TopIndex::range(std::int64_t low, std::int64_t high) const {
  // Both bounds are inclusive: 100 to 200 covers tops of 100 and of 200. The iterators point into
  // this index and are valid only as long as it is.
  auto first = std::lower_bound(sorted_.begin(), sorted_.end(), low,
                                [](const ValueNode* n, std::int64_t y) { return node_y1(*n) < y; });
  if (high < low) return {first, first};
  auto last = std::upper_bound(first, sorted_.cend(), high,
                               [](std::int64_t y, const ValueNode* n) { return y < node_y1(*n); });
  return {first, last};
}

}  // namespace dewu_internal

namespace detail {

bool looks_like_price(std::string_view text) {
  if (text.find(YEN) == text.npos && text.find(FULLWIDTH_YEN) == text.npos) return false;
  return price_like_pattern().search(text);
}

// The pattern begins with a slash, so a text without one is settled before the regex engine is
// used.
bool is_unit_price(std::string_view text) {
  if (text.find('/') == text.npos) return false;
  return unit_price_pattern().search(text);
}

bool is_spec_like(std::string_view text) {
  return spec_like_pattern().search(text);
}

// The length limit keeps out sentences that merely mention a price, and the parse at the end
// guarantees callers a readable amount. "¥129" passes; "¥3.2/ml" fails as a unit price.
bool is_price_node(const ValueNode& node) {
  return looks_like_price(node.value) && !is_unit_price(node.value) &&
         dewu_internal::code_point_length(node.value) <= PRICE_NODE_MAX_CODE_POINTS &&
         parse_price(node.value).has_value();
}

// The pointers lead into the given vector, which must stay alive and unchanged while they are
// used.
std::vector<const ValueNode*> price_nodes(const std::vector<ValueNode>& nodes) {
  std::vector<const ValueNode*> out;
  for (const ValueNode& node : nodes) {
    if (is_price_node(node)) out.push_back(&node);
  }
  return out;
}

// Takes the first dearer price in node order that stands to the right of the main one on its row.
// With a main "¥899" spanning y 1000 to 1060 and ending at x 300, a "¥1299" at y 1010 to 1050 from
// x 320 is the answer.
std::optional<Price> find_market_price(const std::vector<ValueNode>& nodes, const ValueNode* main) {
  if (main == nullptr) return std::nullopt;
  const std::optional<Price> main_price = parse_price(main->value);
  if (!main_price) return std::nullopt;
  const int my1 = node_y1(*main);
  const int mx2 = node_x2(*main);
  const int my2 = node_y2(*main);
  for (const ValueNode& node : nodes) {
    // The main price is recognised by address, so it must point into this same vector, as the
    // result of find_main_price does.
    if (&node == main || !is_price_node(node)) continue;
    // Vertical ranges must truly overlap; boxes that only touch at an edge are on different rows.
    const bool on_row = node_y1(node) < my2 && node_y2(node) > my1;
    if (!on_row || node_x1(node) < mx2) continue;
    const std::optional<Price> price = parse_price(node.value);
    if (price && *price != 0 && *price > *main_price) return price;
  }
  return std::nullopt;
}

// Picks the topmost long text that is no price and starts at or below the bottom of the main
// price. Without a main price the search begins at y 0; with no match the title is empty.
std::string find_title(const std::vector<ValueNode>& nodes, const ValueNode* main) {
  const int baseline = main != nullptr ? node_y2(*main) : 0;
  const ValueNode* best = nullptr;
  for (const ValueNode& node : nodes) {
    if (node_y1(node) < baseline) continue;
    // Only a strictly higher node replaces the best so far, so the earlier one wins at equal tops.
    // The cheap position test also spares most text tests.
    if (best != nullptr && node_y1(node) >= node_y1(*best)) continue;
    if (dewu_internal::code_point_length(node.value) < TITLE_MIN_CODE_POINTS) continue;
    if (looks_like_price(node.value)) continue;
    best = &node;
  }
  return best != nullptr ? normalize_title(best->value) : std::string();
}

// The number may stand in the label's own text, after the key, or in a separate node on the same
// row; the label's own text is tried first.
std::optional<std::string> find_article_number(const std::vector<ValueNode>& nodes) {
  for (const ValueNode& label : nodes) {
    for (std::string_view key : DEWU_DETAIL_ARTICLE_NUMBER_KEYS) {
      const std::string_view value = label.value;
      if (!value.starts_with(key)) continue;
      const std::string_view inline_rest = strip_label_separators(value.substr(key.size()));
      if (!inline_rest.empty()) return std::string(inline_rest);
      // Labels are rare, so this scan runs a handful of times per page at most.
      const ValueNode* best = nullptr;
      for (const ValueNode& other : nodes) {
        if (&other == &label) continue;
        if (std::abs(node_y1(other) - node_y1(label)) > ARTICLE_ROW_MAX_DY) continue;
        // Compares left edges, so of the nodes starting level with or right of the label, the one
        // closest to it wins.
        if (node_x1(other) < node_x1(label)) continue;
        if (best == nullptr || node_x1(other) < node_x1(*best)) best = &other;
      }
      // A label without a neighbour does not end the search; the remaining keys and labels are
      // still tried.
      if (best != nullptr) return best->value;
    }
  }
  return std::nullopt;
}

std::optional<std::int64_t> find_sold_count(const std::vector<ValueNode>& nodes) {
  for (const ValueNode& node : nodes) {
    if (!dewu_internal::contains_any(node.value, DEWU_SOLD_COUNT_TEXTS)) continue;
    // A text with the sold wording but no readable count is passed over, and later nodes get their
    // turn.
    if (auto count = parse_sold_count(node.value)) return count;
  }
  return std::nullopt;
}

// One out-of-stock text anywhere on the page decides; a page without such a text, even an empty
// one, counts as in stock.
std::string detect_stock_status(const std::vector<ValueNode>& nodes) {
  const bool out = std::any_of(nodes.begin(), nodes.end(), [](const ValueNode& node) {
    return dewu_internal::contains_any(node.value, DEWU_OUT_OF_STOCK_TEXTS);
  });
  return std::string(out ? STOCK_OUT_OF_STOCK : STOCK_IN_STOCK);
}

}  // namespace detail

// The answer points into the nodes passed in and is null when none of them is a price node.
const ValueNode* find_main_price(const std::vector<ValueNode>& nodes, std::optional<Band> band) {
  const std::vector<const ValueNode*> candidates = detail::price_nodes(nodes);
  auto topmost_leftmost = [](const std::vector<const ValueNode*>& pool,
                             auto&& keep) -> const ValueNode* {
    const ValueNode* best = nullptr;
    for (const ValueNode* node : pool) {
      if (!keep(*node)) continue;
      // Ordered by top, then left: of two prices at y 500, the one at x 40 beats the one at x 300.
      // On a full tie the earlier node stays.
      if (best == nullptr ||
          std::pair(node_y1(*node), node_x1(*node)) < std::pair(node_y1(*best), node_x1(*best))) {
        best = node;
      }
    }
    return best;
  };
  // The band is a preference, not a filter: when no price starts inside it, the whole page is
  // searched.
  if (band) {
    const Band b = *band;
    if (const ValueNode* in_band = topmost_leftmost(
            candidates, [&](const ValueNode& node) { return b.contains(node_y1(node)); })) {
      return in_band;
    }
  }
  return topmost_leftmost(candidates, [](const ValueNode&) { return true; });
}

std::string normalize_title(std::string_view text) {
  const std::string without_marker = title_marker_pattern().remove_first(text);
  return std::string(trim_display_whitespace(without_marker));
}

// The main price is found first because the title and the market price are located relative to it.
ProductSnapshot extract_product_detail(const std::vector<ValueNode>& nodes) {
  const ValueNode* main = find_main_price(nodes, DEWU_DETAIL_PRICE_BAND);
  ProductSnapshot snapshot;
  snapshot.title = detail::find_title(nodes, main);
  snapshot.article_number = detail::find_article_number(nodes);
  snapshot.price = main != nullptr ? parse_price(main->value) : std::nullopt;
  snapshot.market_price = detail::find_market_price(nodes, main);
  snapshot.sold_count = detail::find_sold_count(nodes);
  // Without a price the product counts as out of stock, whatever the page's texts say.
  snapshot.stock_status =
      snapshot.price ? detail::detect_stock_status(nodes) : std::string(STOCK_OUT_OF_STOCK);
  snapshot.raw = nlohmann::ordered_json::object();
  snapshot.raw["node_count"] = nodes.size();
  return snapshot;
}

ProductSnapshot extract_product_detail(const std::filesystem::path& dump) {
  return extract_product_detail(nodes_with_value(dump));
}

}  // namespace vtq
