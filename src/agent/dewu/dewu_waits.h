#pragma once
// Waiting, page readiness, popup dismissal and page guards for the Dewu app's screens.
// Every decision is taken from a fresh UI dump; every pause goes through the controller's clock.

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "agent/platform/clock.h"
#include "agent/scrape/price_source.h"
#include "agent/screen/dewu_vocabulary.h"
#include "agent/screen/dump_reader.h"

namespace vtq {

class ADBController;

inline constexpr std::string_view LOGIN_REQUIRED_MESSAGE =
    "得物要求登录，请在设备上重新登录采集账号";
// The cause named when the phone shows a lock screen only its owner can open.
inline constexpr std::string_view SECURE_LOCK_CAUSE = "手机已锁屏，需要解锁";
// The cause named when the app's screens carry none of the ids the node knows: another
// version of the app, whose versionName is put in ("得物 版本 6.2.0 的页面无法识别").
std::string unknown_app_version_cause(std::string_view version_name);
inline constexpr std::string_view RISK_CONTROL_MESSAGE =
    "命中得物风控，需要降低采集频率或人工过验证";

// Defaults of a wait and of the popup rounds.
inline constexpr int WAIT_DEFAULT_ATTEMPTS = 8;
inline constexpr double WAIT_DEFAULT_INTERVAL_SECONDS = 1.2;
inline constexpr int POPUP_DEFAULT_ROUNDS = 3;
// Pause after each closed popup, before the next round's dump.
inline constexpr double POPUP_CLOSE_PAUSE_SECONDS = 1.0;

// ---- Pauses ----

// The length of a scripted pause: unchanged normally, max(0.15, 0.35 × seconds) in fast mode.
double scaled_seconds(double seconds, bool fast_mode = false);

// Blocks for the scaled length of the pause through `clock`.
void scaled_sleep(Clock& clock, double seconds, bool fast_mode = false);

// ---- Waiting for a screen ----

// A readiness test over a dump file that was just written.
using DumpPredicate = std::function<bool(const std::filesystem::path&)>;

// Parameters of wait_for, given by name: {.name = "home", .attempts = 8}.
struct WaitOptions {
  std::string name;  // names the dump files: "<name>_01.xml", "<name>_02.xml", ...
  int attempts = WAIT_DEFAULT_ATTEMPTS;
  double interval = WAIT_DEFAULT_INTERVAL_SECONDS;  // pause after every attempt that did not pass
  bool fast_mode = false;
  // Names what the screen of a failed wait's last attempt shows when that lies with the product
  // (a product page without a price), empty text otherwise; noted as the controller's cause.
  std::function<std::string(const std::filesystem::path&)> failed_page_cause{};
};

// The name of the dump file of one attempt: "<name>_NN.xml" with NN at least two digits.
std::string numbered_dump_name(std::string_view name, int number);

// Dumps the screen into the attempt's file and tests it, up to `attempts` times with a pause
// after each failed attempt (the last one included). The path of the dump that passed, or
// absent. Errors of the controller pass through unchanged. On the way, from dumps already
// taken: a swipe lock screen is swiped open, a secure one throws PhoneNotReady; a wait that
// fails after showing a login wall throws LoginRequired; a phone whose dumps keep timing out
// (ADB_DUMP_TIMEOUT_LIMIT in a row) ends the wait at once, the controller noting why; one that
// adb no longer sees throws PhoneNotReady (ADB_PHONE_LOST_CAUSE and adb's words). A wait whose
// last dump shows the app with none of the ids the node knows reads the app's version and
// throws PhoneNotReady(unknown_app_version_cause). One whose last attempt's dump shows what
// `failed_page_cause` names notes that as the cause.
std::optional<std::filesystem::path> wait_for(ADBController& adb,
                                              const std::filesystem::path& output_dir,
                                              const DumpPredicate& predicate,
                                              const WaitOptions& options);

// ---- Readiness predicates (they read the dump file, never the phone) ----

// The home page's search bar (by id, bounds or not) or its search entry text is present.
bool dewu_home_ready(const std::filesystem::path& dump);
// The search page's text field is present.
bool dewu_search_page_ready(const std::filesystem::path& dump);
// The detail page has rendered: a buy mark (id or raw text) and a node showing "¥" (U+00A5).
bool dewu_detail_page_ready(const std::filesystem::path& dump);
// The detail page came up without a price: the app's own buy button id is there, and no node
// shows "¥" (U+00A5).
bool dewu_detail_page_without_price(const std::filesystem::path& dump);
// The SKU panel is showing (a panel id, or else a tile).
bool dewu_sku_panel_open(const std::filesystem::path& dump);
// The resumed activity is the product detail page (asks the phone).
bool dewu_detail_activity(ADBController& adb);

// ---- Popups and page guards ----

// Closes up to `rounds` popups, one per round: a dump into "popup_check_NN.xml", then a close
// control by id, by text (only on a popup signature or an overlay window) or the single
// control of a textless popup. Stops at the first round without a target or a failed dump.
// Prints "[popup] 关闭了 {n} 个弹窗" when n > 0 and answers n. A failed tap throws.
int dismiss_popups(ADBController& adb, const std::filesystem::path& output_dir,
                   int rounds = POPUP_DEFAULT_ROUNDS, bool fast_mode = false);

// A login wall text occurs anywhere in the dump file.
bool login_wall_open(const std::filesystem::path& dump);
// A risk-control text occurs anywhere in the dump file.
bool risk_control_triggered(const std::filesystem::path& dump);
// Throws LoginRequired on a login wall, else RiskControlTriggered on risk control.
void assert_page_usable(const std::filesystem::path& dump);

// The dump shows the Dewu app with resource ids of its own, none of which the node knows.
bool app_ids_unknown(const std::filesystem::path& dump);

// The system's lock screen is showing (a keyguard of the system UI).
bool lock_screen_showing(const std::filesystem::path& dump);
// The lock screen asks for a PIN, password or pattern (its bouncer is up).
bool secure_lock_showing(const std::filesystem::path& dump);
// On a lock screen: throws PhoneNotReady(SECURE_LOCK_CAUSE) for a secure one, swipes a plain
// one open; answers whether the dump was a lock screen.
bool handle_lock_screen(ADBController& adb, const std::filesystem::path& dump);

namespace detail {
// A dump with 1 to OVERLAY_MAX_NODES bounded nodes: a separate overlay window.
bool is_overlay_window(const std::filesystem::path& dump);
// The centre of the only clickable button/text/image of a small popup with no text at all.
std::optional<Point> textless_popup_close_center(const std::filesystem::path& dump);
}  // namespace detail

}  // namespace vtq
