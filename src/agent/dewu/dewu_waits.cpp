// Pauses, the generic wait and the readiness predicates of the Dewu screens.

#include "agent/dewu/dewu_waits.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "agent/adb/adb_controller.h"

namespace vtq {

double scaled_seconds(double seconds, bool fast_mode) {
  if (!fast_mode) return seconds;
  return std::max(MIN_SLEEP_SECONDS, seconds * FAST_MODE_SCALE);
}

void scaled_sleep(Clock& clock, double seconds, bool fast_mode) {
  clock.sleep(Clock::Seconds(scaled_seconds(seconds, fast_mode)));
}

std::string numbered_dump_name(std::string_view name, int number) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%02d", number);
  std::string out(name);
  out += '_';
  out += digits;
  out += ".xml";
  return out;
}

std::optional<std::filesystem::path> wait_for(ADBController& adb,
                                              const std::filesystem::path& output_dir,
                                              const DumpPredicate& predicate,
                                              const WaitOptions& options) {
  bool login_seen = false;
  std::optional<std::filesystem::path> last_dump;
  bool latest_dumped = false;  // the latest attempt's dump is last_dump
  for (int attempt = 1; attempt <= options.attempts; ++attempt) {
    const std::filesystem::path dump = output_dir / numbered_dump_name(options.name, attempt);
    // A failed dump is a failed attempt; the controller has already reported it.
    const bool dumped = adb.dump_ui(dump);
    latest_dumped = dumped;
    if (dumped && predicate(dump)) return dump;
    if (dumped) {
      last_dump = dump;
      handle_lock_screen(adb, dump);
      login_seen = login_seen || login_wall_open(dump);
    } else if (!adb.phone_lost().empty()) {
      // adb no longer sees the phone: nothing later in this scrape can reach it.
      throw PhoneNotReady(std::string(ADB_PHONE_LOST_CAUSE) + adb.phone_lost());
    } else if (adb.consecutive_dump_timeouts() >= ADB_DUMP_TIMEOUT_LIMIT) {
      break;
    }
    scaled_sleep(adb.clock(), options.interval, options.fast_mode);
  }
  // The screen never came because the app wants a login: retrying cannot help.
  if (login_seen) throw LoginRequired(std::string(LOGIN_REQUIRED_MESSAGE));
  // The app is up but names its views otherwise: another version, which no retry changes. Its
  // version is asked only here, so a wait that passes sends nothing more.
  if (last_dump && app_ids_unknown(*last_dump)) {
    const auto version = adb.installed_version(std::string(DEWU_PACKAGE));
    throw PhoneNotReady(unknown_app_version_cause(version.value_or("")));
  }
  // Only a screen the phone showed last says why: after a failed dump, the dump's cause stands.
  if (latest_dumped && options.failed_page_cause) {
    const std::string cause = options.failed_page_cause(*last_dump);
    if (!cause.empty()) adb.note_cause(cause);
  }
  return std::nullopt;
}

std::string unknown_app_version_cause(std::string_view version_name) {
  std::string cause = "得物 版本 ";
  cause += version_name.empty() ? std::string_view("未知") : version_name;
  cause += " 的页面无法识别";
  return cause;
}

namespace {

bool has_node_with_any_id(std::string_view xml, std::span<const std::string_view> ids) {
  return std::any_of(ids.begin(), ids.end(), [&](std::string_view id) {
    return parse_node_by_resource_id(xml, id).has_value();
  });
}

// Every resource id the node looks for on the app's screens.
template <typename... Lists>
std::vector<std::string_view> joined(const Lists&... lists) {
  std::vector<std::string_view> ids;
  (ids.insert(ids.end(), lists.begin(), lists.end()), ...);
  return ids;
}

const std::vector<std::string_view>& known_app_ids() {
  static const std::vector<std::string_view> ids =
      joined(DEWU_HOME_SEARCH_RESOURCE_IDS, DEWU_SEARCH_INPUT_IDS, DEWU_SEARCH_ACCURATE_TITLE_IDS,
             DEWU_SEARCH_ACCURATE_PRICE_IDS, DEWU_SEARCH_ITEM_PRICE_IDS, DEWU_BUY_BUTTON_IDS,
             DEWU_SKU_PANEL_IDS, DEWU_SKU_ITEM_IDS, DEWU_SKU_ML_PRICE_IDS, DEWU_SKU_PRICE_IDS,
             POPUP_CLOSE_RESOURCE_IDS);
  return ids;
}

}  // namespace

