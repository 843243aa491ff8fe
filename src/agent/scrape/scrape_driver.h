#pragma once
// The scrape driver: one task's entry turned into a product snapshot, attempt by attempt, with
// back-off after risk control and a plain retry after other failures.

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/platform/clock.h"
#include "agent/platform/process.h"
#include "agent/scrape/price_source.h"
#include "agent/screen/product_snapshot.h"

namespace vtq {

// Attempts per scrape when the caller names no number.
inline constexpr int DEFAULT_ATTEMPTS = 3;
// Wait in seconds after a risk-control failure in attempt 1, 2, and 3 or later.
inline constexpr std::array<int, 3> BACKOFF_SECONDS = {30, 120, 300};
// Wait in seconds after any other failure, normally and in fast mode.
inline constexpr double RETRY_WAIT_SECONDS = 10.0;
inline constexpr double FAST_RETRY_WAIT_SECONDS = 2.0;
// The input method used for typing when the caller names none.
inline constexpr std::string_view SCRAPE_DEFAULT_IME = "com.android.adbkeyboard/.AdbIME";

// Every attempt of a scrape failed; the message names the count and the last error.
class ScrapeFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What one scrape is asked to do; build with designated initialisers.
struct ScrapeRequest {
  std::string entry_type{};                // how to find the product ("deeplink", "search", ...)
  std::string entry_value{};               // the product id or search query
  std::filesystem::path output_dir{};      // attempt directories are made directly under it
  std::optional<std::string> device_id{};  // the phone serial; absent sends no selector
  std::string adb_program{"adb"};          // the adb program every command starts
  ProcessRunner* processes = nullptr;      // where adb commands run; the system's when null
  std::string adb_keyboard_ime{SCRAPE_DEFAULT_IME};
  std::string source_name{DEFAULT_SOURCE};
  bool collect_skus = true;         // also read each spec option's price
  bool fast_mode = false;           // shortened pauses, for development only
  int attempts = DEFAULT_ATTEMPTS;  // at least 1
  // The pause between attempts; answers true when the node is stopping, and then no further
  // attempt starts. Empty: a plain pause of `clock` that nothing interrupts.
  std::function<bool(Clock::Seconds)> pause_or_stop{};
  // Asked before every attempt, the first included: true when the node is stopping. Empty: never.
  std::function<bool()> stop_requested{};
  // Screen sizes the page rules fit; a phone reading another size is refused. Empty: any.
  std::vector<std::pair<int, int>> accepted_sizes{{1080, 2400}};
  // Told of each warning the flows have for the operator beside the phone (a search result
  // chosen that holds no word of the query). Empty: the progress line alone.
  std::function<void(const std::string&)> on_warning{};
};

// Causes of a failed step that lie with the product, not the phone: a search that found no
// product card ("搜索无结果：QUERY"), a product page that shows no price. A failure naming one
// says nothing against the phone it ran on.
inline constexpr std::string_view SCRAPE_NO_SEARCH_RESULT_CAUSE = "搜索无结果";
inline constexpr std::string_view SCRAPE_NO_PRICE_CAUSE = "商品页没有显示价格";

// A failure text with the cause found for it: "TEXT（原因：CAUSE）", or TEXT when none was.
std::string with_cause(std::string_view text, std::string_view cause);

// Runs the scrape with the sources of `registry` and answers the first snapshot that holds a
// main price or at least one spec option. Throws LoginRequired unchanged at once; a condition
// on the phone (PhoneNotReady) ends it at once too, as ScrapeFailed "{step text}（原因：…）";
// otherwise ScrapeFailed
// "采集失败（重试 {attempts} 次）：{last error}" when every attempt failed, and any error met
// before the first attempt or while making an attempt directory. A stop ends the scrape before
// its next attempt with ScrapeFailed naming the attempts actually made. Waits go through `clock`
// (or the request's `pause_or_stop`), which also drives the device handle's pauses.
ProductSnapshot run_scrape(const ScrapeRequest& request, Clock& clock,
                           const SourceRegistry& registry);

}  // namespace vtq
