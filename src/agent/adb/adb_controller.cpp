/*
 * Drives an Android phone by running the adb program as a child process and judging what it
 * prints. An action becomes a list of words; build_cmd puts the program and the phone's serial in
 * front, and run executes it under a time limit and returns a CommandResult. Callers then decide
 * from the exit code or from known phrases in the output. State carries over between calls: the
 * cached screen size behind the ratio gestures, the last sign of a lost phone, and the dump's
 * remote name, time-out count and noted cause. fill_text_field sits on top, chaining a dump, a
 * tap, the keyboard broadcast and a second dump that verifies the text.
 */
#include "agent/adb/adb_controller.h"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>

#include "agent/platform/console.h"
#include "agent/platform/process.h"
#include "agent/screen/display_facts.h"
#include "agent/screen/dump_reader.h"
#include "agent/text/display_space.h"
#include "agent/text/utf8.h"

namespace vtq {
namespace {

// On Windows the output captured before a time-out is kept; elsewhere it is dropped.
// Chosen by CMake so that no operating-system #if lives outside the platform layer.
constexpr bool KEEP_OUTPUT_ON_TIMEOUT = VTQ_ADB_KEEP_OUTPUT_ON_TIMEOUT;

constexpr const char* WORD_CLASS = "[\\p{L}\\p{Nd}_]";

// Without the display white space at either end.
std::string trim(std::string_view text) {
  return std::string(trim_display_whitespace(text));
}

// For display only: words are not quoted, so the line cannot be split back reliably into the same
// argv.
std::string join(const std::vector<std::string>& words) {
  std::string line;
  for (const auto& word : words) {
    if (!line.empty()) line += ' ';
    line += word;
  }
  return line;
}

// Products of a double are truncated toward zero; values beyond int clamp instead of
// overflowing (never met with real screens and ratios).
int truncate_to_int(double value) {
  // NaN fails both comparisons below and would reach the cast, whose result is then undefined.
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<int>::max()))
    return std::numeric_limits<int>::max();
  if (value <= static_cast<double>(std::numeric_limits<int>::min()))
    return std::numeric_limits<int>::min();
  // The cast drops the fraction toward zero: 359.64 gives 359 and -0.5 gives 0.
  return static_cast<int>(value);
}

// Patterns come from this program, so one that does not compile is a programming error and raises
// logic_error. The caller owns the result.
std::unique_ptr<icu::RegexPattern> compile(const std::string& pattern) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parse_error;
  std::unique_ptr<icu::RegexPattern> compiled(
      icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, parse_error, status));
  if (U_FAILURE(status)) throw std::logic_error("bad built-in pattern: " + pattern);
  return compiled;
}

// Searches `text` and returns the capture groups of the leftmost match (empty when none).
std::vector<std::string> search(const icu::RegexPattern& pattern, const std::string& text,
                                int groups) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
  // The matcher refers to the input string without copying it, so input has to stay alive until
  // the last group is read.
  std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(input, status));
  // The status is tested first because a failed creation may leave no matcher to call find on.
  if (U_FAILURE(status) || !matcher->find(status) || U_FAILURE(status)) return {};
  std::vector<std::string> captured;
  // Group 0 is the whole match, so the captures start at 1; captured[0] holds group 1.
  for (int group = 1; group <= groups; ++group) {
    std::string utf8;
    matcher->group(group, status).toUTF8String(utf8);
    captured.push_back(std::move(utf8));
  }
  return captured;
}

// Python's "." stops only at "\n" (ICU's stops at every line terminator, "\r" included).
const icu::RegexPattern& resumed_activity_pattern() {
  // Compiled once, on first use. In "mResumedActivity: ActivityRecord{1a2b u0 com.shop.app/.Main
  // t12}" the capture is "com.shop.app/.Main": "1a2b" and "u0" have no slash after them, and [^}]
  // keeps the search inside the braces.
  static const auto pattern = compile(std::string("mResumedActivity[^\\n]*?\\{[^}]*?") +
                                      std::string(WHITESPACE_REGEX_CLASS) + "((?:" + WORD_CLASS +
                                      "|\\.)+/(?:" + WORD_CLASS + "|[.$])+)");
  return *pattern;
}

