#pragma once
// Node geometry shared by the extractors: value nodes and the small position operations on them.
// Only nodes_with_value reads a file; the rest work on sequences and never change their input.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/screen/dump_reader.h"

namespace vtq {

// A UI node with its display value: text, or content description when the text is empty.
struct ValueNode : UiNode {
  std::string value;  // never empty
};

// Coordinates of a node's bounds; a coordinate the bounds do not hold reads as 0.
int node_x1(const UiNode& node);
int node_y1(const UiNode& node);
int node_x2(const UiNode& node);
int node_y2(const UiNode& node);

// Value nodes of a dump in document order (nodes with neither text nor description dropped).
// Lets the reader's errors (DumpReadError, DumpParseError) pass unchanged.
std::vector<ValueNode> nodes_with_value(const std::filesystem::path& dump_path);

// Value nodes of UI nodes already read (moved from), in their order.
std::vector<ValueNode> value_nodes_of(std::vector<UiNode> nodes);

// nodes_with_value over dump bytes already read.
std::vector<ValueNode> parse_value_nodes(std::string_view xml);

// True when the node's resource id matches one of the ids (equal or suffix); none: false.
bool match_any_resource_id(const UiNode& node, std::span<const std::string_view> ids);
bool match_any_resource_id(const UiNode& node, std::initializer_list<std::string_view> ids);

// Nodes matching one of the ids, in input order.
std::vector<ValueNode> find_nodes_by_resource_ids(const std::vector<ValueNode>& nodes,
                                                  std::span<const std::string_view> ids);
std::vector<ValueNode> find_nodes_by_resource_ids(const std::vector<ValueNode>& nodes,
                                                  std::initializer_list<std::string_view> ids);

// Two columns of a list: "left" holds nodes with x1 < split_x, "right" the others; each column
// sorted by y1, stable.
struct Columns {
  std::vector<ValueNode> left;
  std::vector<ValueNode> right;
};
Columns split_columns(const std::vector<ValueNode>& nodes, int split_x);

// Rectangle for nodes_within: x_min <= x1, x2 <= x_max, y_min <= y1 < y_max.
struct Within {
  int x_min = 0;
  int x_max = 0;
  int y_min = 0;
  int y_max = 0;
};
// Nodes inside the rectangle, in input order, e.g. nodes_within(n, {.x_min = 0, .x_max = 540,
// .y_min = 320, .y_max = 720}).
std::vector<ValueNode> nodes_within(const std::vector<ValueNode>& nodes, const Within& area);

inline constexpr int NEAREST_BELOW_MAX_DISTANCE = 400;

// The node with the smallest y1 among those passing the predicate with
// anchor.y1 <= y1 <= anchor.y2 + max_distance; first in input order on ties; absent if none.
std::optional<ValueNode> nearest_below(const std::vector<ValueNode>& nodes, const ValueNode& anchor,
                                       const std::function<bool(const ValueNode&)>& predicate,
                                       int max_distance = NEAREST_BELOW_MAX_DISTANCE);

// Nodes sorted by (y1, x1), stable, keeping the first of each (value, bounds) signature.
std::vector<ValueNode> dedupe_by_signature(const std::vector<ValueNode>& nodes);

// The node of largest area (malformed bounds count as 0); first on ties; absent when empty.
std::optional<ValueNode> largest_node(const std::vector<ValueNode>& nodes);

}  // namespace vtq
