// Any byte string is a dump: the reader answers or raises its own errors, never crashes or hangs,
// and what it returns holds the reader's invariants.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/screen/dump_reader.h"
#include "agent/screen/node_geometry.h"
#include "agent/text/utf8.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Cleaned text has no zero-width characters, no leading, trailing or doubled whitespace.
void check_clean(const std::string& s) {
  check(vtq::clean_text(s) == s);
  if (s.empty()) return;
  check(s.front() != ' ' && s.back() != ' ');
  check(s.find("  ") == std::string::npos);
  check(s.find("\u200b") == std::string::npos && s.find("\ufeff") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const bool utf8 = vtq::is_valid_utf8(bytes);
  // Invalid bytes pass through clean_text unchanged, so only UTF-8 text cleans to a fixed point.
  const std::string cleaned = vtq::clean_text(bytes);
  if (utf8) check_clean(cleaned);
  for (int n : vtq::parse_bounds(bytes)) check(n >= 0);
  bool parses = false;
  try {
    parses = vtq::xml_parses(bytes);
    check(utf8);
  } catch (const vtq::DumpEncodingError&) {
    check(!utf8);
    return 0;
  }

  try {
    const auto nodes = vtq::parse_ui_nodes(bytes);
    check(parses);
    for (const auto& node : nodes) {
      check_clean(node.text);
      check_clean(node.content_desc);
      if (node.bounds.size() == 4) {
        check(vtq::node_area(node) >= 0);
        vtq::center_from_node(node);
      }
    }
    const auto values = vtq::value_nodes_of(nodes);
    for (const auto& v : values) check(!v.value.empty());
    const auto kept = vtq::dedupe_by_signature(values);
    check(kept.size() <= values.size());
    if (!values.empty()) check(vtq::largest_node(values).has_value());
    const auto columns = vtq::split_columns(values, 540);
    check(columns.left.size() + columns.right.size() == values.size());

    const auto first = vtq::parse_node_by_resource_id(bytes, "");
    if (!nodes.empty()) check(first.has_value());
    if (first) {
      check_clean(first->text);
      check(first->center.has_value() ==
            (first->bounds && vtq::parse_bounds(*first->bounds).size() == 4));
    }
  } catch (const vtq::DumpParseError&) {
    check(!parses);
  }
  return 0;
}
