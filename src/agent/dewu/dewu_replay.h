#pragma once
// The Dewu flows' extraction over dumps an attempt saved, without a phone: what collect() made
// of the screens it saw, so a change of the app that broke extraction can be rerun on them.

#include <filesystem>
#include <string_view>

#include "agent/screen/product_snapshot.h"

namespace vtq::dewu {

// The dump collect() extracts the detail page from, in an attempt folder.
inline constexpr std::string_view REPLAY_DETAIL_DUMP = "detail_snapshot.xml";
// The dump open_sku_panel() guards before it looks for the panel's entry.
inline constexpr std::string_view REPLAY_CURRENT_DUMP = "detail_current.xml";
// The prefix of the panel waits' dumps: "sku_panel_try<N>_<NN>.xml".
inline constexpr std::string_view REPLAY_PANEL_PREFIX = "sku_panel_try";

// What a dump shows to the flows' guards and readiness tests, checked in this order:
// "login_wall", "risk_control", "sku_panel", "detail", then a search field with result cards
// "search_results" or without "search_page", "home", else "other". Throws the reader's error
// for a dump it cannot read.
std::string_view page_kind(const std::filesystem::path& dump);

// The snapshot collect() made from the dumps of `attempt_dir` (an "attempt_NN" folder): the
// guarded detail page, then the quotes of the panel the last wait saw open, one per capacity tile
// whose selection was dumped. Throws LoginRequired / RiskControlTriggered as the guards did, and
// std::runtime_error when the attempt never reached the detail dump or a dump is unreadable.
ProductSnapshot replay_attempt(const std::filesystem::path& attempt_dir);

// What the flows make of one dump: the quotes of a panel (its tiles' own prices) or else the
// facts of a detail page. Throws as replay_attempt does.
ProductSnapshot replay_dump(const std::filesystem::path& dump);

}  // namespace vtq::dewu
