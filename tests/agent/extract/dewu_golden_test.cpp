// Golden samples: each dump under tests/data/extract/ beside the JSON it must produce.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "agent/extract/dewu_pages.h"

namespace vtq {
namespace {

// Runs the public page extractors on stored dumps and compares the results with stored JSON. A
// test parameter is the base name shared by a sample's .xml dump and .json expectation, both found
// in a directory fixed at build time by VTQ_TEST_DATA_DIR. Most results are compared as indented
// text, which makes key order count and lets a failure be shown line by line. The last test covers
// the error path of the same entry points.
const std::filesystem::path DATA = std::filesystem::path(VTQ_TEST_DATA_DIR) / "extract";

// A missing or malformed file makes parse throw, so the test fails instead of comparing with
// nothing.
nlohmann::ordered_json load_expected(const std::string& name) {
  std::ifstream in(DATA / (name + ".json"));
  return nlohmann::ordered_json::parse(in);
}

nlohmann::ordered_json quote_json(const SkuQuote& quote) {
  // An empty optional becomes JSON null, so the key is written even when there is no value.
  auto opt = [](const auto& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json();
  };
  // The keys must stand in the same order as in the expected files, because the comparison is made
  // on the dumped text.
  return {{"spec", quote.spec},
          {"price", opt(quote.price)},
          {"sku_id", opt(quote.sku_id)},
          {"stock_status", quote.stock_status},
          {"raw_text", opt(quote.raw_text)}};
}

class DetailGolden : public ::testing::TestWithParam<std::string> {};

TEST_P(DetailGolden, SnapshotMatches) {
  const ProductSnapshot snapshot = extract_product_detail(DATA / (GetParam() + ".xml"));
  EXPECT_EQ(snapshot_to_dict(snapshot).dump(1), load_expected(GetParam()).dump(1));
}

// A new sample needs its name here as well as both files in the data directory.
INSTANTIATE_TEST_SUITE_P(Dewu, DetailGolden,
                         ::testing::Values("detail_decoys", "detail_fallback_sold_out",
                                           "detail_no_price"));

class SearchGolden : public ::testing::TestWithParam<std::string> {};

TEST_P(SearchGolden, CardsAndBestMatchesMatch) {
  const std::vector<SearchCard> cards = extract_search_results(DATA / (GetParam() + ".xml"));
  // The object is const, so operator[] cannot add a key: a search sample has to hold both "cards"
  // and "best_match".
  const nlohmann::ordered_json expected = load_expected(GetParam());
  nlohmann::ordered_json actual = nlohmann::ordered_json::array();
  for (const SearchCard& card : cards) actual.push_back(search_card_to_json(card));
  EXPECT_EQ(actual.dump(1), expected["cards"].dump(1));
  for (const auto& match : expected["best_match"]) {
    const std::string query = match["query"];
    SCOPED_TRACE("query '" + query + "'");
    const std::optional<SearchCard> best = pick_best_match(cards, query);
    // ASSERT rather than EXPECT, because the next line dereferences the optional.
    ASSERT_TRUE(best.has_value());
    EXPECT_EQ(best->title, match["title"].get<std::string>());
  }
}

INSTANTIATE_TEST_SUITE_P(Dewu, SearchGolden,
                         ::testing::Values("search_accurate_and_waterfall",
                                           "search_fallback_titles"));

class PanelGolden : public ::testing::TestWithParam<std::string> {};

TEST_P(PanelGolden, TilesPriceAndQuotesMatch) {
  const std::filesystem::path dump = DATA / (GetParam() + ".xml");
  const nlohmann::ordered_json expected = load_expected(GetParam());

  // The tiles are read once and reused for the capacity check, while the main price and the quotes
  // are extracted from the dump again through their own path overloads.
  const std::vector<SkuTile> tiles = extract_sku_tiles(dump);
  nlohmann::ordered_json actual_tiles = nlohmann::ordered_json::array();
  for (const SkuTile& tile : tiles) actual_tiles.push_back(sku_tile_to_json(tile));
  EXPECT_EQ(actual_tiles.dump(1), expected["tiles"].dump(1));

  nlohmann::ordered_json capacity = nlohmann::ordered_json::array();
  for (const SkuTile& tile : capacity_tiles(tiles)) capacity.push_back(tile.spec);
  EXPECT_EQ(capacity, expected["capacity_specs"]);

  // A panel without a main price is compared as -1, so its expected file must hold -1 and not
  // null.
  EXPECT_EQ(nlohmann::ordered_json(extract_panel_main_price(dump).value_or(-1)),
            expected["main_price"]);

  nlohmann::ordered_json quotes = nlohmann::ordered_json::array();
  for (const SkuQuote& quote : extract_sku_quotes(dump)) quotes.push_back(quote_json(quote));
  EXPECT_EQ(quotes.dump(1), expected["quotes"].dump(1));
}

INSTANTIATE_TEST_SUITE_P(Dewu, PanelGolden, ::testing::Values("panel_groups", "panel_no_groups"));

// An unreadable dump must surface as DumpReadError; an empty result would look like a page with
// nothing on it.
TEST(DewuDumpErrors, ReaderErrorsPassThroughEveryPathEntryPoint) {
  const std::filesystem::path missing = DATA / "no_such_dump.xml";
  EXPECT_THROW(extract_product_detail(missing), DumpReadError);
  EXPECT_THROW(extract_search_results(missing), DumpReadError);
  EXPECT_THROW(extract_sku_tiles(missing), DumpReadError);
  EXPECT_THROW(extract_panel_main_price(missing), DumpReadError);
  EXPECT_THROW(extract_sku_quotes(missing), DumpReadError);
}

}  // namespace
}  // namespace vtq
