#pragma once
// Reading uiautomator dumps: the UI nodes of a dump, lookups by resource id and by text, centres,
// areas, a validity test and a raw keyword search. Stateless: every call reads its file afresh.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vtq {

// A dump file that is missing or unreadable, or whose bytes are not valid UTF-8.
class DumpReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The bytes are not valid UTF-8 (a reading error, never a parse error).
class DumpEncodingError : public DumpReadError {
 public:
  using DumpReadError::DumpReadError;
};

// The text is not well-formed XML.
class DumpParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Bounds count or shape is unusable for a centre or an area (not exactly four numbers).
class BoundsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// All digit runs of a bounds text, in order; a well-formed one holds x1, y1, x2, y2.
using Bounds = std::vector<int>;

// A screen point in pixels.
struct Point {
  int x = 0;
  int y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};
std::ostream& operator<<(std::ostream& os, const Point& p);

// One bounded "node" element of a dump.
struct UiNode {
  std::string text;          // cleaned "text"
  std::string content_desc;  // cleaned "content-desc"
  std::string resource_id;   // "resource-id" as written
  std::string class_name;    // "class" as written
  bool clickable = false;    // attribute exactly "true"
  bool selected = false;     // attribute exactly "true"
  Bounds bounds;             // parse_bounds of "bounds"
};

// The record find_node_by_resource_id returns: raw bounds text, hint and centre.
struct IdLookupNode {
  std::string text;                   // cleaned "text"
  std::string hint;                   // cleaned "hint"
  std::string content_desc;           // cleaned "content-desc"
  std::optional<std::string> bounds;  // raw "bounds"; absent when the attribute is missing
  std::optional<Point> center;        // centre of the bounds when they are a non-empty text
  std::string resource_id;            // "resource-id" as written
};

// Drops U+200B/U+FEFF, turns runs of display white space (agent/text/display_space.h, no-break
// space included) into one space, trims.
std::string clean_text(std::string_view text);

// Every maximal run of decimal digits (any script) as a non-negative integer, in order.
// Values beyond INT_MAX saturate at INT_MAX.
Bounds parse_bounds(std::string_view bounds_text);

// Centre ((x1 + x2) // 2, (y1 + y2) // 2) of a bounds text; BoundsError unless exactly 4 numbers.
Point bounds_center(std::string_view bounds_text);

// True when the actual id equals the wanted id or ends with it (an empty wanted id matches all).
bool resource_id_matches(std::string_view actual_id, std::string_view wanted_id);

// id-lookup node of the first "node" element whose resource id matches, bounded or not.
// Throws DumpReadError (incl. DumpEncodingError) or DumpParseError.
std::optional<IdLookupNode> find_node_by_resource_id(const std::filesystem::path& dump_path,
                                                     std::string_view wanted_id);

// UI nodes of every "node" element with a non-empty "bounds", in document order.
// Throws DumpReadError (incl. DumpEncodingError) or DumpParseError.
std::vector<UiNode> collect_ui_nodes(const std::filesystem::path& dump_path);

// First UI node (document order) for which the predicate holds, or absent.
std::optional<UiNode> find_first_ui_node(const std::filesystem::path& dump_path,
                                         const std::function<bool(const UiNode&)>& predicate);

// Display value of a UI node: its text, or its content description only when the text is empty.
const std::string& display_value(const UiNode& node);

// Centre of the first UI node whose display value equals one of the texts, or absent.
std::optional<Point> find_node_center_any_text(const std::filesystem::path& dump_path,
                                               std::span<const std::string_view> texts);
std::optional<Point> find_node_center_any_text(const std::filesystem::path& dump_path,
                                               std::initializer_list<std::string_view> texts);

// Centre of the node's bounds; absent for an absent node. BoundsError unless exactly 4 numbers.
std::optional<Point> center_from_node(const UiNode* node);
std::optional<Point> center_from_node(const std::optional<UiNode>& node);
Point center_from_node(const UiNode& node);

// max(0, x2 - x1) * max(0, y2 - y1); BoundsError unless exactly 4 numbers.
std::int64_t node_area(const UiNode& node);

// True when the file exists, is not empty and parses as XML. Throws DumpReadError when the file
// cannot be read or is not valid UTF-8.
bool is_valid_ui_xml(const std::filesystem::path& path);

// True when the raw file text holds at least one keyword (no keywords: false). Does not parse.
// Throws DumpReadError (incl. DumpEncodingError).
bool ui_xml_contains(const std::filesystem::path& dump_path,
                     std::span<const std::string_view> keywords);
bool ui_xml_contains(const std::filesystem::path& dump_path,
                     std::initializer_list<std::string_view> keywords);

// ---- In-memory forms: for callers that read a dump once and ask several questions of it. ----

// The whole file as bytes, checked to be UTF-8. Throws DumpReadError / DumpEncodingError.
std::string read_dump_file(const std::filesystem::path& path);

// collect_ui_nodes over bytes already read. Throws DumpEncodingError or DumpParseError.
std::vector<UiNode> parse_ui_nodes(std::string_view xml);

// find_node_by_resource_id over bytes already read.
std::optional<IdLookupNode> parse_node_by_resource_id(std::string_view xml,
                                                      std::string_view wanted_id);

// True when the bytes parse as XML. Throws DumpEncodingError for bytes that are not UTF-8.
bool xml_parses(std::string_view xml);

}  // namespace vtq
