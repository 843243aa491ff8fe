// Opening a product: cold start, search route and deeplink route.

#include <algorithm>
#include <cstdint>

#include "agent/adb/adb_controller.h"
#include "agent/dewu/dewu_source.h"
#include "agent/extract/dewu_pages.h"
#include "agent/scrape/scrape_driver.h"

namespace vtq::dewu {
namespace {

using detail::pause;
using detail::print_progress;
using std::filesystem::path;

// The search bar is tapped left of centre: its right part holds the scan and camera icons.
std::optional<Point> search_bar_point(const std::string& xml) {
  for (std::string_view id : DEWU_HOME_SEARCH_RESOURCE_IDS) {
    const auto node = parse_node_by_resource_id(xml, id);
    if (!node || !node->bounds || node->bounds->empty()) continue;
    const Bounds b = parse_bounds(*node->bounds);
    if (b.size() != 4) continue;
    const double x = b[0] + (b[2] - b[0]) * DEWU_HOME_SEARCH_TAP_RATIO;
    // Summed in 64 bits: coordinates saturate at INT_MAX, so two of them would overflow.
    return Point{static_cast<int>(x), static_cast<int>((std::int64_t{b[1]} + b[3]) / 2)};
  }
  return std::nullopt;
}

// A product page that never shows a price is the product's doing (taken off sale, not priced
// yet): no retry on the phone brings one.
std::string priceless_page_cause(const path& dump) {
  return dewu_detail_page_without_price(dump) ? std::string(SCRAPE_NO_PRICE_CAUSE) : std::string();
}

std::optional<path> wait_for_detail(ADBController& adb, const path& output_dir, bool fast_mode) {
  return wait_for(adb, output_dir, dewu_detail_page_ready,
                  {.name = "detail_open",
                   .attempts = DEWU_DETAIL_WAIT_ATTEMPTS,
                   .fast_mode = fast_mode,
                   .failed_page_cause = priceless_page_cause});
}

}  // namespace

std::optional<path> launch_dewu(ADBController& adb, const path& output_dir, bool fast_mode) {
  print_progress(adb, "1. 重启并启动得物");
  adb.wake_and_unlock();
  adb.force_stop(std::string(DEWU_PACKAGE));
  pause(adb, DEWU_PAUSE_AFTER_FORCE_STOP, fast_mode);
  try {
    adb.launch_package(std::string(DEWU_PACKAGE));
  } catch (const std::runtime_error& error) {
    // Monkey finds no launcher activity only for a package the phone does not have.
    if (std::string_view(error.what()).find("No activities found") != std::string_view::npos)
      throw PhoneNotReady(std::string(DEWU_NOT_INSTALLED_CAUSE));
    throw;
  }
  pause(adb, DEWU_PAUSE_AFTER_LAUNCH, fast_mode);
  dismiss_popups(adb, output_dir, DEWU_LAUNCH_POPUP_ROUNDS, fast_mode);
  auto home =
      wait_for(adb, output_dir, dewu_home_ready,
               {.name = "home", .attempts = DEWU_HOME_WAIT_ATTEMPTS, .fast_mode = fast_mode});
  if (!home) print_progress(adb, "[WARN] 未能确认得物首页已就绪");
  return home;
}

std::optional<path> open_search_page(ADBController& adb, const path& output_dir, bool fast_mode) {
  print_progress(adb, "2. 进入搜索页");
  const path home = output_dir / "home_current.xml";
  if (!adb.dump_ui(home)) return std::nullopt;
  const std::string xml = read_dump_file(home);
  std::optional<Point> point = search_bar_point(xml);
  if (!point) point = find_node_center_any_text(home, DEWU_HOME_SEARCH_TEXTS);
  if (!point) {
    print_progress(adb, "[WARN] 未找到搜索入口，使用兜底坐标");
    point = DEWU_SEARCH_ENTRY_FALLBACK;
  }
  adb.tap(point->x, point->y);
  pause(adb, DEWU_PAUSE_AFTER_SEARCH_TAP, fast_mode);
  return wait_for(
      adb, output_dir, dewu_search_page_ready,
      {.name = "search_page", .attempts = DEWU_SEARCH_PAGE_WAIT_ATTEMPTS, .fast_mode = fast_mode});
}

bool submit_search(ADBController& adb, const std::string& query, const path& output_dir,
                   bool fast_mode) {
  print_progress(adb, "3. 搜索：" + query);
  const std::vector<std::string> field_ids(DEWU_SEARCH_INPUT_IDS.begin(),
                                           DEWU_SEARCH_INPUT_IDS.end());
  if (!adb.fill_text_field(query, output_dir, field_ids, "search_input",
                           DEWU_SEARCH_INPUT_RETRIES)) {
    print_progress(adb, "[ERROR] 搜索词输入失败：" + query);
    return false;
  }
  adb.keyevent({"ENTER"});
  pause(adb, DEWU_PAUSE_AFTER_SUBMIT, fast_mode);
  return true;
}

bool search(ADBController& adb, const std::string& query, const path& output_dir, bool fast_mode) {
  std::filesystem::create_directories(output_dir);
  if (!launch_dewu(adb, output_dir, fast_mode)) return false;
  if (!open_search_page(adb, output_dir, fast_mode)) return false;
  return submit_search(adb, query, output_dir, fast_mode);
}

std::optional<path> open_product_by_deeplink(ADBController& adb, const std::string& value,
                                             const path& output_dir, bool fast_mode) {
  const std::string url = product_url(value);
  print_progress(adb, "2. deeplink 直达详情页：" + url);
  adb.open_deeplink(url);
  pause(adb, DEWU_PAUSE_AFTER_DEEPLINK, fast_mode);
  return wait_for_detail(adb, output_dir, fast_mode);
}

std::optional<path> open_product_by_search(ADBController& adb, const std::string& query,
                                           const path& output_dir, bool fast_mode) {
  if (!search(adb, query, output_dir, fast_mode)) return std::nullopt;
  const path results = output_dir / "search_results.xml";
  if (!adb.dump_ui(results)) {
    print_progress(adb, "[ERROR] 搜索结果页 dump 失败");
    return std::nullopt;
  }
  const int width = adb.get_display_size().first;
  const auto cards =
      extract_search_results(results, {.column_split_x = width / 2, .screen_width = width});
  print_progress(adb, "搜索结果 " + std::to_string(cards.size()) + " 条");
  const auto best = pick_best_match(cards, query);
  if (!best) {
    const std::string cause = std::string(SCRAPE_NO_SEARCH_RESULT_CAUSE) + "：" + query;
    print_progress(adb, "[ERROR] " + cause);
    adb.note_cause(cause);
    return std::nullopt;
  }
  // The best-ranked card is still taken (often the app's own accurate match), but a card that
  // holds no word of the query may be another product: the operator is told which.
  const auto words = query_words(query);
  if (!words.empty() && title_hits(best->title, words) == 0) {
    const std::string warning = "搜索结果的标题都不含搜索词「" + query +
                                "」里的词，仍进入排在最前的「" + best->title + "」";
    print_progress(adb, "[WARN] " + warning);
    if (adb.on_warning) adb.on_warning(warning);
  }
  print_progress(adb, "4. 进入详情页：" + best->title);
  adb.tap(best->center.x, best->center.y);
  pause(adb, DEWU_PAUSE_AFTER_RESULT_TAP, fast_mode);
  return wait_for_detail(adb, output_dir, fast_mode);
}

std::optional<path> open_product(ADBController& adb, const std::string& entry_type,
                                 const std::string& entry_value, const path& output_dir,
                                 bool fast_mode) {
  std::filesystem::create_directories(output_dir);
  if (entry_type == DEWU_ENTRY_DEEPLINK) {
    // The deeplink works from any screen, so an unconfirmed home page does not stop it.
    launch_dewu(adb, output_dir, fast_mode);
    if (auto detail = open_product_by_deeplink(adb, entry_value, output_dir, fast_mode))
      return detail;
    print_progress(adb, "[WARN] deeplink 打开失败，退回搜索方式");
  }
  return open_product_by_search(adb, entry_value, output_dir, fast_mode);
}

}  // namespace vtq::dewu
