#pragma once
// The Dewu price source and its flows: a cold start of the app, opening a product by deeplink
// or by search, and collecting the detail page with one quote per capacity option. Each flow
// prints numbered progress lines prefixed "[<device label>] " and pauses through the
// controller's clock; soft failures answer absent/false, adb errors pass through.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/dewu/dewu_waits.h"
#include "agent/extract/dewu_pages.h"
#include "agent/scrape/price_source.h"
#include "agent/screen/product_snapshot.h"
#include "agent/screen/text_parsers.h"

namespace vtq {

class ADBController;

// Router host of the app's own link router, a build setting (CMake VTQ_DEWU_ROUTER_HOST).
inline constexpr std::string_view DEWU_ROUTER_HOST = VTQ_DEWU_ROUTER_HOST;
// Route and query key of the product detail deeplink.
inline constexpr std::string_view DEWU_PRODUCT_ROUTE = "/router/product/ProductDetailPage";
inline constexpr std::string_view DEWU_PRODUCT_QUERY_KEY = "spuId";
// The entry type that names a product by its spuId (or a complete URL).
inline constexpr std::string_view DEWU_ENTRY_DEEPLINK = "deeplink";

// The cause named when the phone does not have the app.
inline constexpr std::string_view DEWU_NOT_INSTALLED_CAUSE = "得物未安装";

// Waits of the flows.
inline constexpr int DEWU_HOME_WAIT_ATTEMPTS = 8;
inline constexpr int DEWU_SEARCH_PAGE_WAIT_ATTEMPTS = 6;
inline constexpr int DEWU_DETAIL_WAIT_ATTEMPTS = 8;
inline constexpr int DEWU_SKU_PANEL_WAIT_ATTEMPTS = 4;
inline constexpr int DEWU_SKU_PANEL_TRIES = 2;
// Popup rounds after the cold start and around the SKU panel entry.
inline constexpr int DEWU_LAUNCH_POPUP_ROUNDS = 3;
inline constexpr int DEWU_PANEL_POPUP_ROUNDS = 2;
// Typing attempts of the search term.
inline constexpr int DEWU_SEARCH_INPUT_RETRIES = 3;

// Scripted pauses, in seconds before fast-mode scaling.
inline constexpr double DEWU_PAUSE_AFTER_FORCE_STOP = 1.0;
inline constexpr double DEWU_PAUSE_AFTER_LAUNCH = 6.0;
inline constexpr double DEWU_PAUSE_AFTER_SEARCH_TAP = 1.5;
inline constexpr double DEWU_PAUSE_AFTER_SUBMIT = 2.5;
inline constexpr double DEWU_PAUSE_AFTER_DEEPLINK = 4.0;
inline constexpr double DEWU_PAUSE_AFTER_RESULT_TAP = 3.0;
inline constexpr double DEWU_PAUSE_AFTER_PANEL_TAP = 2.0;
inline constexpr double DEWU_PAUSE_AFTER_TILE_TAP = 2.0;
inline constexpr double DEWU_PAUSE_AFTER_PANEL_CLOSE = 1.0;

namespace dewu {

// The controller's serial, or "unknown" when it has none.
std::string device_label(const ADBController& adb);

// The URL that opens a product: a value starting "dewu://" or "https://" unchanged, otherwise
// the product deeplink with the value as spuId (no escaping).
std::string product_url(std::string_view value);

// ---- Opening a product ----

// Cold start: wake, force-stop, launch, close popups, wait for the home page. The home dump,
// or absent (with a warning) when the home page was not confirmed.
std::optional<std::filesystem::path> launch_dewu(ADBController& adb,
                                                 const std::filesystem::path& output_dir,
                                                 bool fast_mode = false);

// Taps the home search entry (bar at 35% of its width, entry text, or the fixed point) and
// waits for the search page. The search page dump, or absent.
std::optional<std::filesystem::path> open_search_page(ADBController& adb,
                                                      const std::filesystem::path& output_dir,
                                                      bool fast_mode = false);

// Types the query into the search field, verifies it and presses ENTER.
bool submit_search(ADBController& adb, const std::string& query,
                   const std::filesystem::path& output_dir, bool fast_mode = false);

// The whole search route from a cold start up to submitting the query.
bool search(ADBController& adb, const std::string& query, const std::filesystem::path& output_dir,
            bool fast_mode = false);

// Opens the product deeplink (or the URL given) and waits for the detail page.
std::optional<std::filesystem::path> open_product_by_deeplink(
    ADBController& adb, const std::string& value, const std::filesystem::path& output_dir,
    bool fast_mode = false);

// Searches, picks the best-matching result, taps it and waits for the detail page.
std::optional<std::filesystem::path> open_product_by_search(ADBController& adb,
                                                            const std::string& query,
                                                            const std::filesystem::path& output_dir,
                                                            bool fast_mode = false);

// Opens the product a task names: "deeplink" by deeplink after a cold start, falling back to
// the search route with the same value; any other entry type by search. The dump of the ready
// detail page, or absent.
std::optional<std::filesystem::path> open_product(ADBController& adb, const std::string& entry_type,
                                                  const std::string& entry_value,
                                                  const std::filesystem::path& output_dir,
                                                  bool fast_mode = false);

// ---- SKU panel and collection ----

// Dumps, photographs, guards and extracts the open detail page, then (with `collect_skus`)
// prices each capacity option. Absent when the detail page could not be dumped. Throws
// LoginRequired / RiskControlTriggered from the guards.
std::optional<ProductSnapshot> collect(ADBController& adb, const std::filesystem::path& output_dir,
                                       bool collect_skus = true, bool fast_mode = false);

// Taps the SKU panel entry (two tries) until the panel shows. The panel dump, or absent.
std::optional<std::filesystem::path> open_sku_panel(ADBController& adb,
                                                    const std::filesystem::path& output_dir,
                                                    bool fast_mode = false);

// Selects each capacity tile of the panel in turn and reads the panel's price; closes the
// panel when it was seen open. The quotes in tile order, possibly none.
std::vector<SkuQuote> collect_sku_quotes(ADBController& adb,
                                         const std::filesystem::path& output_dir,
                                         bool fast_mode = false);

// Closes the panel by its close button in `panel_dump` when it has one, otherwise with BACK.
void close_sku_panel(ADBController& adb, const std::optional<std::filesystem::path>& panel_dump,
                     bool fast_mode = false);

// The name of the dump taken after selecting capacity tile `index` (from 1): "sku_selected_NN.xml".
std::string selected_dump_name(std::size_t index);

// The quote of a capacity tile from the dump taken after selecting it: the panel's price, else
// the estimate from the tile's per-unit price; unpriced, out of stock on an out-of-stock mark,
// else unknown. `spec` is the tile's normalised text. Throws the reader's error.
SkuQuote quote_selected_tile(const SkuTile& tile, const std::string& spec,
                             const std::filesystem::path& selected);

// Gives the snapshot its quotes; with any, an absent main price becomes the lowest quote and
// the product is out of stock when every quote is.
void add_sku_quotes(ProductSnapshot& snapshot, std::vector<SkuQuote> quotes);

namespace detail {
// Raw tile texts as a bracketed list of quoted literals: ['30ml', '50ml 正装'].
std::string quoted_list(const std::vector<std::string>& texts);
// Prints one progress line: "[<device label>] " and the text, its control characters escaped.
void print_progress(const ADBController& adb, std::string_view text);
// A scripted pause of the flows, through the controller's clock (shortened in fast mode).
void pause(ADBController& adb, double seconds, bool fast_mode);
}  // namespace detail

}  // namespace dewu

// The price source of the Dewu app; stateless, registered as "dewu".
class DewuSource : public PriceSource {
 public:
  static constexpr std::string_view SOURCE_NAME = "dewu";

  std::string_view source_name() const override { return SOURCE_NAME; }
  // True when the detail page was reached (dewu::open_product returned a dump).
  bool open_product(ADBController& adb, const std::string& entry_type,
                    const std::string& entry_value, const std::filesystem::path& output_dir,
                    bool fast_mode) const override;
  std::optional<ProductSnapshot> collect(ADBController& adb,
                                         const std::filesystem::path& output_dir, bool collect_skus,
                                         bool fast_mode) const override;
  // The cold start of every task (dewu::launch_dewu): true when the home page was confirmed.
  bool open_app(ADBController& adb, const std::filesystem::path& output_dir) const override;
  // The search route up to submitting the query (dewu::search).
  bool search(ADBController& adb, const std::string& query, const std::filesystem::path& output_dir,
              bool fast_mode = false) const;
};

}  // namespace vtq
