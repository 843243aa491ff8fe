#pragma once
// Helpers shared by the Dewu extractor's translation units; not part of its interface.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "agent/screen/node_geometry.h"

namespace vtq::dewu_internal {

// Number of Unicode code points of a UTF-8 text.
std::size_t code_point_length(std::string_view text);

// Coordinate `i` of a bounds sequence; one the bounds do not hold reads as 0.
inline int coord(const Bounds& bounds, std::size_t i) {
  return i < bounds.size() ? bounds[i] : 0;
}

// Centre ((x1 + x2) // 2, (y1 + y2) // 2) of a node's bounds, rounded down.
inline Point center_of(const UiNode& node) {
  const auto half = [](std::int64_t a, std::int64_t b) {
    const std::int64_t sum = a + b;
    return static_cast<int>(sum >= 0 ? sum / 2 : (sum - 1) / 2);
  };
  return {half(node_x1(node), node_x2(node)), half(node_y1(node), node_y2(node))};
}

// True when `text` contains one of `needles` as a substring.
template <typename Needles>
bool contains_any(std::string_view text, const Needles& needles) {
  return std::any_of(std::begin(needles), std::end(needles),
                     [&](std::string_view needle) { return text.find(needle) != text.npos; });
}

// Node positions sorted by (y1, document position): lets band lookups binary-search on y1 and
// still meet equal tops in document order.
class TopIndex {
 public:
  explicit TopIndex(const std::vector<const ValueNode*>& nodes);

  // The nodes with low <= y1 <= high, ordered by (y1, document position).
  std::pair<std::vector<const ValueNode*>::const_iterator,
            std::vector<const ValueNode*>::const_iterator>
  range(std::int64_t low, std::int64_t high) const;

 private:
  std::vector<const ValueNode*> sorted_;
};

}  // namespace vtq::dewu_internal
