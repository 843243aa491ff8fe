#pragma once
// The records that carry one scrape's outcome: a product snapshot and its per-option
// quotes, with the derived lowest price and the JSON form posted to the cloud.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vtq {

// Stock status values used across the system.
inline constexpr std::string_view STOCK_IN_STOCK = "in_stock";
inline constexpr std::string_view STOCK_OUT_OF_STOCK = "out_of_stock";
inline constexpr std::string_view STOCK_UNKNOWN = "unknown";

// The quote of one spec (capacity) option; prices in fen.
struct SkuQuote {
  std::string spec{};                        // canonical spec, e.g. "50ml"
  std::optional<std::int64_t> price{};       // price of the option
  std::optional<std::string> sku_id{};       // identifier of the SKU (no source sets it)
  std::string stock_status{STOCK_IN_STOCK};  // "in_stock", "out_of_stock" or "unknown"
  std::optional<std::string> raw_text{};     // the option's text as displayed
};

// Everything read from one product's detail page and SKU panel; prices in fen.
// Build with designated initialisers: ProductSnapshot{.title = "...", .price = 89900}; every
// member has a default initialiser so that fields left out take their defaults silently.
struct ProductSnapshot {
  std::string title{};                          // may be empty when no title was found
  std::optional<std::string> spu_id{};          // the app's product identifier
  std::optional<std::string> article_number{};  // the article number (货号)
  std::optional<std::string> brand{};
  std::optional<std::int64_t> price{};         // current price
  std::optional<std::int64_t> market_price{};  // crossed-out reference price
  std::optional<std::int64_t> sold_count{};    // units sold or buyers, as shown
  std::string stock_status{STOCK_IN_STOCK};
  std::optional<std::string> image_url{};
  std::optional<std::string> seller{};
  std::vector<SkuQuote> skus{};  // one quote per collected option, in order
  nlohmann::ordered_json raw = nlohmann::ordered_json::object();  // facts about the extraction

  // The smallest present price among the quotes and the main price; absent when none is present.
  std::optional<std::int64_t> lowest_price() const;
};

// The snapshot as the JSON object posted to the cloud: its 12 fields in declaration order, then
// `lowest_price`; absent values are null. The result shares nothing with the snapshot.
nlohmann::ordered_json snapshot_to_dict(const ProductSnapshot& snapshot);

}  // namespace vtq