bool app_ids_unknown(const std::filesystem::path& dump) {
  const std::string xml = read_dump_file(dump);
  std::string package_mark = "package=\"";
  package_mark += DEWU_PACKAGE;
  package_mark += '"';
  std::string id_mark = "resource-id=\"";
  id_mark += DEWU_PACKAGE;
  id_mark += ":id/";
  if (xml.find(package_mark) == std::string::npos || xml.find(id_mark) == std::string::npos)
    return false;
  const auto& known = known_app_ids();
  return std::none_of(known.begin(), known.end(), [&](std::string_view id) {
    return parse_node_by_resource_id(xml, id).has_value();
  });
}

bool dewu_home_ready(const std::filesystem::path& dump) {
  const std::string xml = read_dump_file(dump);
  if (has_node_with_any_id(xml, DEWU_HOME_SEARCH_RESOURCE_IDS)) return true;
  const auto nodes = parse_ui_nodes(xml);
  return std::any_of(nodes.begin(), nodes.end(), [](const UiNode& node) {
    const std::string& value = display_value(node);
    return std::find(DEWU_HOME_SEARCH_TEXTS.begin(), DEWU_HOME_SEARCH_TEXTS.end(), value) !=
           DEWU_HOME_SEARCH_TEXTS.end();
  });
}

bool dewu_search_page_ready(const std::filesystem::path& dump) {
  return has_node_with_any_id(read_dump_file(dump), DEWU_SEARCH_INPUT_IDS);
}

bool dewu_detail_page_ready(const std::filesystem::path& dump) {
  const std::string xml = read_dump_file(dump);
  const bool buy_mark =
      has_node_with_any_id(xml, DEWU_BUY_BUTTON_IDS) ||
      std::any_of(DEWU_BUY_BUTTON_TEXTS.begin(), DEWU_BUY_BUTTON_TEXTS.end(),
                  [&](std::string_view text) { return xml.find(text) != std::string::npos; });
  if (!buy_mark) return false;
  // Only the half-width yen sign marks a rendered price; the full-width one does not count.
  const auto nodes = parse_ui_nodes(xml);
  return std::any_of(nodes.begin(), nodes.end(), [](const UiNode& node) {
    return display_value(node).find("\u00a5") != std::string::npos;
  });
}

bool dewu_detail_page_without_price(const std::filesystem::path& dump) {
  const std::string xml = read_dump_file(dump);
  if (!has_node_with_any_id(xml, DEWU_BUY_BUTTON_IDS)) return false;
  const auto nodes = parse_ui_nodes(xml);
  return std::none_of(nodes.begin(), nodes.end(), [](const UiNode& node) {
    return display_value(node).find("\u00a5") != std::string::npos;
  });
}

bool dewu_sku_panel_open(const std::filesystem::path& dump) {
  const std::string xml = read_dump_file(dump);
  return has_node_with_any_id(xml, DEWU_SKU_PANEL_IDS) ||
         has_node_with_any_id(xml, DEWU_SKU_ITEM_IDS);
}

bool dewu_detail_activity(ADBController& adb) {
  const std::string activity = adb.current_activity();
  return std::any_of(
      DEWU_DETAIL_ACTIVITY_KEYWORDS.begin(), DEWU_DETAIL_ACTIVITY_KEYWORDS.end(),
      [&](std::string_view keyword) { return activity.find(keyword) != std::string::npos; });
}

}  // namespace vtq