// ASCII ranges are spelled out so that the locale has no say. A byte of non-ASCII text fails the
// test and makes shell_quote wrap the whole value.
bool is_safe_shell_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
}

// A local path as the platform normally writes it: repeated separators and "." parts dropped,
// native separators. Used where a path is shown, never where one is passed on.
std::string normal_path_text(const std::filesystem::path& path) {
  // ".." parts are kept, since folding them could name another place when a link is involved.
  // "out//./a.xml" becomes "out/a.xml" with the native separator, and an empty path is shown as
  // ".".
  std::filesystem::path normal = path.root_path();
  for (const auto& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    normal /= part;
  }
  if (normal.empty()) normal = ".";
  return normal.make_preferred().string();
}

// Pads 1 to "01" and leaves 10 as it is, so the attempt files of fill_text_field sort in order up
// to 99.
std::string two_digits(int number) {
  std::string text = std::to_string(number);
  return text.size() < 2 ? "0" + text : text;
}

// Writes exactly width digits, highest first: value 0x1b with width 2 uses shifts 4 and 0 and
// gives 1b after the prefix. Bits above that width are dropped.
void append_hex(std::string& out, char prefix, uint32_t value, int width) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += '\\';
  out += prefix;
  for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) out += HEX[(value >> shift) & 0xF];
}

// Python's str.isprintable() for one non-ASCII code point.
bool is_printable(UChar32 c) {
  // The plain ASCII space is a space separator too and would count as unprintable here, so
  // quoted_literal settles ASCII before it asks.
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

}  // namespace

// adb hands the words of a shell command to the phone's own shell, which parses them again, so a
// value with special characters has to arrive quoted. An empty value becomes a pair of quotes, or
// the word would vanish.
std::string shell_quote(std::string_view value) {
  if (value.empty()) return "''";
  bool safe = true;
  for (char c : value) safe = safe && is_safe_shell_char(c);
  if (safe) return std::string(value);
  std::string quoted = "'";
  // Nothing can be escaped inside single quotes, so a single quote closes the string, adds itself
  // within double quotes and opens the string again.
  for (char c : value) {
    if (c == '\'')
      quoted += "'\"'\"'";
    else
      quoted += c;
  }
  quoted += '\'';
  return quoted;
}

namespace detail {

// Standard base64 with padding: "Ma" leaves a rest of 2 and gives "TWE=".
std::string base64_encode(std::string_view bytes) {
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string encoded;
  // This is the exact output length, a rounded-up count of groups times four: 5 bytes give 7 / 3 *
  // 4 = 8.
  encoded.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to uint8_t matter where char is signed: a byte from 0x80 up would otherwise extend
    // its sign over the other bytes of the group.
    const uint32_t group = (static_cast<uint8_t>(bytes[i]) << 16) |
                           (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                           static_cast<uint8_t>(bytes[i + 2]);
    encoded += ALPHABET[(group >> 18) & 0x3F];
    encoded += ALPHABET[(group >> 12) & 0x3F];
    encoded += ALPHABET[(group >> 6) & 0x3F];
    encoded += ALPHABET[group & 0x3F];
  }
  // One or two bytes can be left over. The missing ones count as zero bits, and "=" fills the
  // output up to four characters.
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t group = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) group |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    encoded += ALPHABET[(group >> 18) & 0x3F];
    encoded += ALPHABET[(group >> 12) & 0x3F];
    encoded += rest == 2 ? ALPHABET[(group >> 6) & 0x3F] : '=';
    encoded += '=';
  }
  return encoded;
}

// The note lies beside the dump: "ui.xml" gives "ui.error.txt", and so does a plain "ui".
std::filesystem::path dump_note_path(const std::filesystem::path& dump_file) {
  std::filesystem::path note = dump_file;
  // A trailing dot is not a suffix ("a." gives "a..error.txt"); the standard library would
  // take it for one and drop it.
  const std::string name = dump_file.filename().string();
  if (!name.empty() && name.back() == '.')
    note += ".error.txt";
  else
    note.replace_extension(".error.txt");
  return note;
}

