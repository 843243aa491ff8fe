// Popup dismissal and the page guards against login walls and risk control.

#include <algorithm>
#include <string>

#include "agent/adb/adb_controller.h"
#include "agent/dewu/dewu_waits.h"
#include "agent/platform/console.h"

namespace vtq {
namespace {

bool contains_any(std::string_view xml, std::span<const std::string_view> keywords) {
  return std::any_of(keywords.begin(), keywords.end(), [&](std::string_view keyword) {
    return xml.find(keyword) != std::string_view::npos;
  });
}

bool ends_with_any(std::string_view text, std::initializer_list<std::string_view> suffixes) {
  return std::any_of(suffixes.begin(), suffixes.end(),
                     [&](std::string_view suffix) { return text.ends_with(suffix); });
}

bool is_overlay(const std::vector<UiNode>& nodes) {
  return !nodes.empty() && nodes.size() <= OVERLAY_MAX_NODES;
}

std::optional<Point> textless_center(const std::vector<UiNode>& nodes) {
  if (nodes.empty() || nodes.size() > POPUP_MAX_NODES_WHEN_TEXTLESS) return std::nullopt;
  const bool any_text = std::any_of(nodes.begin(), nodes.end(), [](const UiNode& node) {
    return !node.text.empty() || !node.content_desc.empty();
  });
  if (any_text) return std::nullopt;
  const UiNode* control = nullptr;
  for (const UiNode& node : nodes) {
    if (!node.clickable || !ends_with_any(node.class_name, {"Button", "TextView", "ImageView"}))
      continue;
    if (control) return std::nullopt;  // two candidates: not sure which one closes it
    control = &node;
  }
  if (!control) return std::nullopt;
  return center_from_node(*control);
}

std::optional<Point> first_center_with_text(const std::vector<UiNode>& nodes,
                                            std::span<const std::string_view> texts) {
  for (const UiNode& node : nodes) {
    const std::string& value = display_value(node);
    if (std::find(texts.begin(), texts.end(), value) != texts.end()) return center_from_node(node);
  }
  return std::nullopt;
}

// The close target of one popup round, or absent when nothing on the screen should be tapped.
std::optional<Point> popup_close_target(const std::filesystem::path& dump) {
  const std::string xml = read_dump_file(dump);
  for (std::string_view id : POPUP_CLOSE_RESOURCE_IDS) {
    const auto node = parse_node_by_resource_id(xml, id);
    if (node && node->center) return node->center;
  }
  const auto nodes = parse_ui_nodes(xml);
  // Close texts such as "知道了" also sit on ordinary pages; look for them only where a popup
  // is known to be up.
  if (contains_any(xml, POPUP_SIGNATURE_TEXTS) || is_overlay(nodes)) {
    if (auto target = first_center_with_text(nodes, POPUP_CLOSE_TEXTS)) return target;
  }
  return textless_center(nodes);
}

}  // namespace

int dismiss_popups(ADBController& adb, const std::filesystem::path& output_dir, int rounds,
                   bool fast_mode) {
  int closed = 0;
  for (int round = 1; round <= rounds; ++round) {
    const std::filesystem::path dump = output_dir / numbered_dump_name("popup_check", round);
    if (!adb.dump_ui(dump)) break;
    // The lock screen's "取消" is no popup's: tapping it only brings the lock back.
    if (handle_lock_screen(adb, dump)) continue;
    const auto target = popup_close_target(dump);
    if (!target) break;
    adb.tap(target->x, target->y);
    ++closed;
    scaled_sleep(adb.clock(), POPUP_CLOSE_PAUSE_SECONDS, fast_mode);
  }
  if (closed > 0) print_line("[popup] 关闭了 " + std::to_string(closed) + " 个弹窗");
  return closed;
}

bool login_wall_open(const std::filesystem::path& dump) {
  return ui_xml_contains(dump, DEWU_LOGIN_WALL_TEXTS);
}

bool risk_control_triggered(const std::filesystem::path& dump) {
  return ui_xml_contains(dump, DEWU_RISK_CONTROL_TEXTS);
}

void assert_page_usable(const std::filesystem::path& dump) {
  if (login_wall_open(dump)) throw LoginRequired(std::string(LOGIN_REQUIRED_MESSAGE));
  if (risk_control_triggered(dump)) throw RiskControlTriggered(std::string(RISK_CONTROL_MESSAGE));
}

namespace detail {

bool is_overlay_window(const std::filesystem::path& dump) {
  return is_overlay(collect_ui_nodes(dump));
}

std::optional<Point> textless_popup_close_center(const std::filesystem::path& dump) {
  return textless_center(collect_ui_nodes(dump));
}

}  // namespace detail
}  // namespace vtq
