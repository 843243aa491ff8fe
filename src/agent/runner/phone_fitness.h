#pragma once
// Whether a listed phone's screen fits the page rules: its display is read when it appears (and
// again on every pass while it does not fit, so a fix is seen), phones sharing one serial are
// set aside, and each verdict is written into the phone's record for the phone choice, the
// status page and the metrics.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/platform/clock.h"
#include "agent/platform/process.h"
#include "agent/screen/display_facts.h"
#include "agent/shell/platform_support.h"

namespace vtq {

// Time limit of each display query.
inline constexpr Clock::Seconds PHONE_DISPLAY_QUERY_TIMEOUT{10.0};

// What a phone says of its display; a member is absent when it could not be read.
struct PhoneDisplay {
  std::optional<ScreenSize> size;  // the override size when set
  std::optional<int> density;      // dpi, the override when set
  std::optional<double> font_scale;
};

// Asks `serial` for `wm size`, `wm density` and the font scale through `processes`.
PhoneDisplay read_phone_display(ProcessRunner& processes, const std::string& adb_path,
                                const std::string& serial);

// "1080x2400 · 440dpi · 字体 1.0", with "?" for what could not be read.
std::string display_text(const PhoneDisplay& display);

// The verdicts of the phones the presence loop lists; used by that one thread only.
class PhoneFitness {
 public:
  using ReadDisplay = std::function<PhoneDisplay(const std::string& serial)>;

  // One line for the log and the activity stream.
  struct Note {
    std::string level;  // "warn" or "info"
    std::string message;
    std::string serial;
  };

  // `accepted`: the sizes the page rules fit (never empty).
  PhoneFitness(std::vector<ScreenSize> accepted, ReadDisplay read);

  // Fills `display`, `unfit` and `unfit_kind` of every record; reads the display of each online
  // phone first seen, back after leaving, or unfit last time. Answers a note for every verdict
  // that changed.
  std::vector<Note> review(std::vector<DeviceRecord>& devices);

 private:
  struct Verdict {
    std::string display;
    std::string unfit;
    std::string unfit_kind;
  };
  Verdict judge(const std::string& serial, std::vector<Note>& notes) const;

  std::vector<ScreenSize> accepted_;
  ReadDisplay read_;
  std::map<std::string, Verdict> verdicts_;  // online phones by serial, as last judged
};

}  // namespace vtq
