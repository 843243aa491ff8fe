#pragma once
// Display texts of the shopping app turned into values: prices in fen, sold counts, canonical
// spec (capacity) texts and prices estimated from a per-unit price. Pure functions: no screens, no
// I/O, and no exception for any input; a text without a usable number gives an absent result.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vtq {

// A price in fen (1 yuan = 100 fen). Zero is a present price.
using Price = std::int64_t;

// The price in fen of the first number in `text` ("¥1,299" -> 129900, "¥12.5/ml" -> 1250),
// after removing yen signs and ASCII spaces; ties round to even. Absent when no number is found,
// for an absent or empty text, and for a number that does not fit.
std::optional<Price> parse_price(std::optional<std::string_view> text);

// The count in a sales text: "已售1.2万" -> 12000 (an amount before "万" wins and is truncated),
// otherwise the first integer with ASCII thousands commas ("销量 1,234" -> 1234). Absent when the
// text holds no number or the number does not fit.
std::optional<std::int64_t> parse_sold_count(std::optional<std::string_view> text);

// The canonical form of a spec text: the first amount with a known unit, e.g.
// "7.50 ml" -> "7.5ml", "30克" -> "30g", "10支装" -> "10支"; without one, the text with its
// whitespace runs collapsed to one space and trimmed. Absent when nothing is left.
std::optional<std::string> normalize_spec(std::optional<std::string_view> text);

// The price of a spec option from its per-unit price: the amount at the very start of `spec`
// (decimal digits of any script, optionally a point and more digits) times `ml_price`, rounded
// half to even. Absent when `spec` does not start with a digit and when the estimate is not below
// 9.2e18 in size.
std::optional<Price> estimate_from_ml_price(std::string_view spec, Price ml_price);

}  // namespace vtq
