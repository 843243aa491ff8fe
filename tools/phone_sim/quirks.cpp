/*
 * Supplies the data behind a phone's quirks: its timing values, which quirks entry applies to it,
 * the lock screen's UI dump, and app dumps with changed resource ids. The functions keep no state
 * between calls and work from their arguments. The lock screen is laid out in fractions of the
 * screen size, and the cancel button's rectangle comes from one function, so that drawing and hit
 * testing agree. The dumps are built as plain text, without an XML library.
 */
#include "quirks.h"

#include "scenario.h"

namespace vtq::sim {
namespace {

// Splits "1080x2400" into 1080 and 2400, and falls back to that size when a part is no number.
// Without an x both parts read the whole string, so "720" gives 720 by 720.
std::pair<int, int> size_of(const std::string& size) {
  const auto x = size.find('x');
  try {
    return {std::stoi(size.substr(0, x)), std::stoi(size.substr(x + 1))};
  } catch (const std::exception&) {
    return {1080, 2400};
  }
}

std::string bounds(int x1, int y1, int x2, int y2) {
  return "[" + std::to_string(x1) + "," + std::to_string(y1) + "][" + std::to_string(x2) + "," +
         std::to_string(y2) + "]";
}

// Builds one element, self-closing when it has no children. Id and text go in unescaped, so a
// caller must pass text that is already valid inside an XML attribute.
std::string node(const std::string& id, const std::string& text, const std::string& cls,
                 bool clickable, const std::string& where, const std::string& children = {}) {
  std::string out = "<node index=\"0\" text=\"" + text + "\" resource-id=\"" + id + "\" class=\"" +
                    cls +
                    "\" package=\"com.android.systemui\" content-desc=\"\" checkable=\"false\" "
                    "checked=\"false\" clickable=\"" +
                    (clickable ? "true" : "false") +
                    "\" enabled=\"true\" focusable=\"false\" focused=\"false\" "
                    "scrollable=\"false\" long-clickable=\"false\" password=\"false\" "
                    "selected=\"false\" bounds=\"" +
                    where + "\"";
  if (children.empty()) return out + " />";
  return out + ">" + children + "</node>";
}

}  // namespace

TimingProfile timing_profile(const std::string& name) {
  TimingProfile t;
  // No name means the default values of TimingProfile; an unknown name throws at the end.
  if (name.empty()) return t;
  if (name == "real_phone") {
    t.dump_ms = 2200;
    t.input_ms = 400;
    t.screenshot_ms = 500;
    t.launch_ms = 1000;
    t.transfer_ms = 60;
    t.query_ms = 80;
    return t;
  }
  if (name == "slow_phone") {
    // Starts from real_phone, so input, launch and the other times carry over. The cycle then
    // takes the place of dump_ms, because command_ms uses dump_ms only while the cycle is empty.
    t = timing_profile("real_phone");
    t.dump_cycle_ms = {9000, 12000, 15000, 6500, 11000, 7500};
    t.late_dump_writes = true;
    return t;
  }
  throw ScenarioError("unknown timing profile '" + name + "'");
}

const PhoneQuirks& quirks_for(const std::map<std::string, PhoneQuirks>& phones,
                              const std::string& serial) {
  // Static, because a reference to it is returned and must stay valid after the call.
  static const PhoneQuirks none;
  // An entry for the serial wins over "*" as a whole; the two are not merged. The reference points
  // into `phones`, which must outlive its use.
  if (const auto own = phones.find(serial); own != phones.end()) return own->second;
  if (const auto every = phones.find("*"); every != phones.end()) return every->second;
  return none;
}

std::string lock_screen_dump(const std::string& size, bool bouncer) {
  const auto [w, h] = size_of(size);
  std::string inside =
      node("com.android.systemui:id/keyguard_status_view", "", "android.widget.LinearLayout", false,
           bounds(0, h / 10, w, h / 3),
           node("com.android.systemui:id/clock_view", "10:42", "android.widget.TextView", false,
                bounds(w / 4, h / 8, w * 3 / 4, h / 5)));
  if (bouncer) {
    std::string keys;
    for (int k = 1; k <= 9; ++k) {
      // Keys fill three columns row by row. On 1080x2400 key 5 has col 1 and row 1, so it spans x
      // 450 to 720 and y 1400 to 1600.
      const int col = (k - 1) % 3, row = (k - 1) / 3;
      keys += node("com.android.systemui:id/key" + std::to_string(k), std::to_string(k),
                   "android.widget.TextView", true,
                   bounds(w / 6 + col * w / 4, h / 2 + row * h / 12, w / 6 + (col + 1) * w / 4,
                          h / 2 + (row + 1) * h / 12));
    }
    const auto c = bouncer_cancel_rect(size);
    keys += node("com.android.systemui:id/cancel_button", "取消", "android.widget.Button", true,
                 bounds(c[0], c[1], c[2], c[3]));
    inside += node("com.android.systemui:id/keyguard_pin_view", "", "android.widget.LinearLayout",
                   false, bounds(0, h * 2 / 5, w, h),
                   node("com.android.systemui:id/pinEntry", "", "android.widget.EditText", false,
                        bounds(w / 6, h * 2 / 5, w * 5 / 6, h * 9 / 20)) +
                       keys);
  } else {
    inside += node("com.android.systemui:id/keyguard_bottom_area", "", "android.widget.FrameLayout",
                   false, bounds(0, h * 9 / 10, w, h));
  }
  return "<?xml version='1.0' encoding='UTF-8' standalone='yes' ?><hierarchy rotation=\"0\">" +
         node("", "", "android.widget.FrameLayout", false, bounds(0, 0, w, h),
              node("com.android.systemui:id/keyguard_root_view", "", "android.widget.FrameLayout",
                   false, bounds(0, 0, w, h), inside)) +
         "</hierarchy>";
}

// Rewrites the ids by text search, touching those that belong to app.package; ids of other
// packages stay as they are.
std::string rename_app_ids(const std::string& xml, const AppVersion& app) {
  if (app.id_suffix.empty() && app.id_renames.empty()) return xml;
  const std::string mark = "resource-id=\"" + app.package + ":id/";
  std::string out;
  size_t done = 0;
  for (size_t at = xml.find(mark); at != std::string::npos; at = xml.find(mark, done)) {
    const size_t name = at + mark.size();
    const size_t end = xml.find('"', name);
    // An id without a closing quote ends the scan, and the rest is copied unchanged.
    if (end == std::string::npos) break;
    std::string id = xml.substr(name, end - name);
    // The rename comes first and the suffix goes on every id. With "title" renamed to "caption"
    // and the suffix "_v2", "title" becomes "caption_v2" and "ok" becomes "ok_v2".
    if (const auto renamed = app.id_renames.find(id); renamed != app.id_renames.end())
      id = renamed->second;
    out.append(xml, done, name - done);
    out += id + app.id_suffix;
    // Continues at the closing quote, which the next append copies. The search goes on in the
    // source text, so a new id is never renamed twice.
    done = end;
  }
  // Copies what follows the last id, or the whole dump when nothing matched.
  return out.append(xml, done);
}

// The order is left, top, right, bottom, which power_input relies on. A 1080x2400 screen gives
// 180, 2200, 540, 2300, below the number keys, which end at 1800.
std::vector<int> bouncer_cancel_rect(const std::string& size) {
  const auto [w, h] = size_of(size);
  return {w / 6, h * 11 / 12, w / 2, h * 23 / 24};
}

}  // namespace vtq::sim
