/*
 * Locates the adb program, runs it and turns its device listing into DeviceRecord values.
 * parse_lines does the reading: it splits the listing into lines, trims them, matches each against
 * a set of states and takes the model from the words that follow. try_list_devices applies it
 * twice to one output, first for the states the node reports and then for those shown only
 * locally. The text helpers return views into the listing, which must outlive them, while the
 * finished records own their strings.
 */
#include "agent/shell/platform_support.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <chrono>
#include <map>
#include <span>
#include <system_error>

#include "agent/platform/process.h"
#include "agent/shell/logging.h"
#include "agent/text/display_space.h"
#include "agent/text/utf8.h"

namespace vtq {

namespace fs = std::filesystem;

namespace {

// One code point of UTF-8 text.
struct CodePoint {
  char32_t value;
  std::size_t size;
};

// adb's listing is read by the shape of each sequence alone, as it always has been: a lead byte
// with its continuation bytes gives the value they spell even where decode_utf8_at refuses it as
// an overlong form, a surrogate or a value beyond U+10FFFF (so C0 A0 separates words as a space
// does). Only a sequence of the wrong shape reads as U+FFFD, one byte at a time.
CodePoint decode_at(std::string_view text, std::size_t i) {
  if (const DecodedCodePoint strict = decode_utf8_at(text, i); strict.valid)
    return {strict.code_point, strict.length};
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  std::size_t len = (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
  // Consuming one byte keeps the callers' loops moving and lets the very next byte start a new
  // sequence.
  if (len == 0 || i + len > text.size()) return {0xFFFD, 1};
  // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. For C0 A0 that leaves 0, and the continuation byte adds 0x20.
  char32_t cp = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  return {cp, len};
}

// Line ends: \n, \r, \r\n and the other Unicode line separators.
bool is_line_break(char32_t c) {
  return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x1C || c == 0x1D || c == 0x1E ||
         c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool is_word(char32_t c) {
  return c == U'_' || u_isalnum(static_cast<UChar32>(c));
}

// Blank lines come back as empty views. A last line without a line end is kept, and a line end at
// the very end adds no extra line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    const CodePoint cp = decode_at(text, i);
    if (is_line_break(cp.value)) {
      lines.push_back(text.substr(start, i - start));
      i += cp.size;
      // Takes \r\n as one break; otherwise each such line would be followed by an empty one.
      if (cp.value == 0x0D && i < text.size() && text[i] == '\n') ++i;
      start = i;
    } else {
      i += cp.size;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const CodePoint cp = decode_at(text, begin);
    if (!is_display_whitespace(cp.value)) break;
    begin += cp.size;
  }
  // The tail is found by scanning forward, since decode_at needs the start of a sequence. end
  // moves past each character that is not white space, so trailing space is left out and a blank
  // text gives an empty view.
  std::size_t end = begin, i = begin;
  while (i < text.size()) {
    const CodePoint cp = decode_at(text, i);
    i += cp.size;
    if (!is_display_whitespace(cp.value)) end = i;
  }
  return text.substr(begin, end - begin);
}

// Splits at runs of white space.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  // npos means that no word is open at the moment.
  std::size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    const CodePoint cp = decode_at(text, i);
    if (is_display_whitespace(cp.value)) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += cp.size;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

// Full Unicode lower-casing, independent of the locale.
std::string lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps "I" lower-casing to "i"; under Turkish rules it would become a dotless
  // letter and the marker search in parse_lines could miss.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

struct DeviceLine {
  std::string_view serial;
  std::string_view state;
  // Starts right after the state, with its leading space still there; split_words drops it.
  std::string_view rest;
};

// The states of a phone the node can report and work with.
constexpr std::array<std::string_view, 3> REPORTED_STATES = {"device", "offline", "unauthorized"};
// adb's other states of a listed phone, shown on this machine only.
constexpr std::array<std::string_view, 10> LOCAL_ONLY_STATES = {
    "no permissions", "recovery",   "bootloader",  "sideload", "rescue",
    "host",           "connecting", "authorizing", "unknown",  "detached"};

// "^(?P<serial>\S+)\s+(?P<state>one of states)\b(?P<rest>.*)$" on one trimmed line.
std::optional<DeviceLine> match_device_line(std::string_view line,
                                            std::span<const std::string_view> states) {
  std::size_t i = 0;
  while (i < line.size() && !is_display_whitespace(decode_at(line, i).value))
    i += decode_at(line, i).size;
  // A line of a single word has no state and is no device line.
  if (i == 0 || i == line.size()) return std::nullopt;
  const std::string_view serial = line.substr(0, i);
  while (i < line.size() && is_display_whitespace(decode_at(line, i).value))
    i += decode_at(line, i).size;
  for (std::string_view state : states) {
    if (!line.substr(i).starts_with(state)) continue;
    const std::size_t after = i + state.size();
    // The state must end at a word boundary: "device product:x" matches "device", but "devices"
    // does not. The loop goes on because a later state in the list may still fit.
    if (after < line.size() && is_word(decode_at(line, after).value)) continue;
    return DeviceLine{serial, state, line.substr(after)};
  }
  return std::nullopt;
}

// The records of the lines whose state is one of `states`, in listing order.
std::vector<DeviceRecord> parse_lines(std::string_view stdout_text,
                                      std::span<const std::string_view> states, bool local_only) {
  std::vector<DeviceRecord> records;
  for (std::string_view raw : split_lines(stdout_text)) {
    const std::string_view line = trim(raw);
    if (line.empty() || line.starts_with("List of devices")) continue;
    const auto match = match_device_line(line, states);
    // Lines of another shape, and those with a state outside `states`, are skipped without an
    // error.
    if (!match) continue;
    std::map<std::string_view, std::string_view> attributes;
    for (std::string_view token : split_words(match->rest)) {
      // Splits at the first colon only, so "a:b:c" gives key "a" and value "b:c".
      const auto colon = token.find(':');
      if (colon == std::string_view::npos) continue;
      attributes[token.substr(0, colon)] = token.substr(colon + 1);  // a later key wins
    }
    DeviceRecord record;
    record.serial = std::string(match->serial);
    // "device" becomes "online", the word pick_device looks for; the other states keep adb's own
    // wording.
    record.connection_status = match->state == "device" ? "online" : std::string(match->state);
    if (auto it = attributes.find("model"); it != attributes.end())
      record.model = std::string(it->second);
    record.is_emulator = record.serial.starts_with("emulator-");
    // The model is consulted only when the serial did not settle it. It is lower-cased before the
    // search, so the entries of EMULATOR_MARKERS have to be lower case to match.
    if (!record.is_emulator && record.model) {
      const std::string lowered = lower(*record.model);
      for (auto marker : EMULATOR_MARKERS) {
        if (lowered.find(marker) != std::string::npos) record.is_emulator = true;
      }
    }
    record.local_only = local_only;
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace

bool is_windows() {
  // Tests the beginning of the name because "darwin" also contains "win".
  return platform_name().starts_with("win");
}
bool is_macos() {
  return platform_name() == "darwin";
}

std::vector<fs::path> default_adb_locations() {
  return adb_locations_for(host_os(), process_env(), home_dir());
}

// Tries ADB_PATH, then the PATH search, then the usual places in their given order. An ADB_PATH
// that names nothing existing is passed over, not reported. The error_code overload of exists
// keeps an unreadable location from throwing; it counts as absent.
std::optional<fs::path> adb_executable_among(const EnvLookup& env,
                                             const std::vector<fs::path>& usual_locations) {
  std::error_code ec;
  if (auto from_env = env("ADB_PATH"); from_env && !from_env->empty()) {
    if (fs::exists(fs::path(*from_env), ec)) return fs::path(*from_env);
  }
  if (auto found = find_on_path("adb", env("PATH"))) return found;
  for (const auto& candidate : usual_locations) {
    if (fs::exists(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> adb_executable(const EnvLookup& env, const fs::path& home) {
  return adb_executable_among(env, adb_locations_for(host_os(), env, home));
}

std::optional<fs::path> adb_executable() {
  return adb_executable(process_env(), home_dir());
}

fs::path data_dir(std::string_view app_name) {
  fs::path dir =
      data_base_for(host_os(), process_env(), home_dir()) / fs::path(std::string(app_name));
  // Creates missing parent directories too and accepts an existing one; it throws filesystem_error
  // when creation fails.
  fs::create_directories(dir);
  return dir;
}

// A failed adb run and a listing without phones both give an empty list here; try_list_devices
// keeps them apart.
std::vector<DeviceRecord> list_devices(const std::string& adb_path, Logger& log) {
  return try_list_devices(adb_path, log).value_or(std::vector<DeviceRecord>{});
}

std::optional<std::vector<DeviceRecord>> try_list_devices(const std::string& adb_path,
                                                          Logger& log) {
  ProcessResult result;
  try {
    result = run_process({adb_path, "devices", "-l"},
                         std::chrono::duration<double>(LIST_DEVICES_TIMEOUT_SECONDS));
  } catch (const std::exception& e) {
    log.warning(std::string("adb 不可用：") + e.what());
    return std::nullopt;
  }
  if (result.timed_out) {
    // The 20 seconds are written into the text, not taken from LIST_DEVICES_TIMEOUT_SECONDS, so
    // the two have to be changed together.
    log.warning("adb 不可用：" + adb_path + " devices -l 在 20 秒内没有结束");
    return std::nullopt;
  }

  std::vector<DeviceRecord> records = parse_device_lines(result.out);
  // Local-only records go after all reported ones, so the result is in listing order only within
  // each group.
  for (auto& record : parse_local_only_device_lines(result.out))
    records.push_back(std::move(record));
  return records;
}

// Gives text to show in every case: the output lines joined by " · ", or a message saying why
// there are none.
std::string adb_version_text(const std::string& adb_path) {
  ProcessResult result;
  try {
    result = run_process({adb_path, "version"},
                         std::chrono::duration<double>(LIST_DEVICES_TIMEOUT_SECONDS));
  } catch (const std::exception& e) {
    return std::string("无法运行：") + e.what();
  }
  if (result.timed_out) return "adb version 没有按时结束";
  std::string text;
  std::size_t start = 0;
  while (start < result.out.size()) {
    auto end = result.out.find('\n', start);
    if (end == std::string::npos) end = result.out.size();
    std::string line = result.out.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) text += (text.empty() ? "" : " · ") + line;
    // May step one past the end of the output, which ends the loop.
    start = end + 1;
  }
  return text.empty() ? "adb version 没有输出（退出码 " + std::to_string(result.exit_code) + "）"
                      : text;
}

std::vector<DeviceRecord> list_devices(const std::string& adb_path) {
  return list_devices(adb_path, agent_logger());
}

std::vector<DeviceRecord> parse_device_lines(std::string_view stdout_text) {
  return parse_lines(stdout_text, REPORTED_STATES, false);
}

std::vector<DeviceRecord> parse_local_only_device_lines(std::string_view stdout_text) {
  return parse_lines(stdout_text, LOCAL_ONLY_STATES, true);
}

// Takes the first match in list order. Local-only records from parse_lines never qualify, because
// their states are not "online".
std::optional<std::string> pick_device(const std::vector<DeviceRecord>& devices) {
  for (const auto& device : devices) {
    if (device.connection_status == "online" && !device.is_emulator && device.unfit.empty())
      return device.serial;
  }
  return std::nullopt;
}

}  // namespace vtq