// Gives a one-line form of any text for messages, in the manner of Python's repr, so that control
// and invisible characters can be seen.
std::string quoted_literal(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // Double quotes are used only when they save escaping: it's is put in double quotes, while a
  // text holding both kinds stays in single quotes with its single quotes escaped.
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const DecodedCodePoint decoded = decode_utf8_at(text, i);
    // The loop advances by this length for invalid bytes too, so the decoder must report at least
    // one byte there or the loop would not end.
    i += decoded.length;
    const auto c = static_cast<UChar32>(decoded.code_point);
    if (!decoded.valid) {  // bytes that are not UTF-8: each shown as its value
      for (std::size_t j = start; j < i; ++j)
        append_hex(out, 'x', static_cast<unsigned char>(text[j]), 2);
    } else if (c == quote || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      append_hex(out, 'x', static_cast<uint32_t>(c), 2);
    } else if (c < 0x7F || is_printable(c)) {
      out.append(text.substr(start, i - start));
    } else if (c <= 0xFF) {
      append_hex(out, 'x', static_cast<uint32_t>(c), 2);
    } else if (c <= 0xFFFF) {
      append_hex(out, 'u', static_cast<uint32_t>(c), 4);
    } else {
      append_hex(out, 'U', static_cast<uint32_t>(c), 8);
    }
  }
  out += quote;
  return out;
}

// The order decides which cause wins. A time-out goes first, whatever was printed, then the tool's
// known complaints, and only then whether a file appeared. The newline between the streams keeps a
// phrase from forming across them.
std::string dump_failure_cause(const CommandResult& dump, bool file_written) {
  const std::string said = dump.stdout_text + "\n" + dump.stderr_text;
  if (dump.returncode == -1) return "uiautomator dump 超时";
  if (said.find("could not get idle state") != std::string::npos)
    return "界面一直在动，uiautomator 等不到空闲（could not get idle state）";
  if (said.find("null root node") != std::string::npos)
    return "uiautomator 取不到界面根节点（null root node），可能屏幕已关闭或正在切换";
  if (said.find("already registered") != std::string::npos)
    return "另一个自动化工具占用了手机的 UI 服务（UiAutomationService already "
           "registered），请关闭它";
  if (!file_written) {
    const std::string& reason = dump.stderr_text.empty() ? dump.stdout_text : dump.stderr_text;
    return reason.empty() ? std::string("uiautomator dump 没有生成文件")
                          : "uiautomator dump 没有生成文件：" + reason;
  }
  return "uiautomator dump 内容为空或不完整";
}

// Judged by the wording alone: the exit code is not looked at, so a time-out without these phrases
// is not a refusal.
bool input_method_refused(const CommandResult& result) {
  const std::string said = result.stdout_text + "\n" + result.stderr_text;
  return said.find("Unknown input method") != std::string::npos ||
         said.find("cannot be selected") != std::string::npos ||
         said.find("cannot be enabled") != std::string::npos;
}

// One mark is enough. Output without any of them, empty output included, counts as a lit screen,
// so a failed query never leads to a wake key.
bool screen_is_off(std::string_view dumpsys_power) {
  for (std::string_view mark : {"mWakefulness=Asleep", "mWakefulness=Dozing",
                                "Display Power: state=OFF", "mScreenOn=false"})
    if (dumpsys_power.find(mark) != std::string_view::npos) return true;
  return false;
}

// Returns adb's own line when it cannot reach the phone, otherwise an empty string. Success and
// run's time-out mark -1 are ruled out first.
std::string phone_gone_text(const CommandResult& result) {
  if (result.returncode == 0 || result.returncode == -1) return {};
  // adb prints these itself, before any phone is asked; a phone command never does.
  for (const std::string* said : {&result.stderr_text, &result.stdout_text}) {
    // Only the first line of each stream is compared, and against whole phrases, so the same words
    // deeper in a command's output do not count. "error: device 'X1' not found" matches.
    const std::string line = said->substr(0, said->find('\n'));
    const bool not_found =
        (line.starts_with("error: device '") || line.starts_with("adb: device '")) &&
        line.ends_with("' not found");
    if (not_found || line == "error: device offline" || line == "error: no devices/emulators found")
      return line;
  }
  return {};
}

