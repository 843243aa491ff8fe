/*
 * Turns UI nodes into value nodes, then filters, groups, ranks and dedupes them by position. Both
 * dump readers feed value_nodes_of, which drops nodes with nothing to show; the queries take such
 * vectors and can be chained on one another's results. They read single edges through the node_x1
 * to node_y2 accessors, so short bounds give 0 instead of an out-of-range read. The nodes they
 * return are copies that stay valid after the input vector is gone.
 */
#include "agent/screen/node_geometry.h"

#include <algorithm>
#include <set>
#include <tuple>
#include <utility>

namespace vtq {

namespace {

int coordinate(const UiNode& node, std::size_t index) {
  return index < node.bounds.size() ? node.bounds[index] : 0;
}

// Area for ranking: bounds that are not four numbers count as nothing rather than failing.
std::int64_t rank_area(const UiNode& node) {
  return node.bounds.size() == 4 ? node_area(node) : 0;
}

}  // namespace

int node_x1(const UiNode& node) {
  return coordinate(node, 0);
}
int node_y1(const UiNode& node) {
  return coordinate(node, 1);
}
int node_x2(const UiNode& node) {
  return coordinate(node, 2);
}
int node_y2(const UiNode& node) {
  return coordinate(node, 3);
}

std::vector<ValueNode> value_nodes_of(std::vector<UiNode> nodes) {
  std::vector<ValueNode> out;
  out.reserve(nodes.size());
  for (UiNode& node : nodes) {
    if (node.text.empty() && node.content_desc.empty()) continue;
    // The node moves into the base part here, so text and description must be read from v
    // afterwards, not from node.
    ValueNode v{std::move(node), {}};
    v.value = v.text.empty() ? v.content_desc : v.text;
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<ValueNode> parse_value_nodes(std::string_view xml) {
  return value_nodes_of(parse_ui_nodes(xml));
}

std::vector<ValueNode> nodes_with_value(const std::filesystem::path& dump_path) {
  return value_nodes_of(collect_ui_nodes(dump_path));
}

bool match_any_resource_id(const UiNode& node, std::span<const std::string_view> ids) {
  return std::any_of(ids.begin(), ids.end(), [&node](std::string_view id) {
    return resource_id_matches(node.resource_id, id);
  });
}

bool match_any_resource_id(const UiNode& node, std::initializer_list<std::string_view> ids) {
  // The span only borrows the list's backing array, which lives at least until this call returns.
  return match_any_resource_id(node, std::span(ids.begin(), ids.size()));
}

std::vector<ValueNode> find_nodes_by_resource_ids(const std::vector<ValueNode>& nodes,
                                                  std::span<const std::string_view> ids) {
  std::vector<ValueNode> out;
  for (const ValueNode& node : nodes) {
    if (match_any_resource_id(node, ids)) out.push_back(node);
  }
  return out;
}

std::vector<ValueNode> find_nodes_by_resource_ids(const std::vector<ValueNode>& nodes,
                                                  std::initializer_list<std::string_view> ids) {
  return find_nodes_by_resource_ids(nodes, std::span(ids.begin(), ids.size()));
}

Columns split_columns(const std::vector<ValueNode>& nodes, int split_x) {
  Columns columns;
  for (const ValueNode& node : nodes) {
    (node_x1(node) < split_x ? columns.left : columns.right).push_back(node);
  }
  auto by_top = [](const ValueNode& a, const ValueNode& b) { return node_y1(a) < node_y1(b); };
  std::stable_sort(columns.left.begin(), columns.left.end(), by_top);
  std::stable_sort(columns.right.begin(), columns.right.end(), by_top);
  return columns;
}

std::vector<ValueNode> nodes_within(const std::vector<ValueNode>& nodes, const Within& area) {
  std::vector<ValueNode> out;
  for (const ValueNode& node : nodes) {
    const int y1 = node_y1(node);
    // Horizontally the whole node must fit, but vertically only its top edge counts, so a tall
    // node may reach past y_max. The open upper end keeps stacked bands disjoint: with bands 320
    // to 720 and 720 to 1000, a node at y1 = 720 falls only in the second.
    if (node_x1(node) >= area.x_min && node_x2(node) <= area.x_max && y1 >= area.y_min &&
        y1 < area.y_max) {
      out.push_back(node);
    }
  }
  return out;
}

std::optional<ValueNode> nearest_below(const std::vector<ValueNode>& nodes, const ValueNode& anchor,
                                       const std::function<bool(const ValueNode&)>& predicate,
                                       int max_distance) {
  // Starts at the anchor's top, not its bottom, so nodes beside it on the same row qualify, and so
  // does the anchor itself if it is in the list and the predicate accepts it.
  const long long low = node_y1(anchor);
  // Widened before adding so a large max_distance cannot overflow int. An anchor from y 300 to 360
  // with distance 400 gives the window 300 to 760.
  const long long high = static_cast<long long>(node_y2(anchor)) + max_distance;
  const ValueNode* best = nullptr;
  for (const ValueNode& node : nodes) {
    const int y1 = node_y1(node);
    // The predicate comes last, so it runs only for nodes inside the window.
    if (y1 < low || y1 > high || !predicate(node)) continue;
    if (!best || y1 < node_y1(*best)) best = &node;
  }
  if (!best) return std::nullopt;
  return *best;
}

std::vector<ValueNode> dedupe_by_signature(const std::vector<ValueNode>& nodes) {
  std::vector<const ValueNode*> order;
  order.reserve(nodes.size());
  // Sorting pointers avoids moving whole nodes about; only the survivors are copied.
  for (const ValueNode& node : nodes) order.push_back(&node);
  std::stable_sort(order.begin(), order.end(), [](const ValueNode* a, const ValueNode* b) {
    return std::pair(node_y1(*a), node_x1(*a)) < std::pair(node_y1(*b), node_x1(*b));
  });
  // A value node always has a value, so the signature is the value and every bound integer.
  std::set<std::pair<std::string_view, const Bounds*>,
           bool (*)(const std::pair<std::string_view, const Bounds*>&,
                    const std::pair<std::string_view, const Bounds*>&)>
      seen([](const auto& a, const auto& b) {
        // Compares the bounds' contents, not their addresses. The keys borrow from the input
        // nodes, which outlive the set.
        return std::tie(a.first, *a.second) < std::tie(b.first, *b.second);
      });
  std::vector<ValueNode> out;
  for (const ValueNode* node : order) {
    // Equal bounds mean equal sort keys, so the stable sort leaves duplicates in input order and
    // the earliest one is kept.
    if (seen.emplace(node->value, &node->bounds).second) out.push_back(*node);
  }
  return out;
}

std::optional<ValueNode> largest_node(const std::vector<ValueNode>& nodes) {
  const ValueNode* best = nullptr;
  std::int64_t best_area = 0;
  for (const ValueNode& node : nodes) {
    const std::int64_t area = rank_area(node);
    // Taking the first node unconditionally means a non-empty list gives a result even when every
    // area is 0.
    if (!best || area > best_area) {
      best = &node;
      best_area = area;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

}  // namespace vtq
