#include "agent/screen/product_snapshot.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace vtq {
namespace {

using Json = nlohmann::ordered_json;

std::vector<SkuQuote> quotes(std::vector<std::optional<std::int64_t>> prices) {
  std::vector<SkuQuote> out;
  for (const auto& p : prices) out.push_back(SkuQuote{.spec = "50ml", .price = p});
  return out;
}

TEST(SkuQuote, DefaultsAreInStockAndAbsent) {
  const SkuQuote q{.spec = "50ml"};
  EXPECT_EQ(q.spec, "50ml");
  EXPECT_EQ(q.price, std::nullopt);
  EXPECT_EQ(q.sku_id, std::nullopt);
  EXPECT_EQ(q.stock_status, "in_stock");
  EXPECT_EQ(q.raw_text, std::nullopt);
}

TEST(ProductSnapshot, LowestPriceTakesQuotesAndMainPrice) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> price;
    std::vector<std::optional<std::int64_t>> quote_prices;
    std::optional<std::int64_t> expected;
  };
  const std::vector<Case> cases = {
      {"main price and quotes", 89900, {89900, 149900}, 89900},
      {"no main price", std::nullopt, {std::nullopt, 129900}, 129900},
      {"nothing priced", std::nullopt, {std::nullopt}, std::nullopt},
      {"nothing at all", std::nullopt, {}, std::nullopt},
      {"a quote of zero", 50000, {60000, 0}, 0},
      {"main price below quotes", 50000, {60000, 70000}, 50000},
      {"unpriced quotes ignored", 45000, {std::nullopt, std::nullopt}, 45000},
      {"main price of zero", 0, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProductSnapshot s{.title = "t", .price = c.price, .skus = quotes(c.quote_prices)};
    EXPECT_EQ(s.lowest_price(), c.expected);
  }
}

TEST(ProductSnapshot, LowestPriceFollowsChanges) {
  ProductSnapshot s{.title = "t", .price = 500};
  s.skus.push_back(SkuQuote{.spec = "1g", .price = 300});
  EXPECT_EQ(s.lowest_price(), 300);
  s.skus[0].price = 900;
  EXPECT_EQ(s.lowest_price(), 500);
  s.price.reset();
  EXPECT_EQ(s.lowest_price(), 900);
}

TEST(ProductSnapshot, SnapshotsDoNotShareQuotesOrRaw) {
  ProductSnapshot a{.title = "a"};
  const ProductSnapshot b{.title = "b"};
  a.skus.push_back(SkuQuote{.spec = "50ml"});
  a.raw["node_count"] = 3;
  EXPECT_TRUE(b.skus.empty());
  EXPECT_TRUE(b.raw.is_object());
  EXPECT_TRUE(b.raw.empty());
}

TEST(SnapshotToDict, EmptySnapshotHasAllKeysInOrderWithNulls) {
  const Json out = snapshot_to_dict(ProductSnapshot{});
  const Json expected = Json::parse(R"({
    "title": "", "spu_id": null, "article_number": null, "brand": null, "price": null,
    "market_price": null, "sold_count": null, "stock_status": "in_stock", "image_url": null,
    "seller": null, "skus": [], "raw": {}, "lowest_price": null})");
  // dump() compares key order too; the title is the empty text, never null.
  EXPECT_EQ(out.dump(), expected.dump());
}

TEST(SnapshotToDict, FullSnapshotSerialisesEveryField) {
  ProductSnapshot s{.title = "香水 EDP",
                    .spu_id = "123",
                    .article_number = "AB-1",
                    .brand = "b",
                    .price = 89900,
                    .market_price = 120000,
                    .sold_count = 12000,
                    .stock_status = "out_of_stock",
                    .image_url = "https://i",
                    .seller = "s"};
  s.skus.push_back(SkuQuote{.spec = "50ml", .price = 89900, .raw_text = "50ml 正装"});
  s.skus.push_back(SkuQuote{.spec = "100ml", .stock_status = "unknown"});
  s.raw["node_count"] = 42;
  const Json expected = Json::parse(R"({
    "title": "香水 EDP", "spu_id": "123", "article_number": "AB-1", "brand": "b",
    "price": 89900, "market_price": 120000, "sold_count": 12000,
    "stock_status": "out_of_stock", "image_url": "https://i", "seller": "s",
    "skus": [
      {"spec": "50ml", "price": 89900, "sku_id": null, "stock_status": "in_stock",
       "raw_text": "50ml 正装"},
      {"spec": "100ml", "price": null, "sku_id": null, "stock_status": "unknown",
       "raw_text": null}],
    "raw": {"node_count": 42}, "lowest_price": 89900})");
  EXPECT_EQ(snapshot_to_dict(s).dump(), expected.dump());
}

TEST(SnapshotToDict, ResultSharesNothingWithTheSnapshot) {
  ProductSnapshot s{.title = "t"};
  s.raw["nested"] = Json::object({{"list", Json::array({1, 2})}});
  s.skus.push_back(SkuQuote{.spec = "50ml", .price = 100});
  Json out = snapshot_to_dict(s);

  s.raw["nested"]["list"].push_back(3);
  s.skus[0].price = 1;
  s.title = "changed";
  EXPECT_EQ(out["raw"]["nested"]["list"].size(), 2u);
  EXPECT_EQ(out["skus"][0]["price"], 100);
  EXPECT_EQ(out["title"], "t");

  out["raw"]["nested"]["list"].clear();
  EXPECT_EQ(s.raw["nested"]["list"].size(), 3u);
}

}  // namespace
}  // namespace vtq
