// The parts of a phone that its quirks decide: display queries, power and lock, timing, late
// dump files, missing apps.

#include <algorithm>

#include "phone.h"

namespace vtq::sim {
namespace {

Reply answer(std::string out, int code = 0) {
  Reply reply;
  reply.exit_code = code;
  reply.out = std::move(out);
  return reply;
}

// The length is checked first, so callers may ask about a position past the end and get false.
bool is_word(const std::vector<std::string>& argv, size_t at, const char* word) {
  return argv.size() > at && argv[at] == word;
}

// An upward swipe of at least a fifth of the screen: what opens a swipe lock.
bool upward_swipe(const std::vector<std::string>& argv, int height) {
  // The words are `input swipe X1 Y1 X2 Y2`, so the two heights sit at 3 and 5 and six words are
  // needed.
  if (argv.size() < 6) return false;
  try {
    // Y grows downwards, so start minus end is positive for an upward swipe. On a height of 2400
    // the limit is 480: 1800 to 1300 passes, 1500 to 1100 does not.
    return std::stod(argv[3]) - std::stod(argv[5]) >= height / 5.0;
  } catch (const std::exception&) {
    // A coordinate that is no number counts as no swipe.
    return false;
  }
}

}  // namespace

const PhoneQuirks& Phone::quirks() const {
  return quirks_for(scenario_.phones, device_.serial);
}

std::string Phone::screen_size() const {
  const PhoneQuirks& q = quirks();
  // The phone's own override comes before the scenario's. One that is set but empty hides the
  // scenario's override, and the physical size is used.
  const std::string over = q.override_size.value_or(scenario_.override_size);
  if (!over.empty()) return over;
  return q.physical_size.value_or(scenario_.physical_size);
}

void Phone::settle() {
  const PhoneQuirks& q = quirks();
  // Runs once per phone state. Setting last_end_ms to the present makes the idle time added below
  // zero on this first pass.
  if (!state_.power_ready) {
    state_.power_ready = true;
    state_.screen_off = q.screen_off;
    // A phone without a lock never starts locked, whatever its quirks say about `locked`.
    state_.locked = q.lock != "none" && q.locked;
    state_.idle_ms = 0;
    state_.last_end_ms = state_.now_ms;
  }
  // Adds the gap since the last command ended: an end at 10000 and a start at 25000 add 15000. A
  // clock that went back adds nothing.
  state_.idle_ms += std::max<std::int64_t>(0, state_.now_ms - state_.last_end_ms);
  // Moving the mark to the present keeps a second call at the same time from counting the gap
  // again.
  state_.last_end_ms = state_.now_ms;
  // A dump due at or before the present becomes a phone file. The iterator advances by hand
  // because erase already returns the next entry. When two due dumps share a path, the later entry
  // in the list wins.
  for (auto it = state_.late_writes.begin(); it != state_.late_writes.end();) {
    if (it->due_ms > state_.now_ms) {
      ++it;
      continue;
    }
    state_.files[it->path] = it->content;
    it = state_.late_writes.erase(it);
  }
  // A limit of 0 turns the idle screen-off off. Reaching the limit exactly is enough, and a phone
  // with a lock is locked in the same step.
  if (!state_.screen_off && q.screen_off_after_ms > 0 && state_.idle_ms >= q.screen_off_after_ms) {
    state_.screen_off = true;
    if (q.lock != "none") state_.locked = true;
    state_.bouncer = false;
  }
}

// The first word is adb's own command and the second is the tool run in the phone's shell. Tools
// without a time of their own take query_ms.
int Phone::command_ms(const std::vector<std::string>& words) {
  const TimingProfile& t = quirks().timing;
  if (words.empty()) return 0;
  if (words[0] == "pull" || words[0] == "push") return t.transfer_ms;
  const std::string tool = words.size() > 1 ? words[1] : "";
  if (tool == "uiautomator") {
    if (t.dump_cycle_ms.empty()) return t.dump_ms;
    // Each call for a dump moves the cycle on, so ask once per dump. With six entries the seventh
    // dump takes index 0 again.
    const auto at = static_cast<size_t>(state_.dumps_taken++) % t.dump_cycle_ms.size();
    return t.dump_cycle_ms[at];
  }
  if (tool == "input") return t.input_ms;
  if (tool == "screencap") return t.screenshot_ms;
  if (tool == "monkey" || (tool == "am" && words.size() > 2 && words[2] == "start"))
    return t.launch_ms;
  return t.query_ms;
}

std::optional<Reply> Phone::quirk_command(const std::vector<std::string>& argv) {
  const PhoneQuirks& q = quirks();
  if (is_word(argv, 0, "wm") && is_word(argv, 1, "size")) {
    std::string out = "Physical size: " + q.physical_size.value_or(scenario_.physical_size) + "\n";
    const std::string over = q.override_size.value_or(scenario_.override_size);
    if (!over.empty()) out += "Override size: " + over + "\n";
    return answer(out);
  }
  // A phone without a quirks entry of its own reads its density and font scale from the
  // scenario's health readings.
  const bool own = scenario_.phones.count(device_.serial) != 0 || scenario_.phones.count("*") != 0;
  if (own && is_word(argv, 0, "wm") && is_word(argv, 1, "density"))
    return answer("Physical density: " + q.density + "\n");
  // Four words are required, so a command with another length falls through to the later checks.
  if (own && is_word(argv, 0, "settings") && is_word(argv, 1, "get") && argv.size() == 4 &&
      argv[2] == "system" && argv[3] == "font_scale")
    return answer(q.font_scale + "\n");
  if (is_word(argv, 0, "dumpsys") && is_word(argv, 1, "power")) {
    return answer(std::string("POWER MANAGER (dumpsys power)\n  mWakefulness=") +
                  (state_.screen_off ? "Asleep" : "Awake") +
                  "\n  Display Power: state=" + (state_.screen_off ? "OFF" : "ON") + "\n");
  }
  if (is_word(argv, 0, "pkill")) {
    // Only the dump tool is ever looked for; pkill exits 1 when nothing matched.
    const bool dump = std::find(argv.begin(), argv.end(), "uiautomator") != argv.end();
    if (!dump || state_.late_writes.empty()) return answer("", 1);
    // The pending dumps are dropped before settle can store them, so their files never appear.
    state_.late_writes.clear();
    return answer("");
  }
  return std::nullopt;
}

bool Phone::power_input(const std::vector<std::string>& argv) {
  const PhoneQuirks& q = quirks();
  // Idle time starts over for input that a dark or locked phone swallows, too.
  state_.idle_ms = 0;
  const std::string sub = argv.size() > 1 ? argv[1] : "";
  if (sub == "keyevent") {
    bool used = false;
    // Keys act in order, each on the state the one before left: WAKEUP then MENU lights a dark
    // phone and opens its swipe lock. One used key marks the whole command as used.
    for (size_t i = 2; i < argv.size(); ++i) {
      const std::string key = normalise_key(argv[i]);
      // Waking lights the screen but leaves the lock as it is.
      if (key == "WAKEUP") {
        state_.screen_off = false;
        used = true;
      } else if (key == "POWER") {
        state_.screen_off = !state_.screen_off;
        if (state_.screen_off && q.lock != "none") state_.locked = true;
        used = true;
      } else if (state_.screen_off) {
        used = true;  // keys other than power do nothing on a dark screen
      } else if (state_.locked && key == "MENU") {
        // MENU opens a swipe lock at once, but just raises the pad on a PIN lock; no input handled
        // here clears a PIN lock.
        if (q.lock == "swipe") state_.locked = false;
        if (q.lock == "pin") state_.bouncer = true;
        used = true;
      } else if (state_.locked) {
        used = true;
      }
    }
    return used;
  }
  // The dark screen is tested before the lock, so touches cannot open a lock that is not visible.
  // On a lit, unlocked phone the false below lets the input through.
  if (state_.screen_off) return true;
  if (!state_.locked) return false;
  const int height = std::stoi(screen_size().substr(screen_size().find('x') + 1));
  if (sub == "swipe" && upward_swipe(argv, height)) {
    if (q.lock == "swipe") state_.locked = false;
    if (q.lock == "pin") state_.bouncer = true;
  } else if (sub == "tap" && state_.bouncer && argv.size() == 4) {
    // This is the rectangle the lock screen dump draws, so a tap read from the dump hits it.
    // Closing the pad leaves the phone locked.
    const auto rect = bouncer_cancel_rect(screen_size());
    try {
      const double x = std::stod(argv[2]), y = std::stod(argv[3]);
      if (x >= rect[0] && x <= rect[2] && y >= rect[1] && y <= rect[3]) state_.bouncer = false;
    } catch (const std::exception&) {
    }
  }
  return true;  // nothing behind the lock screen is reached
}

std::optional<std::string> Phone::power_dump() const {
  // An empty string is still a present value: the caller must tell it from the absent result,
  // which means the normal screen is dumped.
  if (state_.screen_off) return std::string();  // what a dark screen gives
  if (state_.locked) return lock_screen_dump(screen_size(), state_.bouncer);
  return std::nullopt;
}

// The package is ignored, since the state of the phone blocks every launch alike.
bool Phone::launch_blocked(const std::string&) const {
  return state_.locked || state_.screen_off;
}

bool Phone::app_missing(const std::string& package) const {
  const auto& missing = quirks().missing_packages;
  return std::find(missing.begin(), missing.end(), package) != missing.end();
}

}  // namespace vtq::sim