std::optional<std::string> version_name(std::string_view dumpsys) {
  const auto at = dumpsys.find("versionName=");
  if (at == std::string_view::npos) return std::nullopt;
  // 12 is the length of "versionName=". From "versionName=8.1.0\r\n" the result is "8.1.0"; with
  // no space or line end after it, the rest of the text is taken.
  const auto start = at + 12;
  const auto end = dumpsys.find_first_of(" \r\n", start);
  return std::string(dumpsys.substr(start, end == std::string_view::npos ? end : end - start));
}

// to_chars writes the shortest form and ignores the locale: 20 seconds give "20" and half a second
// gives "0.5".
std::string timeout_note(Clock::Seconds timeout) {
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, timeout.count());
  const std::string number = ec == std::errc() ? std::string(buffer, end) : "?";
  return "Timed out after " + number + "s";
}

}  // namespace detail

ADBController::ADBController(std::string adb_keyboard_ime, std::optional<std::string> device_id,
                             bool verbose, Clock& clock, std::string adb_program,
                             ProcessRunner& processes)
    : adb_keyboard_ime(std::move(adb_keyboard_ime)),
      device_id(std::move(device_id)),
      verbose(verbose),
      adb_program(std::move(adb_program)),
      clock_(clock),
      processes_(processes) {}

// The three extra places are for the program, "-s" and the serial. Without a serial, adb itself
// chooses the phone or complains that there are several.
std::vector<std::string> ADBController::build_cmd(const std::vector<std::string>& words) const {
  std::vector<std::string> argv;
  argv.reserve(words.size() + 3);
  argv.emplace_back(adb_program.empty() ? "adb" : adb_program);
  if (device_id && !device_id->empty()) {
    argv.emplace_back("-s");
    argv.push_back(*device_id);
  }
  argv.insert(argv.end(), words.begin(), words.end());
  return argv;
}

// A time-out never throws by itself: it comes back as returncode -1 with a note in stderr_text.
// With check set, any non-zero code, -1 included, raises runtime_error.
CommandResult ADBController::run(const std::vector<std::string>& words, bool check,
                                 std::optional<Seconds> timeout) {
  const std::vector<std::string> argv = build_cmd(words);
  // Shown on one line: its words can hold a keyword from the cloud or a text from the screen.
  const std::string command_line = escape_control_chars(join(argv));
  if (verbose) print_line("[ADB] " + command_line);

  const Seconds limit = timeout.value_or(Seconds(ADB_SAFETY_TIMEOUT));
  ProcessResult process = processes_.run(argv, limit);

  CommandResult result;
  if (process.timed_out) {
    // dump_ui, launch_package and the helpers in detail test for this -1, so it has to change in
    // all of them together.
    result.returncode = -1;
    if (KEEP_OUTPUT_ON_TIMEOUT) result.stdout_text = trim(process.out);
    const std::string kept = KEEP_OUTPUT_ON_TIMEOUT ? trim(process.err) : std::string();
    // The outer trim removes the line break left in front of the note when nothing was kept.
    result.stderr_text = trim(kept + "\n" + detail::timeout_note(limit));
  } else {
    result.returncode = process.exit_code;
    result.stdout_text = trim(process.out);
    result.stderr_text = trim(process.err);
  }

  // Overwritten after each command, so it speaks only of the latest one. It is set before the
  // throw below, so it is up to date even when the command fails.
  phone_lost_ = detail::phone_gone_text(result);
  if (verbose) {
    if (!result.stdout_text.empty()) print_line("[STDOUT] " + result.stdout_text);
    if (!result.stderr_text.empty()) print_line("[STDERR] " + result.stderr_text);
  }
  // adb prints some failures (a pull's, for one) on stdout and leaves stderr empty; the reason
  // is then taken from stdout so that it still reaches the failure text.
  if (check && result.returncode != 0) {
    const std::string& reason =
        result.stderr_text.empty() ? result.stdout_text : result.stderr_text;
    throw std::runtime_error("命令执行失败: " + command_line + "\n" + reason);
  }
  return result;
}

