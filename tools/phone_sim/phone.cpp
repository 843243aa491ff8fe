/*
 * Answers one adb command for one phone by moving it between the scenario's screens and keeping
 * its files, typed text and keyboard in a PhoneState. command() is the way in: it checks that the
 * phone is reachable, picks a fault, then hands the words to pull() or to shell(), which passes
 * the first parsed command to run_one() and its tool handlers. The handlers change screen through
 * follow() and go(), and current_dump() builds the view from that same state. Nothing here takes a
 * lock, so callers must keep one phone's commands from overlapping.
 */
#include "phone.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

namespace vtq::sim {
namespace {

// A valid 1x1 grey PNG, served when a screen names no screenshot.
constexpr unsigned char BUILTIN_PNG[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
    0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00, 0x00, 0x00,
    0x00, 0x3a, 0x7e, 0x9b, 0x55, 0x00, 0x00, 0x00, 0x0a, 0x49, 0x44, 0x41, 0x54, 0x78,
    0x9c, 0x63, 0x68, 0x00, 0x00, 0x00, 0x82, 0x00, 0x81, 0x4c, 0x17, 0xd7, 0xdf, 0x00,
    0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

constexpr const char* NOT_FOUND_SUFFIX = ": No such file or directory";

Reply ok(std::string out = {}) {
  Reply reply;
  reply.out = std::move(out);
  return reply;
}
// The code may be 0 and the message may go to either stream: am start exits 0 with its error on
// stderr, while pull and monkey put theirs on stdout.
Reply fail(int code, std::string err, std::string out = {}) {
  Reply reply;
  reply.exit_code = code;
  reply.out = std::move(out);
  reply.err = std::move(err);
  return reply;
}
Reply hang() {
  Reply reply;
  reply.hang = true;
  return reply;
}

// Binary mode keeps screenshot bytes unchanged. A file that cannot be opened throws instead of
// passing for an empty dump or picture.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ScenarioError("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Word boundaries are lost, as with adb shell: one word "input tap 1 2" and four separate words
// give the same line, which split_shell_line() then splits again.
std::string join(const std::vector<std::string>& words, size_t from = 0) {
  std::string out;
  for (size_t i = from; i < words.size(); ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

// Makes an absolute phone path canonical ("/sdcard//a/./b" -> "/sdcard/a/b"); "" when invalid.
std::string phone_path(const std::string& path) {
  // A relative path gives "", which callers treat as invalid.
  if (path.empty() || path[0] != '/') return {};
  std::vector<std::string> parts;
  std::istringstream in(path);
  for (std::string part; std::getline(in, part, '/');) {
    if (part.empty() || part == ".") continue;
    // ".." at the root stays at the root, so "/sdcard/../../a" becomes "/a".
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

// A file may be written at an absolute path that does not name a directory.
bool writable(const std::string& path) {
  // The trailing slash is looked for in the path as given, because phone_path() has already
  // dropped it: "/sdcard/a/" becomes "/sdcard/a".
  const std::string p = phone_path(path);
  return !p.empty() && p != "/" && path.back() != '/';
}

// Gathers 6 bits per character and emits a byte whenever 8 are there. For "aGk=": 'a' leaves 6
// bits, 'G' makes 12 and emits 'h', 'k' makes 10 and emits 'i', and the last 2 bits are dropped.
// Padding may be absent, but a character outside the alphabet, a line break included, gives
// nullopt. Empty input gives an empty string, not nullopt.
std::optional<std::string> base64_decode(const std::string& in) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  size_t i = 0;
  for (; i < in.size() && in[i] != '='; ++i) {
    const size_t v = alphabet.find(in[i]);
    if (v == std::string::npos) return std::nullopt;
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xff);
    }
  }
  // After the first '=' only more '=' may follow.
  for (; i < in.size(); ++i)
    if (in[i] != '=') return std::nullopt;
  return out;
}

std::string xml_escape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative there
        // and be taken for control characters. A newline becomes "&#10;", since an XML parser
        // would turn a raw one inside an attribute into a space.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "&#" + std::to_string(static_cast<int>(c)) + ";";
        } else {
          out += c;
        }
    }
  }
  return out;
}

