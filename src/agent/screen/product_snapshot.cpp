/*
 * Derives a snapshot's lowest price and builds its JSON form. snapshot_to_dict first turns the
 * quotes into an array, then fills the outer object, passing optional fields through or_null and
 * calling lowest_price for the last key. A null raw value is written as an empty object.
 */
#include "agent/screen/product_snapshot.h"

namespace vtq {
namespace {

template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
  // Tests presence, not value, so a price of 0 stays 0 and only an absent one becomes null.
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::optional<std::int64_t> ProductSnapshot::lowest_price() const {
  std::optional<std::int64_t> lowest;
  // Quotes first, then the main price: the first smallest one met wins.
  const auto take = [&lowest](const std::optional<std::int64_t>& price) {
    // Quotes of 89900, absent and 75900 with a main price of 80000 give 75900.
    if (price && (!lowest || *price < *lowest)) lowest = price;
  };
  for (const SkuQuote& quote : skus) take(quote.price);
  take(price);
  return lowest;
}

nlohmann::ordered_json snapshot_to_dict(const ProductSnapshot& snapshot) {
  // Created as an array explicitly so that a snapshot without quotes gives [] rather than null.
  nlohmann::ordered_json skus = nlohmann::ordered_json::array();
  for (const SkuQuote& quote : snapshot.skus) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["spec"] = quote.spec;
    item["price"] = or_null(quote.price);
    item["sku_id"] = or_null(quote.sku_id);
    item["stock_status"] = quote.stock_status;
    item["raw_text"] = or_null(quote.raw_text);
    skus.push_back(std::move(item));
  }

  // ordered_json keeps insertion order, so the order of these assignments is the key order of the
  // output.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["title"] = snapshot.title;
  out["spu_id"] = or_null(snapshot.spu_id);
  out["article_number"] = or_null(snapshot.article_number);
  out["brand"] = or_null(snapshot.brand);
  out["price"] = or_null(snapshot.price);
  out["market_price"] = or_null(snapshot.market_price);
  out["sold_count"] = or_null(snapshot.sold_count);
  out["stock_status"] = snapshot.stock_status;
  out["image_url"] = or_null(snapshot.image_url);
  out["seller"] = or_null(snapshot.seller);
  out["skus"] = std::move(skus);
  // A json value owns its whole tree, so this copy is deep.
  out["raw"] = snapshot.raw.is_null() ? nlohmann::ordered_json::object() : snapshot.raw;
  out["lowest_price"] = or_null(snapshot.lowest_price());
  return out;
}

}  // namespace vtq