// The name goes out unquoted, so it must be one plain word to the phone's shell. A missing file is
// no error with -f, and other failures are ignored.
void ADBController::remove_remote_file(const std::string& remote) {
  run({"shell", "rm", "-f", remote}, false);
}

// Only exit code 0 means yes: a time-out or a lost phone also reads as no file.
bool ADBController::remote_file_exists(const std::string& remote) {
  return run({"shell", "ls", remote}, false).returncode == 0;
}

std::pair<int, int> ADBController::get_display_size() {
  // Asked once per controller: a later change of size is not noticed. A refused size is never
  // stored, so the next call asks the phone again.
  if (display_size_) return *display_size_;
  const CommandResult result = run({"shell", "wm", "size"}, false);
  const std::optional<ScreenSize> read = parse_wm_size(result.stdout_text);
  // The pages' bands are pixels of the accepted screens: on any other size they would pick
  // the wrong number, so the scrape stops here rather than post it.
  if (read && !screen_size_accepted(*read, accepted_sizes))
    throw PhoneNotReady(unfit_screen_cause(read, accepted_sizes, device_id.value_or("")));
  // When the answer cannot be read, the fallback size is used and cached like a real one, without
  // going through accepted_sizes.
  display_size_ = read.value_or(ScreenSize{ADB_FALLBACK_WIDTH, ADB_FALLBACK_HEIGHT});
  return *display_size_;
}

void ADBController::tap(int x, int y) {
  run({"shell", "input", "tap", std::to_string(x), std::to_string(y)});
}

// Ratios are fractions of the screen: 0.5 on a width of 1080 taps x = 540. A ratio of 1.0 gives
// 1080, one past the last pixel.
void ADBController::tap_ratio(double x_ratio, double y_ratio) {
  const auto [width, height] = get_display_size();
  tap(truncate_to_int(width * x_ratio), truncate_to_int(height * y_ratio));
}

void ADBController::swipe(int x1, int y1, int x2, int y2, int duration_ms) {
  run({"shell", "input", "swipe", std::to_string(x1), std::to_string(y1), std::to_string(x2),
       std::to_string(y2), std::to_string(duration_ms)},
      false);
}

// The finger starts at three quarters of the height and travels up by ratio: 0.5 on a height of
// 2400 goes from 1800 to 600. A ratio above 0.75 would end above the screen.
void ADBController::swipe_up(double ratio) {
  const auto [width, height] = get_display_size();
  swipe(width / 2, truncate_to_int(height * 0.75), width / 2,
        truncate_to_int(height * (0.75 - ratio)), 320);
}

// Mirrors swipe_up from 30% of the height: 0.5 on 2400 goes from 720 to 1920. Above 0.7 the end
// lies below the screen.
void ADBController::swipe_down(double ratio) {
  const auto [width, height] = get_display_size();
  swipe(width / 2, truncate_to_int(height * 0.3), width / 2,
        truncate_to_int(height * (0.3 + ratio)), 320);
}

void ADBController::keyevent(const std::vector<std::string>& keys) {
  std::vector<std::string> words{"shell", "input", "keyevent"};
  words.insert(words.end(), keys.begin(), keys.end());
  run(words, false);
}

// Unlike keyevent, which presses its keys one after another, this holds them down together.
void ADBController::keycombination(const std::vector<std::string>& keys) {
  std::vector<std::string> words{"shell", "input", "keycombination"};
  words.insert(words.end(), keys.begin(), keys.end());
  run(words, false);
}

void ADBController::back() {
  keyevent({"BACK"});
}