// Replaces the text attribute of the first node with that resource-id.
std::string substitute_text(std::string xml, const std::string& resource_id,
                            const std::string& text) {
  // The id is escaped before the search because the dump holds it in escaped form. Without a match
  // the dump is returned unchanged.
  const size_t at = xml.find("resource-id=\"" + xml_escape(resource_id) + "\"");
  if (at == std::string::npos) return xml;
  const size_t tag_start = xml.rfind('<', at);
  const size_t tag_end = xml.find('>', at);
  if (tag_start == std::string::npos || tag_end == std::string::npos) return xml;
  // The search starts at the tag's '<' because text may stand before or after resource-id. The
  // leading space keeps an attribute whose name merely ends in "text" from matching, and a hit
  // past tag_end belongs to a later node.
  const size_t attr = xml.find(" text=\"", tag_start);
  if (attr != std::string::npos && attr < tag_end) {
    // 7 is the length of the searched ` text="`, so value is the first character inside the
    // quotes.
    const size_t value = attr + 7;
    const size_t close = xml.find('"', value);
    return xml.replace(value, close - value, xml_escape(text));
  }
  // A node without a text attribute gets one straight after its element name.
  const size_t name_end = xml.find_first_of(" \t\r\n/>", tag_start + 1);
  return xml.insert(name_end, " text=\"" + xml_escape(text) + "\"");
}

// "com.a/.Main" gives "com.a"; a name without a slash comes back whole.
std::string package_of(const std::string& component) {
  return component.substr(0, component.find('/'));
}

// Value following `option` in argv, or "".
std::string option_value(const std::vector<std::string>& argv, const std::string& option) {
  for (size_t i = 0; i + 1 < argv.size(); ++i)
    if (argv[i] == option) return argv[i + 1];
  return {};
}

}  // namespace

// Each fault gets its own counter, at the same index as in scenario.faults.
PhoneState initial_state(const Scenario& scenario) {
  PhoneState s;
  s.screen = scenario.start;
  s.ime = "com.google.android.inputmethod.latin/com.android.inputmethod.latin.LatinIME";
  s.fault_seen.assign(scenario.faults.size(), 0);
  return s;
}

Phone::Phone(const Scenario& scenario, const DeviceEntry& device, PhoneState& state)
    : scenario_(scenario), device_(device), state_(state) {
  // A state that holds fewer counters than the scenario has faults is filled up with zeros.
  // Existing counts stay and are matched by index only, so they belong to one order of the faults.
  state_.fault_seen.resize(scenario_.faults.size(), 0);
}

// A loss caused by a fault overrides the state the device entry gives. "gone" becomes an empty
// status, which unreachable() reports as device not found.
std::string Phone::status() const {
  if (state_.lost == "gone") return {};
  return state_.lost.empty() ? device_.state : state_.lost;
}

std::optional<Reply> Phone::unreachable() const {
  const std::string state = status();
  if (state == "offline") return fail(1, "error: device offline\n");
  if (state == "unauthorized") {
    return fail(1,
                "error: device unauthorized.\nThis adb server's $ADB_VENDOR_KEYS is not set\n"
                "Try 'adb kill-server' if that seems wrong.\n"
                "Otherwise check for a confirmation dialog on your device.\n");
  }
  if (state != "device") return fail(1, "error: device '" + device_.serial + "' not found\n");
  return std::nullopt;
}

// Only a hang is reported back, but a fault with another effect still has this match counted by
// take_fault().
bool Phone::see_devices(const std::vector<std::string>& words) {
  const Fault* fault = take_fault(words);
  return fault && fault->effect == "hang";
}

