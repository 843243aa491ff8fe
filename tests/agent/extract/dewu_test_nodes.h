/*
 * Builds text nodes from a string, a box and an optional resource id, so tests need no captured
 * screen.
 */
#pragma once
// Hand-built value nodes for the Dewu extractor tests.

#include <string>
#include <string_view>

#include "agent/screen/node_geometry.h"

namespace vtq::testing {

inline ValueNode vnode(std::string_view value, int x1, int y1, int x2, int y2,
                       std::string_view resource_id = "") {
  ValueNode node;
  node.text = std::string(value);
  node.value = std::string(value);
  // An empty id stays empty instead of becoming a bare package prefix.
  node.resource_id =
      resource_id.empty() ? std::string() : "com.shizhuang.duapp:id/" + std::string(resource_id);
  node.class_name = "android.widget.TextView";
  node.bounds = {x1, y1, x2, y2};
  return node;
}

}  // namespace vtq::testing
