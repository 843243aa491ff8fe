#pragma once
// What the node knows of the Dewu app's screens: package, resource ids, marker texts, price bands,
// a fallback tap point and the fast-mode pause scale. When the app changes its layout, this
// changes.

#include <array>
#include <cstddef>
#include <string_view>

#include "agent/screen/dump_reader.h"

namespace vtq {

// A vertical band of screen y: a node lies in it when low <= its top edge (y1) <= high.
struct Band {
  int low = 0;
  int high = 0;
  constexpr bool contains(int y1) const { return low <= y1 && y1 <= high; }
};

// ---- App, home page and search ----

inline constexpr std::string_view DEWU_PACKAGE = "com.shizhuang.duapp";

// Search bar of the home page, tried in this order.
inline constexpr std::array<std::string_view, 2> DEWU_HOME_SEARCH_RESOURCE_IDS{
    "com.shizhuang.duapp:id/bgSearchView", "com.shizhuang.duapp:id/flSearchB"};
// Search entry texts of the home page when no id is found (exact display value).
inline constexpr std::array<std::string_view, 2> DEWU_HOME_SEARCH_TEXTS{"搜索商品", "搜索得物"};
// Fraction of the search bar's width, from its left edge, at which it is tapped.
inline constexpr double DEWU_HOME_SEARCH_TAP_RATIO = 0.35;
// Fixed tap point when no search entry is found on the home page.
inline constexpr Point DEWU_SEARCH_ENTRY_FALLBACK{380, 189};
// Text field of the search page.
inline constexpr std::array<std::string_view, 1> DEWU_SEARCH_INPUT_IDS{
    "com.shizhuang.duapp:id/etSearch"};
// Titles and prices of the "accurate" product cards at the top of the results.
inline constexpr std::array<std::string_view, 1> DEWU_SEARCH_ACCURATE_TITLE_IDS{
    "com.shizhuang.duapp:id/tvAccurateProductName"};
inline constexpr std::array<std::string_view, 1> DEWU_SEARCH_ACCURATE_PRICE_IDS{
    "com.shizhuang.duapp:id/tvAccurateProductPrice"};
// Price nodes inside a card of the two-column result list.
inline constexpr std::array<std::string_view, 3> DEWU_SEARCH_ITEM_PRICE_IDS{
    "com.shizhuang.duapp:id/tvAccurateProductPrice", "com.shizhuang.duapp:id/tvPricePattern",
    "com.shizhuang.duapp:id/tvOriginPrice"};

// ---- Product detail page ----

// Substrings of the resumed activity's name that mark the detail page.
inline constexpr std::array<std::string_view, 1> DEWU_DETAIL_ACTIVITY_KEYWORDS{"ProductDetail"};
inline constexpr std::array<std::string_view, 1> DEWU_BUY_BUTTON_IDS{
    "com.shizhuang.duapp:id/buyButton"};
// Raw text when judging the detail page; exact display value when opening the panel.
inline constexpr std::array<std::string_view, 2> DEWU_BUY_BUTTON_TEXTS{"立即购买", "去购买"};
// First choice of control that opens the SKU panel (exact display value).
inline constexpr std::array<std::string_view, 2> DEWU_DETAIL_SIZE_ENTRY_TEXTS{"选择规格",
                                                                              "选择尺码"};
// Labels in front of the article number (value prefix).
inline constexpr std::array<std::string_view, 2> DEWU_DETAIL_ARTICLE_NUMBER_KEYS{"货号",
                                                                                 "商品货号"};
// Band in which the detail page's main price is looked for first.
inline constexpr Band DEWU_DETAIL_PRICE_BAND{1150, 1400};
// Value substrings that mark the sold-count node.
inline constexpr std::array<std::string_view, 3> DEWU_SOLD_COUNT_TEXTS{"已售", "人付款", "销量"};
// Out-of-stock marks (value substring on the detail page; raw text after a tile is selected).
inline constexpr std::array<std::string_view, 6> DEWU_OUT_OF_STOCK_TEXTS{
    "暂时缺货", "缺货", "已售罄", "无货", "暂无报价", "补货中"};

// ---- SKU panel ----

// Marks of the open panel; the first is also its close button.
inline constexpr std::array<std::string_view, 2> DEWU_SKU_PANEL_IDS{
    "com.shizhuang.duapp:id/ivOBClose", "com.shizhuang.duapp:id/bottomSheetBehavior"};
// One spec tile (its name); its presence also marks the panel as open.
inline constexpr std::array<std::string_view, 1> DEWU_SKU_ITEM_IDS{"com.shizhuang.duapp:id/tvName"};
inline constexpr std::array<std::string_view, 1> DEWU_SKU_ML_PRICE_IDS{
    "com.shizhuang.duapp:id/tvMlPrice"};
inline constexpr std::array<std::string_view, 1> DEWU_SKU_PRICE_IDS{
    "com.shizhuang.duapp:id/tvPrice"};
// Group labels heading a row of tiles (equal value).
inline constexpr std::array<std::string_view, 6> DEWU_SKU_GROUP_LABELS{"容量", "类型", "礼盒",
                                                                       "规格", "尺寸", "颜色"};
// Groups that count as the capacity dimension.
inline constexpr std::array<std::string_view, 3> DEWU_SKU_CAPACITY_GROUPS{"容量", "规格", "尺寸"};
// Band in which the panel's main price is looked for first.
inline constexpr Band DEWU_PANEL_PRICE_BAND{800, 1000};

// ---- Page guards (raw text) ----

inline constexpr std::array<std::string_view, 4> DEWU_LOGIN_WALL_TEXTS{"登录后查看", "立即登录",
                                                                       "一键登录", "手机号登录"};
inline constexpr std::array<std::string_view, 5> DEWU_RISK_CONTROL_TEXTS{
    "操作过于频繁", "请稍后再试", "网络异常", "验证一下", "拖动滑块"};

// ---- Popups ----

// Close controls of popups, tried in this order.
inline constexpr std::array<std::string_view, 6> POPUP_CLOSE_RESOURCE_IDS{
    "com.shizhuang.duapp:id/closeIcon", "com.shizhuang.duapp:id/tvNext",
    "com.shizhuang.duapp:id/ivClose",   "com.shizhuang.duapp:id/iv_close",
    "com.shizhuang.duapp:id/btnClose",  "com.shizhuang.duapp:id/tvCancel"};
// Texts of close or dismiss buttons (exact display value).
inline constexpr std::array<std::string_view, 9> POPUP_CLOSE_TEXTS{
    "知道了", "我知道了", "关闭", "取消", "以后再说", "暂不", "残忍拒绝", "跳过", "下次再说"};
// Raw texts showing that a popup is up.
inline constexpr std::array<std::string_view, 5> POPUP_SIGNATURE_TEXTS{
    "立即领取", "版本更新", "开启通知", "允许", "去开启"};
// A dump with 1..OVERLAY_MAX_NODES bounded nodes is a separate overlay window.
inline constexpr std::size_t OVERLAY_MAX_NODES = 25;
// Largest bounded-node count of a popup that carries no text at all.
inline constexpr std::size_t POPUP_MAX_NODES_WHEN_TEXTLESS = 12;

// ---- Timing ----

// Factor applied to every scripted pause in fast mode, and the floor of a scaled pause (seconds).
inline constexpr double FAST_MODE_SCALE = 0.35;
inline constexpr double MIN_SLEEP_SECONDS = 0.15;

}  // namespace vtq