// The lambda lets every early return pass through the lines below it, which add the serial, the
// time and the parsed commands to the reply. For a reachable phone `words` must not be empty, as
// at(0) throws otherwise.
Reply Phone::command(const std::vector<std::string>& words) {
  Reply reply = [&] {
    if (auto error = unreachable()) return *error;
    settle();
    const bool is_shell = words.at(0) == "shell";
    // "shell" is left out, so a fault's match begins with the phone's tool, as in "input tap",
    // while for a pull it begins with "pull". A line that does not parse keeps its raw words here,
    // and shell() reports the syntax error later.
    std::vector<std::string> fault_words(words.begin() + (is_shell ? 1 : 0), words.end());
    if (is_shell) {
      try {  // faults match the phone command as its shell splits it
        const auto split = split_shell_line(join(fault_words));
        if (!split.empty()) fault_words = split.front().argv;
      } catch (const ShellSyntaxError&) {
      }
    }
    // Timed as split too: the device front end gets the whole line as one word.
    std::vector<std::string> timed = fault_words;
    if (is_shell) timed.insert(timed.begin(), "shell");
    // Set before the handlers run because uiautomator() uses it to date a late dump. A phone that
    // was already unreachable never gets here and answers with no time.
    took_ms_ = command_ms(timed);
    const Fault* fault = take_fault(fault_words);
    if (fault && (fault->effect == "gone" || fault->effect == "offline")) {
      // The loss is kept in the state, so later commands are refused by unreachable() before any
      // fault is looked at. The status is no longer "device" here, so the optional below always
      // holds an error.
      state_.lost = fault->effect;
      return *unreachable();
    }
    if (fault && fault->effect == "hang") return hang();
    if (!is_shell) {
      // Whatever is not a shell command is handled as a pull and needs exactly the command, the
      // remote path and the local path.
      if (words.size() != 3) return fail(1, "adb: error: pull requires an argument\n");
      return pull(words[1], words[2], fault);
    }
    return shell(std::vector<std::string>(words.begin() + 1, words.end()), fault);
  }();
  reply.serial = device_.serial;
  reply.took_ms = took_ms_;
  // The phone is busy until the command's own time has passed; idle time starts after it.
  if (state_.power_ready) state_.last_end_ms = state_.now_ms + took_ms_;
  took_ms_ = 0;
  // Cleared along with the time so that a later command that never reaches the parser, such as a
  // pull, does not report these pieces again.
  reply.shell_commands = std::move(pieces_);
  pieces_.clear();
  return reply;
}

// Counts the command against each fault it matches, even after one has been chosen, so later
// faults keep their place in their own schedule. The first firing fault in scenario order wins.
const Fault* Phone::take_fault(const std::vector<std::string>& words) {
  const Fault* hit = nullptr;
  for (size_t i = 0; i < scenario_.faults.size(); ++i) {
    const Fault& f = scenario_.faults[i];
    // The match is a prefix of whole words: {"input", "tap"} fits "input tap 10 20". An empty
    // match fits every command.
    if (f.match.size() > words.size() || !std::equal(f.match.begin(), f.match.end(), words.begin()))
      continue;
    if (!f.screen.empty() && f.screen != state_.screen) continue;
    if (!f.serials.empty() &&
        std::find(f.serials.begin(), f.serials.end(), device_.serial) == f.serials.end())
      continue;
    const int seen = ++state_.fault_seen[i];
    // With skip 1 and times 2 the fault fires on the 2nd and 3rd match. Without times it fires on
    // each match after the skipped ones.
    const bool fires = seen > f.skip && (!f.times || seen <= f.skip + *f.times);
    if (fires && !hit) hit = &f;
  }
  return hit;
}

Reply Phone::shell(const std::vector<std::string>& words, const Fault* fault) {
  if (words.empty()) return fail(1, "vtq-phone-sim: an interactive shell is not simulated\n");
  try {
    // Kept in a member so that command() can hand the pieces over in the reply, including those
    // that are not run.
    pieces_ = split_shell_line(join(words));
  } catch (const ShellSyntaxError& e) {
    return fail(2, std::string("/system/bin/sh: syntax error: ") + e.what() + "\n");
  }
  // Only the first command runs: whatever a real shell would run after it is reported instead.
  std::string refused;
  for (size_t i = 1; i < pieces_.size(); ++i) {
    refused += "vtq-phone-sim: not run after '" +
               (pieces_[i - 1].sep == "\n" ? std::string("\\n") : pieces_[i - 1].sep) +
               "': " + join(pieces_[i].argv) + "\n";
  }
  // A phone's shell would expand these; running the words as they are would give a result
  // the phone never gives, so the command fails instead.
  Reply reply = pieces_.front().expansion
                    ? fail(1, "vtq-phone-sim: not run, a '$' or '`' expansion is not simulated: " +
                                  join(pieces_.front().argv) + "\n")
                    : run_one(pieces_.front().argv, fault);
  // The command ran; only what it answered is changed.
  if (fault && fault->effect == "exit") {
    // The tool's changes to the phone stay. The fault's stdout goes before the tool's own, its
    // stderr after it.
    reply.exit_code = fault->exit_code;
    if (fault->out) reply.out = *fault->out + reply.out;
    if (fault->err) reply.err += *fault->err;
  }
  reply.err += refused;
  return reply;
}