// WAKEUP leaves a lit screen lit, where a power key would toggle it. The size is needed for the
// swipe, so an unaccepted screen raises PhoneNotReady after the keys have gone out.
void ADBController::wake_and_unlock() {
  keyevent({"WAKEUP"});
  keyevent({"82"});
  const auto [width, height] = get_display_size();
  swipe(width / 2, truncate_to_int(height * 0.9), width / 2, truncate_to_int(height * 0.2), 300);
}

void ADBController::force_stop(const std::string& package_name) {
  run({"shell", "am", "force-stop", shell_quote(package_name)}, false);
}

void ADBController::launch_package(const std::string& package_name) {
  const std::vector<std::string> words{
      "shell", "monkey", "-p", shell_quote(package_name), "-c", "android.intent.category.LAUNCHER",
      "1"};
  // Run without check because a non-zero exit is not yet a failure here.
  const CommandResult result = run(words, false);
  if (result.returncode == 0) return;
  // Monkey can exit non-zero after starting the app; only its own abort, or an app that is not
  // up, fails the launch.
  const bool aborted =
      (result.stdout_text + "\n" + result.stderr_text).find("monkey aborted") != std::string::npos;
  // The added slash ends the package name, so "com.shop" does not accept "com.shop.pro/.Main". A
  // time-out fails the launch without asking which app is in front.
  if (!aborted && result.returncode != -1 && current_activity().starts_with(package_name + "/"))
    return;
  const std::string& reason = result.stderr_text.empty() ? result.stdout_text : result.stderr_text;
  throw std::runtime_error("命令执行失败: " + join(build_cmd(words)) + "\n" + reason);
}

// Links often hold "&", which the phone's shell would take as the end of the command, hence the
// quoting. The result is ignored, so a caller has to look at the screen to know whether the page
// opened.
void ADBController::open_deeplink(const std::string& url) {
  run({"shell", "am", "start", "-a", "android.intent.action.VIEW", "-d", shell_quote(url)}, false);
}

// Gives "package/activity" of the resumed activity, or an empty string when the output holds none.
std::string ADBController::current_activity() {
  const CommandResult result =
      run({"shell", "dumpsys", "activity", "activities"}, false, Seconds(ADB_ACTIVITY_TIMEOUT));
  const auto groups = search(resumed_activity_pattern(), result.stdout_text, 1);
  return groups.empty() ? std::string() : groups[0];
}

void ADBController::enable_input_method(const std::string& ime_id) {
  if (detail::input_method_refused(run({"shell", "ime", "enable", ime_id}, false)))
    throw PhoneNotReady(std::string(ADB_KEYBOARD_MISSING_CAUSE));
}

void ADBController::set_input_method(const std::string& ime_id) {
  if (detail::input_method_refused(run({"shell", "ime", "set", ime_id}, false)))
    throw PhoneNotReady(std::string(ADB_KEYBOARD_MISSING_CAUSE));
}

// The keyboard has to be enabled before it can be selected, and selected before the broadcast,
// which otherwise finds no receiver to type the text.
void ADBController::send_text_with_adb_keyboard(const std::string& text) {
  const std::string encoded = detail::base64_encode(text);
  enable_input_method(adb_keyboard_ime);
  set_input_method(adb_keyboard_ime);
  // Base64 carries any text as plain ASCII, and its characters mean nothing to the phone's shell,
  // so no quoting is needed.
  run({"shell", "am", "broadcast", "-a", "ADB_INPUT_B64", "--es", "msg", encoded});
}

