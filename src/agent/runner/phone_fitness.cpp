/*
 * Reads a phone's size, density and font scale over adb and decides whether its screen suits the
 * page rules. A pass over the device list reuses the fitting verdicts of the last pass, judges the
 * other phones afresh and copies each outcome into the records. The screen size or a shared serial
 * rules a phone out, while density and font scale lead to a warning. Each pass replaces the
 * verdict map without a lock, so passes must not overlap.
 */
#include "agent/runner/phone_fitness.h"

#include <cmath>
#include <cstdio>
#include <set>
#include <utility>

namespace vtq {
namespace {

// A timeout, a non-zero exit and a failure to start all come back as empty text, so callers cannot
// tell them apart.
std::string query(ProcessRunner& processes, const std::string& adb_path, const std::string& serial,
                  std::vector<std::string> words) {
  std::vector<std::string> argv{adb_path.empty() ? "adb" : adb_path, "-s", serial, "shell"};
  argv.insert(argv.end(), words.begin(), words.end());
  try {
    const ProcessResult result = processes.run(argv, PHONE_DISPLAY_QUERY_TIMEOUT);
    if (result.timed_out || result.exit_code != 0) return {};
    return result.out;
  } catch (const std::exception&) {
    return {};  // adb could not start: nothing was read
  }
}

// %g drops trailing zeros, so 1.0 prints as "1" and gets its ".0" back, while 1.15 stays as it is.
std::string scale_text(double scale) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", scale);
  std::string out = text;
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

const char* const DUPLICATE_SERIAL_CAUSE =
    "有两台手机报出同一个序列号，adb 无法分别指挥它们（more than one device）；"
    "请只接其中一台，或改用网络调试区分它们";

}  // namespace

PhoneDisplay read_phone_display(ProcessRunner& processes, const std::string& adb_path,
                                const std::string& serial) {
  PhoneDisplay display;
  display.size = parse_wm_size(query(processes, adb_path, serial, {"wm", "size"}));
  // Density and font scale only matter beside a size that can be judged.
  if (!display.size) return display;
  display.density = parse_wm_density(query(processes, adb_path, serial, {"wm", "density"}));
  display.font_scale = parse_font_scale(
      query(processes, adb_path, serial, {"settings", "get", "system", "font_scale"}));
  return display;
}

std::string display_text(const PhoneDisplay& display) {
  std::string text = display.size ? screen_size_text(*display.size) : "?";
  text += " · ";
  text += display.density ? std::to_string(*display.density) + "dpi" : "?dpi";
  text += " · 字体 ";
  text += display.font_scale ? scale_text(*display.font_scale) : "?";
  return text;
}

PhoneFitness::PhoneFitness(std::vector<ScreenSize> accepted, ReadDisplay read)
    : accepted_(std::move(accepted)), read_(std::move(read)) {
  // Keeps the list non-empty, so there is a size to compare with.
  if (accepted_.empty()) accepted_.push_back(DISPLAY_BUNDLED_SIZE);
}

PhoneFitness::Verdict PhoneFitness::judge(const std::string& serial,
                                          std::vector<Note>& notes) const {
  const PhoneDisplay display = read_(serial);
  Verdict verdict;
  verdict.display = display_text(display);
  // An unread size refuses the phone just as a wrong one does; the next pass asks again.
  if (!display.size || !screen_size_accepted(*display.size, accepted_)) {
    verdict.unfit = unfit_screen_cause(display.size, accepted_, serial);
    verdict.unfit_kind = "screen_size";
    return verdict;
  }
  // These move the layout too, but less surely: reported, not refused.
  std::string differs;
  if (display.density && *display.density != DISPLAY_BUNDLED_DENSITY)
    differs += "密度 " + std::to_string(*display.density) + "dpi（页面规则按 " +
               std::to_string(DISPLAY_BUNDLED_DENSITY) + "dpi）";
  if (display.font_scale && std::fabs(*display.font_scale - DISPLAY_BUNDLED_FONT_SCALE) > 1e-6) {
    if (!differs.empty()) differs += "，";
    differs += "字体缩放 " + scale_text(*display.font_scale) + "（页面规则按 " +
               scale_text(DISPLAY_BUNDLED_FONT_SCALE) + "）";
  }
  // Raised only when the display is really read, so a fitting phone kept from the last pass is not
  // warned about again.
  if (!differs.empty())
    notes.push_back({"warn", "手机显示设置与页面规则不同，价格位置可能偏移：" + differs, serial});
  return verdict;
}

std::vector<PhoneFitness::Note> PhoneFitness::review(std::vector<DeviceRecord>& devices) {
  std::vector<Note> notes;
  std::map<std::string, int> listed;
  for (const auto& device : devices) ++listed[device.serial];

  std::map<std::string, Verdict> next;
  for (auto& device : devices) {
    // Skipped records keep their fields as they came and add nothing to next, so a phone that goes
    // offline loses its verdict and is judged afresh once back.
    if (device.connection_status != "online" || device.is_emulator || device.local_only) continue;
    if (const auto same = next.find(device.serial); same != next.end()) {
      device.display = same->second.display;  // the second phone of a shared serial
      device.unfit = same->second.unfit;
      device.unfit_kind = same->second.unfit_kind;
      continue;
    }
    Verdict verdict;
    const auto known = verdicts_.find(device.serial);
    // A shared serial is settled without a query, since adb -s could not pick one of the phones,
    // and its display text stays empty. When one phone is left, the stored cause is not empty, so
    // that phone is judged.
    if (listed[device.serial] > 1) {
      verdict.unfit = DUPLICATE_SERIAL_CAUSE;
      verdict.unfit_kind = "duplicate_serial";
    } else if (known != verdicts_.end() && known->second.unfit.empty()) {
      verdict = known->second;  // a fitting phone keeps its verdict while it stays listed
    } else {
      verdict = judge(device.serial, notes);
    }
    // Comparing the cause text keeps repeats silent: a phone unfit for the same cause on two
    // passes is noted once. A phone that fits at first sight counts as changed too, but the test
    // on known below withholds the recovery note.
    const bool changed = known == verdicts_.end() || known->second.unfit != verdict.unfit;
    if (changed && !verdict.unfit.empty())
      notes.push_back({"warn", "此手机不接任务：" + verdict.unfit, device.serial});
    if (changed && verdict.unfit.empty() && known != verdicts_.end())
      notes.push_back({"info", "手机屏幕已符合要求，恢复接任务", device.serial});
    device.display = verdict.display;
    device.unfit = verdict.unfit;
    device.unfit_kind = verdict.unfit_kind;
    next[device.serial] = std::move(verdict);
  }
  verdicts_ = std::move(next);
  return notes;
}

}  // namespace vtq