// The order decides who answers: a "fail" fault returns before the tool can change anything, then
// quirk_command() may take the command over, and only then come the tools below. An unknown tool
// ends with 127, the shell's code for a command not found.
Reply Phone::run_one(const std::vector<std::string>& argv, const Fault* fault) {
  if (argv.empty()) return ok();
  const std::string& tool = argv[0];
  if (fault && fault->effect == "fail") {
    std::string err = fault->err.value_or("");
    if (!fault->err && tool == "screencap") err = "Error: failed to take screenshot\n";
    return fail(fault->exit_code, err, fault->out.value_or(""));
  }
  if (auto answer = quirk_command(argv)) return *answer;
  if (tool == "rm" || tool == "ls") {
    bool force = false;
    Reply reply = ok();
    for (size_t i = 1; i < argv.size(); ++i) {
      if (argv[i].size() > 1 && argv[i][0] == '-') {
        force = force || argv[i].find('f') != std::string::npos;
        continue;
      }
      // Files are keyed by canonical path, so "/sdcard//a" finds "/sdcard/a", while messages
      // repeat the path as it was typed.
      const std::string path = phone_path(argv[i]);
      const bool exists = state_.files.count(path) > 0;
      // A missing path sets exit code 1 but the loop goes on, so the other paths are still listed
      // or removed. rm with -f passes over it silently.
      if (!exists && !(tool == "rm" && force)) {
        reply.exit_code = 1;
        reply.err += tool + ": " + argv[i] + NOT_FOUND_SUFFIX + "\n";
      } else if (tool == "rm") {
        state_.files.erase(path);
      } else {
        reply.out += argv[i] + "\n";
      }
    }
    return reply;
  }
  if (tool == "uiautomator") return uiautomator(argv, fault);
  if (tool == "screencap") {
    std::string target;
    for (size_t i = 1; i < argv.size(); ++i)
      if (argv[i][0] != '-') target = argv[i];
    if (target.empty()) return fail(1, "vtq-phone-sim: screencap to stdout is not simulated\n");
    if (!writable(target)) return fail(1, "Error opening file: " + target + " (Is a directory)\n");
    const Screen& screen = scenario_.screen(state_.screen);
    state_.files[phone_path(target)] =
        screen.screenshot.empty()
            ? std::string(reinterpret_cast<const char*>(BUILTIN_PNG), sizeof BUILTIN_PNG)
            : read_file(screen.screenshot);
    return ok();
  }
  if (tool == "dumpsys" && argv.size() >= 3 && argv[1] == "activity" && argv[2] == "activities")
    return dumpsys();
  if (auto reading = health_reading(argv)) return *reading;
  if (tool == "input") return input(argv);
  if (tool == "am") return am(argv);
  if (tool == "monkey") return monkey(argv);
  if (tool == "ime") return ime(argv);
  return fail(127, "/system/bin/sh: " + tool + ": inaccessible or not found\n");
}

// Typed text is kept per screen name and replaces the text in the dump file only once there is an
// entry for that screen. An entry emptied by deleting counts too and shows an empty field.
std::string Phone::current_dump() const {
  const Screen& screen = scenario_.screen(state_.screen);
  const auto own = quirks().screen_dumps.find(screen.name);
  std::string xml = read_file(own == quirks().screen_dumps.end() ? screen.dump : own->second);
  const auto typed = state_.texts.find(screen.name);
  if (!screen.input.empty() && typed != state_.texts.end())
    xml = substitute_text(std::move(xml), screen.input, typed->second);
  // Another version of the app names its views otherwise; the typed text went in first, under
  // the scenario's name of the field.
  if (quirks().app) xml = rename_app_ids(xml, *quirks().app);
  return xml;
}