// Returns true once a valid hierarchy lies in filename. When the tries run out it writes the note
// file, leaves the reason in noted_cause_ and returns false.
bool ADBController::dump_ui(const std::filesystem::path& filename, int retries, Seconds delay) {
  if (filename.has_parent_path()) std::filesystem::create_directories(filename.parent_path());
  // A phone that keeps running out of time gets one try per dump, so that a wait over it ends
  // in seconds rather than minutes.
  if (consecutive_dump_timeouts_ >= ADB_DUMP_TIMEOUT_LIMIT) retries = std::min(retries, 1);

  bool garbage = false;  // the last try pulled a file that was no hierarchy
  for (int attempt = 1; attempt <= retries; ++attempt) {
    // Read anew for each try, because a time-out moves later dumps to another name. Removing the
    // file first means that one found afterwards is not left from an earlier try.
    const std::string remote = remote_ui_xml_;
    remove_remote_file(remote);
    const CommandResult dump =
        run({"shell", "uiautomator", "dump", remote}, false, Seconds(ADB_DUMP_TIMEOUT));
    const bool timed_out = dump.returncode == -1;
    // The count lives on between calls; a dump that ends in time, even with an error, sets it back
    // to zero.
    consecutive_dump_timeouts_ = timed_out ? consecutive_dump_timeouts_ + 1 : 0;
    if (timed_out) end_leftover_dump();
    bool written = false;
    // The file decides, not the dump's exit code, which is only reported in the warning.
    if (!timed_out && remote_file_exists(remote)) {
      written = true;
      run({"pull", remote, filename.string()});
      remove_remote_file(remote);
      if (is_valid_ui_xml(filename)) {
        // A cause noted by an earlier failed try belongs to that try: it must not name the
        // failure of a later step that this dump went on to.
        noted_cause_.clear();
        return true;
      }
      if (verbose)
        print_line("[WARN] 拉到的 UI XML 不合法 " + std::to_string(attempt) + "/" +
                   std::to_string(retries) + ": " + normal_path_text(filename));
    }
    if (verbose)
      print_line("[WARN] uiautomator dump 失败 " + std::to_string(attempt) + "/" +
                 std::to_string(retries) + ": returncode=" + std::to_string(dump.returncode) +
                 ", stderr=" + (dump.stderr_text.empty() ? "<empty>" : dump.stderr_text));
    noted_cause_ = detail::dump_failure_cause(dump, written);
    garbage = written;
    // No retry brings back a phone that adb no longer sees.
    if (!phone_lost_.empty()) {
      noted_cause_ = std::string(ADB_PHONE_LOST_CAUSE) + phone_lost_;
      break;
    }
    if (consecutive_dump_timeouts_ >= ADB_DUMP_TIMEOUT_LIMIT) {
      noted_cause_ = "uiautomator dump 连续 " + std::to_string(consecutive_dump_timeouts_) +
                     " 次超时（每次 " + std::to_string(ADB_DUMP_TIMEOUT.count()) +
                     " 秒），手机太慢或界面一直在变";
      break;
    }
    // The wait grows with each try: a delay of 1 second and 3 tries sleep 1 and then 2 seconds,
    // with none after the last.
    if (attempt < retries) clock_.sleep(delay * attempt);
  }

  const std::filesystem::path note = detail::dump_note_path(filename);
  std::ofstream out(note, std::ios::binary | std::ios::trunc);
  out << ADB_DUMP_NOTE_TEXT;
  out.close();
  // Tested after close, so a failure that shows only when the buffer is flushed is caught as well.
  if (!out) throw std::runtime_error("cannot write " + note.string());
  remove_remote_file(remote_ui_xml_);
  // An empty or broken file is what a screen that went off gives; the tool's own complaints
  // and time-outs have other causes.
  if (garbage) wake_if_screen_off();
  return false;
}

// Empty both when the command fails and when its output names no version.
std::optional<std::string> ADBController::installed_version(const std::string& package) {
  const CommandResult result = run({"shell", "dumpsys", "package", shell_quote(package)}, false);
  if (result.returncode != 0) return std::nullopt;
  return detail::version_name(result.stdout_text);
}

void ADBController::screencap(const std::filesystem::path& filename) {
  const std::string remote(ADB_REMOTE_SCREENSHOT);
  if (filename.has_parent_path()) std::filesystem::create_directories(filename.parent_path());
  // An old picture must not be pulled as the new one if the capture fails.
  remove_remote_file(remote);
  // Either command can throw; the remote file is then removed before the error goes on to the
  // caller.
  try {
    run({"shell", "screencap", "-p", remote});
    run({"pull", remote, filename.string()});
  } catch (...) {
    remove_remote_file(remote);
    throw;
  }
  remove_remote_file(remote);
}

