// The system's lock screen as the flows meet it in dumps.

#include <algorithm>
#include <array>
#include <string_view>

#include "agent/adb/adb_controller.h"
#include "agent/dewu/dewu_waits.h"

namespace vtq {
namespace {

// The keyguard's own views; the notification shade, also of the system UI, has none of them.
constexpr std::string_view KEYGUARD_ID_PREFIX = "com.android.systemui:id/keyguard";
// Views of the bouncer that asks for a PIN, password or pattern.
constexpr std::array<std::string_view, 7> SECURE_LOCK_IDS = {
    "com.android.systemui:id/keyguard_pin_view",
    "com.android.systemui:id/keyguard_password_view",
    "com.android.systemui:id/keyguard_pattern_view",
    "com.android.systemui:id/keyguard_sim_pin_view",
    "com.android.systemui:id/pinEntry",
    "com.android.systemui:id/passwordEntry",
    "com.android.systemui:id/lockPatternView"};

// The unlock swipe, in fractions of the screen height: from near the bottom to the top fifth.
constexpr double UNLOCK_SWIPE_FROM = 0.9;
constexpr double UNLOCK_SWIPE_TO = 0.2;
constexpr int UNLOCK_SWIPE_MS = 300;

}  // namespace

bool lock_screen_showing(const std::filesystem::path& dump) {
  return read_dump_file(dump).find(KEYGUARD_ID_PREFIX) != std::string::npos;
}

bool secure_lock_showing(const std::filesystem::path& dump) {
  const std::string xml = read_dump_file(dump);
  return std::any_of(SECURE_LOCK_IDS.begin(), SECURE_LOCK_IDS.end(),
                     [&](std::string_view id) { return xml.find(id) != std::string::npos; });
}

bool handle_lock_screen(ADBController& adb, const std::filesystem::path& dump) {
  if (secure_lock_showing(dump)) throw PhoneNotReady(std::string(SECURE_LOCK_CAUSE));
  if (!lock_screen_showing(dump)) return false;
  // Only here: on an open page the same swipe would scroll it.
  const auto [width, height] = adb.get_display_size();
  adb.swipe(width / 2, static_cast<int>(height * UNLOCK_SWIPE_FROM), width / 2,
            static_cast<int>(height * UNLOCK_SWIPE_TO), UNLOCK_SWIPE_MS);
  adb.note_cause("手机在锁屏界面（已滑动解锁）");
  return true;
}

}  // namespace vtq