// An invalid path becomes the key "", which the writers here never store because they check
// writable() first.
std::optional<std::string> Phone::file(const std::string& path) const {
  const auto found = state_.files.find(phone_path(path));
  if (found == state_.files.end()) return std::nullopt;
  return found->second;
}

bool Phone::put_file(const std::string& path, std::string bytes) {
  if (!writable(path)) return false;
  state_.files[phone_path(path)] = std::move(bytes);
  return true;
}

Reply Phone::uiautomator(const std::vector<std::string>& argv, const Fault* fault) {
  if (argv.size() < 2 || argv[1] != "dump") return fail(1, "Usage: uiautomator dump [FILE]\n");
  std::string target = "/sdcard/window_dump.xml";
  for (size_t i = 2; i < argv.size(); ++i)
    if (argv[i][0] != '-') target = argv[i];
  if (!writable(target)) return fail(1, "ERROR: could not write " + target + "\n");
  const std::string effect = fault ? fault->effect : "";
  // The effects that return here write nothing, so a dump left at the target by an earlier command
  // can still be pulled. This one and null_root report their error on stdout through ok().
  if (effect == "idle_state") return ok("ERROR: could not get idle state.\n");
  if (effect == "null_root")
    return ok("ERROR: null root node returned by UiTestAutomationBridge.\n");
  if (effect == "registered")
    return fail(1,
                "java.lang.IllegalStateException: UiAutomationService "
                "android.accessibilityservice.IAccessibilityServiceClient$Stub$Proxy@3c1e5d8 "
                "already registered!\n");
  std::string xml = power_dump().value_or(current_dump());
  if (effect == "empty_dump") xml.clear();
  // Cuts inside the first node tag of the second half, 12 characters from its '<': a tag that
  // starts `<node index="3"` ends as `<node index=`. With no node there the dump is cut in half.
  if (effect == "malformed_dump") {
    const size_t cut = xml.find("<node", xml.size() / 2);
    xml.resize(cut == std::string::npos ? xml.size() / 2 : cut + 12);
  }
  if (quirks().timing.late_dump_writes) {
    // The file appears when the dump is done, whether or not anyone still waits for it.
    state_.late_writes.push_back({phone_path(target), xml, state_.now_ms + took_ms_});
  } else {
    state_.files[phone_path(target)] = xml;
  }
  // An emptied or cut dump gets this same answer, so only the file shows the damage. The spelling
  // "hierchary" is the one Android's tool prints.
  return ok("UI hierchary dumped to: " + target + "\n");
}

// Nothing is written to the local path here: the bytes travel in reply.pulled for store_pull().
// Hangs and lost phones have already been dealt with in command().
Reply Phone::pull(const std::string& remote, const std::string& local, const Fault* fault) {
  if (fault && fault->effect == "fail") {
    return fail(fault->exit_code, fault->err.value_or(""),
                fault->out.value_or("adb: error: failed to copy '" + remote + "' to '" + local +
                                    "': remote Permission denied\n"));
  }
  const auto file = state_.files.find(phone_path(remote));
  if (file == state_.files.end()) {
    return fail(
        1, {},
        "adb: error: failed to stat remote object '" + remote + "'" + NOT_FOUND_SUFFIX + "\n");
  }
  Reply reply = ok(remote + ": 1 file pulled, 0 skipped. 9.8 MB/s (" +
                   std::to_string(file->second.size()) + " bytes in 0.001s)\n");
  reply.pulled = PulledFile{remote, local, file->second};
  return reply;
}