void ADBController::end_leftover_dump() {
  // The client was killed, not the dump: it may still write its file. It is ended, and every
  // later dump goes to a name of its own, so even a write that escapes the kill lands where
  // nothing reads.
  run({"shell", "pkill", "-f", "uiautomator"}, false);
  remove_remote_file(remote_ui_xml_);
  ++dump_generation_;
  // Rebuilt from the constant so that numbers do not pile up. The insertion goes four characters
  // before the end, which relies on the name ending in ".xml": a base of "ui.xml" gives
  // "ui_1.xml", then "ui_2.xml".
  remote_ui_xml_ = std::string(ADB_REMOTE_UI_XML);
  remote_ui_xml_.insert(remote_ui_xml_.size() - 4, "_" + std::to_string(dump_generation_));
}

// Only wakes the phone and replaces the noted cause; trying the dump again is left to the caller.
void ADBController::wake_if_screen_off() {
  const CommandResult power = run({"shell", "dumpsys", "power"}, false);
  if (!detail::screen_is_off(power.stdout_text)) return;
  keyevent({"WAKEUP"});
  noted_cause_ = "屏幕已关闭（已唤醒后重试）";
}

// Each try types the query and reads it back from a fresh dump; only an exact match returns true.
// A failed dump, before or after the typing, uses up the try.
bool ADBController::fill_text_field(const std::string& query,
                                    const std::filesystem::path& output_dir,
                                    const std::vector<std::string>& field_resource_ids,
                                    const std::string& filename_prefix, int retries) {
  // Compared with retries at the end, so each try must have found the field and found it empty.
  // With 3 tries, two empty fields and one failed dump give 2, and the result is a plain false.
  int empty_fields = 0;
  for (int attempt = 1; attempt <= retries; ++attempt) {
    const std::string number = two_digits(attempt);
    const std::filesystem::path before =
        output_dir / (filename_prefix + "_attempt_" + number + ".xml");
    if (!dump_ui(before)) continue;

    // Ids are in order of preference, and the first with a known centre is tapped. If none is
    // found the typing still goes ahead, into whatever has the focus.
    for (const auto& id : field_resource_ids) {
      const auto node = find_node_by_resource_id(before, id);
      if (node && node->center) {
        tap(node->center->x, node->center->y);
        clock_.sleep(Seconds(0.5));
        break;
      }
    }

    // Clears the field before typing: old text left in it would mix with the query and fail the
    // comparison below. The pauses let the phone handle each step before the next.
    keycombination({"113", "29"});
    clock_.sleep(Seconds(0.2));
    keyevent({"DEL"});
    clock_.sleep(Seconds(0.4));
    send_text_with_adb_keyboard(query);
    clock_.sleep(Seconds(1.0));

    const std::filesystem::path after =
        output_dir / (filename_prefix + "_verify_" + number + ".xml");
    if (!dump_ui(after)) continue;

    std::string text;
    bool field_found = false;
    // Unlike the tap, reading needs no centre: the first id present supplies the text, even an
    // empty one.
    for (const auto& id : field_resource_ids) {
      const auto node = find_node_by_resource_id(after, id);
      if (node) {
        text = node->text;
        field_found = true;
        break;
      }
    }
    if (text == query) return true;
    // Only an empty field that is there says the typing went nowhere; no field is a wrong page.
    if (field_found && text.empty()) ++empty_fields;
    if (verbose)
      print_line("[WARN] 输入校验失败 " + std::to_string(attempt) + "/" + std::to_string(retries) +
                 "：期望 " + detail::quoted_literal(query) + "，实际 " +
                 detail::quoted_literal(text));
  }
  // Nothing typed ever reached the field: the keyboard is not taking the broadcasts.
  if (empty_fields == retries && !query.empty())
    throw PhoneNotReady(std::string(ADB_KEYBOARD_MISSING_CAUSE));
  return false;
}

}  // namespace vtq
