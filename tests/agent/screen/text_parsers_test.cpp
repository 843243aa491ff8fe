#include "agent/screen/text_parsers.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <optional>
#include <ostream>
#include <string>

namespace vtq {
namespace {

struct PriceCase {
  const char* text;
  std::optional<Price> expected;
};

void PrintTo(const PriceCase& c, std::ostream* os) {
  *os << '"' << c.text << '"';
}

class ParsePriceTable : public ::testing::TestWithParam<PriceCase> {};

TEST_P(ParsePriceTable, GivesTheTableValue) {
  EXPECT_EQ(parse_price(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ParsePriceTable,
    ::testing::Values(PriceCase{"¥1,299", 129900}, PriceCase{"1299.00", 129900},
                      PriceCase{"到手价¥899", 89900}, PriceCase{"￥1 299", 129900},
                      PriceCase{"¥19.99", 1999}, PriceCase{"¥12.5/ml", 1250},
                      PriceCase{"比发售价低¥831", 83100}, PriceCase{"¥0", 0},
                      PriceCase{"0.125", 12}, PriceCase{"0.135", 14}, PriceCase{"1.2.3", 120},
                      PriceCase{"暂无报价", std::nullopt}, PriceCase{"", std::nullopt},
                      // Edge cases around what counts as part of the number.
                      PriceCase{"1，299", 100},       // a full-width comma ends the number
                      PriceCase{"¥１２３", 12300},    // full-width digits convert to their values
                      PriceCase{"¥١٢٣.٥", 12350},     // so do Arabic-Indic digits
                      PriceCase{"¥1\u00a0299", 100},  // a no-break space is not removed
                      PriceCase{"¥1\u3000299", 100},  // neither is an ideographic space
                      PriceCase{"¥1\t299", 100},      // nor a tab
                      PriceCase{"1,", 100},           // a trailing comma is dropped
                      PriceCase{"1.", 100},           // a point without digits is not a fraction
                      PriceCase{"1,.5", 150},         // commas vanish before the fraction
                      PriceCase{"¥ 2.345", 235},      // 234.50000000000003: above the tie
                      PriceCase{"0.5", 50}, PriceCase{"0.005", 0},  // 0.5 fen rounds to even 0
                      PriceCase{"0.015", 2},                        // 1.5 fen rounds to even 2
                      PriceCase{"¥¥￥", std::nullopt},
                      PriceCase{"价格-99", 9900}));  // a minus sign is not part of the number

TEST(ParsePrice, AbsentTextIsAbsent) {
  EXPECT_EQ(parse_price(std::nullopt), std::nullopt);
}

TEST(ParsePrice, NumbersBeyondRangeAreAbsent) {
  // 9.2e16 yuan is more fen than a 64-bit integer holds; 400 digits overflow a double.
  EXPECT_EQ(parse_price(std::string(17, '9')), std::nullopt);
  EXPECT_EQ(parse_price(std::string(400, '9')), std::nullopt);
  EXPECT_EQ(parse_price(std::string(16, '9')), 1000000000000000000);  // via a double
  // A number too small for a double rounds to zero fen.
  EXPECT_EQ(parse_price("0." + std::string(400, '0') + "1"), 0);
}

TEST(ParsePrice, NeverThrowsOnBrokenBytes) {
  EXPECT_EQ(parse_price(std::string("\xff\xfe¥12")), 1200);
  EXPECT_EQ(parse_price(std::string("\xe4\xb8")), std::nullopt);  // truncated sequence
  EXPECT_EQ(parse_price(std::string("1\0002", 3)), 100);
}

struct SoldCase {
  const char* text;
  std::optional<std::int64_t> expected;
};

void PrintTo(const SoldCase& c, std::ostream* os) {
  *os << '"' << c.text << '"';
}

class ParseSoldCountTable : public ::testing::TestWithParam<SoldCase> {};

TEST_P(ParseSoldCountTable, GivesTheTableValue) {
  EXPECT_EQ(parse_sold_count(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ParseSoldCountTable,
    ::testing::Values(SoldCase{"已售1.2万", 12000}, SoldCase{"10万+人付款", 100000},
                      SoldCase{"已售 3 万", 30000}, SoldCase{"2000+人付款", 2000},
                      SoldCase{"销量 1,234", 1234}, SoldCase{"0.57万", 5699},
                      SoldCase{"已售", std::nullopt}, SoldCase{"", std::nullopt},
                      SoldCase{"已售1,2万", 20000},        // commas are not part of an amount
                      SoldCase{"5人已买 已售2万", 20000},  // the ten-thousand rule wins
                      SoldCase{"1.5.3万", 53000},          // leftmost match is "5.3万"
                      SoldCase{"1.万", 1},                 // no amount before 万: fallback
                      SoldCase{"３\u3000万", 30000},       // full-width digit, ideographic space
                      SoldCase{"3\x1f万", 30000},          // U+001F is whitespace too
                      SoldCase{"3\u200b万", 3},            // a zero-width space is not
                      SoldCase{"1.23456万", 12345},        // truncated toward zero
                      SoldCase{"007人", 7}));

TEST(ParseSoldCount, AbsentAndOversizedTextsAreAbsent) {
  EXPECT_EQ(parse_sold_count(std::nullopt), std::nullopt);
  EXPECT_EQ(parse_sold_count(std::string(30, '9')), std::nullopt);
  EXPECT_EQ(parse_sold_count(std::string(400, '9') + "万"), std::nullopt);
  EXPECT_EQ(parse_sold_count("9223372036854775807"), INT64_MAX);
}

struct SpecCase {
  const char* text;
  std::optional<std::string> expected;
};

void PrintTo(const SpecCase& c, std::ostream* os) {
  *os << '"' << c.text << '"';
}

class NormalizeSpecTable : public ::testing::TestWithParam<SpecCase> {};

TEST_P(NormalizeSpecTable, GivesTheTableValue) {
  EXPECT_EQ(normalize_spec(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, NormalizeSpecTable,
    ::testing::Values(SpecCase{"50ml 正装", "50ml"}, SpecCase{"50ML", "50ml"},
                      SpecCase{"7.50 ml", "7.5ml"}, SpecCase{"100.0ml", "100ml"},
                      SpecCase{"100мл", "100ml"}, SpecCase{"30克", "30g"}, SpecCase{"1.0G", "1g"},
                      SpecCase{"10支装", "10支"}, SpecCase{"套装 (100ml+30ml)", "100ml"},
                      SpecCase{"50mL", "50mL"}, SpecCase{"  大号   礼盒 ", "大号 礼盒"},
                      SpecCase{"   ", std::nullopt}, SpecCase{"", std::nullopt},
                      SpecCase{"100", "100"},  // no unit: cleaned text
                      SpecCase{"100.00ml", "100ml"}, SpecCase{"0.0g", "0g"},
                      SpecCase{"100Ml", "100Ml"},  // mixed case is no unit
                      SpecCase{"2片", "2片"}, SpecCase{"3条", "3条"},
                      SpecCase{"１００.５０ml", "１００.５０ml"},  // only ASCII zeros are trimmed
                      SpecCase{"１００ml", "１００ml"},            // the amount is kept as written
                      SpecCase{"5 \u00a0\u3000ml", "5ml"},         // any whitespace before the unit
                      SpecCase{"5.ml", "5.ml"},                    // "5." has no amount before ml
                      SpecCase{"1.5.5ml", "5.5ml"},                // leftmost match
                      SpecCase{"\t大\x1c\x1d号\u2028\u3000", "大 号"},
                      SpecCase{"\u3000\u00a0\xc2\x85", std::nullopt},
                      SpecCase{"a\u200bb", "a\u200bb"}));  // zero-width space is not whitespace

TEST(NormalizeSpec, AbsentTextIsAbsent) {
  EXPECT_EQ(normalize_spec(std::nullopt), std::nullopt);
}

TEST(NormalizeSpec, BrokenBytesBecomeReplacementCharacters) {
  EXPECT_EQ(normalize_spec(std::string("  \xff  ")), "\uFFFD");
  EXPECT_EQ(normalize_spec(std::string("\xff 50ml")), "50ml");
}

TEST(Parsers, AcceptOwningAndOptionalStrings) {
  const std::string owned = "¥19.99";
  const std::optional<std::string> maybe = "已售1.2万";
  EXPECT_EQ(parse_price(owned), 1999);
  EXPECT_EQ(parse_sold_count(maybe), 12000);
  EXPECT_EQ(normalize_spec(std::optional<std::string>{}), std::nullopt);
}

TEST(EstimateFromMlPrice, PricePerUnitTimesTheLeadingAmount) {
  struct Case {
    const char* spec;
    Price ml_price;
    std::optional<Price> expected;
  };
  const Case cases[] = {{"50ml", 1250, 62500},
                        {"2.5ml", 1, 2},
                        {"3.5ml", 1, 4},
                        {"7.5ml", 1999, 14992},
                        {"套装", 1250, std::nullopt},
                        {"ml50", 10, std::nullopt},
                        {"１００ml", 3, 300},
                        {"5.ml", 10, 50},
                        {"", 10, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    EXPECT_EQ(estimate_from_ml_price(c.spec, c.ml_price), c.expected);
  }
}

TEST(EstimateFromMlPrice, RefusesWhatDoesNotFitAndStopsAtBrokenBytes) {
  // Products of a power of two stay exact: just below 9.2e18 is kept, 9.2e18 itself is not.
  EXPECT_EQ(estimate_from_ml_price("1024ml", 8'984'374'999'999'999), 9'199'999'999'999'998'976);
  EXPECT_EQ(estimate_from_ml_price("1024ml", 8'984'375'000'000'000), std::nullopt);
  EXPECT_EQ(estimate_from_ml_price("1" + std::string(400, '0') + "ml", 1), std::nullopt);
  // The amount ends at a byte that is not UTF-8; a full-width digit after the point counts.
  EXPECT_EQ(estimate_from_ml_price(std::string("5\xff") + "0ml", 10), 50);
  EXPECT_EQ(estimate_from_ml_price("2.\xef\xbc\x95ml", 10), 25);
  EXPECT_EQ(estimate_from_ml_price("\xef\xbc", 10), std::nullopt);
}

TEST(EstimateFromMlPrice, TiesGoToEvenWhateverTheRoundingMode) {
  const int saved = std::fegetround();
  for (const int mode : {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(std::fesetround(mode), 0);
    const std::optional<Price> low = estimate_from_ml_price("2.5ml", 1);
    const std::optional<Price> high = estimate_from_ml_price("3.5ml", 1);
    const std::optional<Price> above = estimate_from_ml_price("2.51ml", 100);
    std::fesetround(saved);
    EXPECT_EQ(low, 2);
    EXPECT_EQ(high, 4);
    EXPECT_EQ(above, 251);
  }
}

}  // namespace
}  // namespace vtq