Reply Phone::input(const std::vector<std::string>& argv) {
  // power_input() sees the command first, and what it takes reaches neither the text field nor the
  // transitions.
  if (power_input(argv)) return ok();
  const std::string sub = argv.size() > 1 ? argv[1] : "";
  if (sub == "tap") {
    if (argv.size() != 4) return fail(1, "Error: Invalid arguments for command: tap\n");
    double x = 0, y = 0;
    try {
      x = std::stod(argv[2]);
      y = std::stod(argv[3]);
    } catch (const std::exception&) {
      return fail(1, "Error: Invalid arguments for command: tap\n");
    }
    state_.select_all = false;
    follow("tap", [&](const Transition& t) {
      // The edges belong to the rectangle: with rect {0, 0, 100, 50} a tap at 100 50 fits and one
      // at 101 50 does not. A tap that fits no transition still succeeds and stays on the screen.
      return x >= t.rect[0] && x <= t.rect[2] && y >= t.rect[1] && y <= t.rect[3];
    });
    return ok();
  }
  if (sub == "swipe") return ok();
  if (sub == "keyevent") {
    // Keys act one after another, so a later key is matched against the screen an earlier one led
    // to. DEL edits the field and never follows a transition.
    for (size_t i = 2; i < argv.size(); ++i) {
      const std::string key = normalise_key(argv[i]);
      if (key == "DEL") {
        delete_key();
        continue;
      }
      state_.select_all = false;
      follow("key", [&](const Transition& t) { return t.key == key; });
    }
    return ok();
  }
  if (sub == "keycombination") {
    std::vector<std::string> keys;
    for (size_t i = 2; i < argv.size(); ++i) keys.push_back(normalise_key(argv[i]));
    // Only this exact pair, on a screen with an input field, selects the text. Other combinations
    // succeed without effect.
    if (keys == std::vector<std::string>{"CTRL_LEFT", "A"} &&
        !scenario_.screen(state_.screen).input.empty())
      state_.select_all = true;
    return ok();
  }
  return fail(1, "Error: Unknown command: " + sub + "\n");
}

Reply Phone::am(const std::vector<std::string>& argv) {
  const std::string sub = argv.size() > 1 ? argv[1] : "";
  if (sub == "force-stop" && argv.size() == 3) {
    const std::string& package = argv[2];
    // Typed text is dropped for every screen, whichever package is named.
    state_.texts.clear();
    state_.select_all = false;
    const bool moved =
        follow("force_stop", [&](const Transition& t) { return t.package == package; });
    // A scripted force_stop transition comes first. Without one, the phone returns to the start
    // screen only if the stopped package owns the current screen.
    if (!moved && package_of(scenario_.screen(state_.screen).activity) == package)
      go(scenario_.start);
    return ok();
  }
  if (sub == "start") {
    const std::string url = option_value(argv, "-d");
    const std::string action = option_value(argv, "-a");
    const std::string intent = "Intent { act=" + action + " dat=" + url + " }";
    // A blocked launch skips follow(), so the screen stays as it is and the intent is reported as
    // unresolved. The pattern may match anywhere in the URL unless it is anchored, and one that is
    // not a valid regex throws.
    const bool moved = !launch_blocked({}) && follow("deeplink", [&](const Transition& t) {
      return !url.empty() && !app_missing(package_of(scenario_.screen(t.to).activity)) &&
             std::regex_search(url, std::regex(t.pattern));
    });
    if (moved) return ok("Starting: " + intent + "\n");
    return fail(0, "Error: Activity not started, unable to resolve " + intent + "\n",
                "Starting: " + intent + "\n");
  }
  if (sub == "broadcast") {
    const std::string action = option_value(argv, "-a");
    std::string msg;
    for (size_t i = 0; i + 2 < argv.size(); ++i)
      if (argv[i] == "--es" && argv[i + 1] == "msg") msg = argv[i + 2];
    // Text arrives only while the scenario's keyboard is the selected one. Otherwise, or when the
    // base64 does not decode, nothing is typed, yet the broadcast is still reported as completed.
    if (state_.ime == scenario_.keyboard_ime) {
      if (action == "ADB_INPUT_B64") {
        if (const auto text = base64_decode(msg)) type(*text);
      } else if (action == "ADB_INPUT_TEXT") {
        type(msg);
      }
    }
    return ok("Broadcasting: Intent { act=" + action +
              " flg=0x400000 (has extras) }\nBroadcast completed: result=0\n");
  }
  return fail(1, "Error: unknown am command '" + sub + "'\n");
}

Reply Phone::monkey(const std::vector<std::string>& argv) {
  const std::string package = option_value(argv, "-p");
  // A missing app, or one with no fitting launch transition, aborts with 252. A blocked launch
  // does not call follow() but still gets the success answer below.
  if (app_missing(package) ||
      (!launch_blocked(package) &&
       !follow("launch", [&](const Transition& t) { return t.package == package; })))
    return fail(252, {}, "** No activities found to run, monkey aborted.\n");
  state_.texts.clear();  // a cold start forgets what was typed
  return ok(
      "Events injected: 1\n## Network stats: elapsed time=14ms (0ms mobile, 0ms wifi, 14ms not "
      "connected)\n");
}

Reply Phone::ime(const std::vector<std::string>& argv) {
  const std::string sub = argv.size() > 1 ? argv[1] : "";
  const std::string id = argv.size() > 2 ? argv[2] : "";
  if (sub != "enable" && sub != "set") return fail(1, "Error: unknown ime command '" + sub + "'\n");
  // A list in the quirks replaces the scenario's list, it does not add to it. value_or() returns a
  // temporary, which this const reference keeps alive until the method ends.
  const std::vector<std::string>& imes = quirks().imes.value_or(scenario_.imes);
  if (std::find(imes.begin(), imes.end(), id) == imes.end()) {
    return fail(255, "Unknown input method " + id + " cannot be " +
                         (sub == "set" ? "selected" : "enabled") + " for user #0\n");
  }
  // Enabling changes no state, and set does not ask for it first: being listed is enough for both.
  if (sub == "enable") return ok("Input method " + id + ": now enabled\n");
  state_.ime = id;
  return ok("Input method " + id + " selected for user #0\n");
}

Reply Phone::dumpsys() const {
  const std::string component = scenario_.screen(state_.screen).activity;
  // A screen without an activity gives the heading alone, with no resumed activity to find.
  if (component.empty()) return ok("ACTIVITY MANAGER ACTIVITIES (dumpsys activity activities)\n");
  const std::string record = "ActivityRecord{5f3e2a1 u0 " + component + " t42}";
  return ok(
      "ACTIVITY MANAGER ACTIVITIES (dumpsys activity activities)\n"
      "Display #0 (activities from top to bottom):\n"
      "  * Task{c41d7e0 #42 type=standard A=10233:" +
      package_of(component) +
      " U=0}\n"
      "    * Hist #0: " +
      record +
      "\n"
      "    mResumedActivity: " +
      record +
      "\n\n"
      "  ResumedActivity: " +
      record + "\n");
}

void Phone::go(const std::string& screen) {
  state_.screen = screen;
  // The selection belongs to the field of the screen being left. Kept, it would make the next
  // typed text wipe the new screen's field.
  state_.select_all = false;
}

// Takes the first transition in scenario order that passes every test, so a narrow one must stand
// before a general one. Empty serials or from lists mean any phone or any screen. When none fits,
// it returns false and the state is untouched.
bool Phone::follow(const std::string& on, const std::function<bool(const Transition&)>& fits) {
  for (const auto& t : scenario_.transitions) {
    if (t.on != on) continue;
    if (!t.serials.empty() &&
        std::find(t.serials.begin(), t.serials.end(), device_.serial) == t.serials.end())
      continue;
    if (!t.from.empty() && std::find(t.from.begin(), t.from.end(), state_.screen) == t.from.end())
      continue;
    if (!fits(t)) continue;
    go(t.to);
    return true;
  }
  return false;
}

void Phone::type(const std::string& text) {
  const Screen& screen = scenario_.screen(state_.screen);
  if (screen.input.empty()) return;
  // This creates the entry if there is none, and from then on current_dump() shows the stored
  // text. New text is appended unless a selection is replaced.
  std::string& field = state_.texts[screen.name];
  if (state_.select_all) field.clear();
  state_.select_all = false;
  field += text;
}

void Phone::delete_key() {
  const Screen& screen = scenario_.screen(state_.screen);
  if (screen.input.empty()) return;
  std::string& field = state_.texts[screen.name];
  if (state_.select_all) {
    field.clear();
  } else if (!field.empty()) {  // one code point: drop continuation bytes, then the lead byte
    // UTF-8 continuation bytes have the form 10xxxxxx. For "é", 0xC3 0xA9, the loop drops 0xA9 and
    // the line after it drops 0xC3; for "a" the loop does nothing.
    while (!field.empty() && (static_cast<unsigned char>(field.back()) & 0xc0) == 0x80)
      field.pop_back();
    if (!field.empty()) field.pop_back();
  }
  state_.select_all = false;
}

}  // namespace vtq::sim
