#pragma once
// The adb controller: every action the scrape takes on a phone goes through one of these,
// bound to one phone serial. Each operation starts one `adb` process and waits for it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/platform/clock.h"
#include "agent/platform/process.h"

namespace vtq {

// The outcome of one adb invocation.
// (`stdout`/`stderr` are macros on some C libraries, hence the `_text` suffix.)
struct CommandResult {
  int returncode = 0;       // exit status of adb; -1 when the time limit expired
  std::string stdout_text;  // standard output, trimmed of surrounding whitespace
  std::string stderr_text;  // standard error, trimmed; ends with the time-out note after expiry
};

// Fixed temporary files on the phone's shared storage.
inline constexpr std::string_view ADB_REMOTE_UI_XML = "/sdcard/__vtq_ui.xml";
inline constexpr std::string_view ADB_REMOTE_SCREENSHOT = "/sdcard/__vtq_screen.png";

// Time limits. Commands without a limit of their own get the safety limit, so a wedged adb
// can never block the node forever; it is far above any normal command, a dump pull included.
inline constexpr std::chrono::seconds ADB_SAFETY_TIMEOUT{120};
inline constexpr std::chrono::seconds ADB_DUMP_TIMEOUT{8};
inline constexpr std::chrono::seconds ADB_ACTIVITY_TIMEOUT{10};

// Screen size used when the phone does not report one.
inline constexpr int ADB_FALLBACK_WIDTH = 1080;
inline constexpr int ADB_FALLBACK_HEIGHT = 2400;

// The cause named when the phone refuses the keyboard or typed text never arrives.
inline constexpr std::string_view ADB_KEYBOARD_MISSING_CAUSE = "ADBKeyboard 未安装或未启用";

// The words in front of adb's complaint when the phone went away during a scrape.
inline constexpr std::string_view ADB_PHONE_LOST_CAUSE = "手机已断开：";

// Consecutive dump time-outs after which waits give up on the phone and a dump is tried once.
inline constexpr int ADB_DUMP_TIMEOUT_LIMIT = 3;

// Content of the note file written beside a dump that never succeeded.
inline constexpr std::string_view ADB_DUMP_NOTE_TEXT =
    "uiautomator dump 多次重试后仍失败，远端 XML 未生成。\n";

// A condition on the phone that no retry can cure (locked, app missing, input method refused,
// a screen of another size); what() is the cause as the operator reads it.
class PhoneNotReady : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Phone-shell quoting: empty -> '', a safe word stays bare, anything else in single quotes
// with each inner ' written as '"'"'.
std::string shell_quote(std::string_view value);

// A thin wrapper around the adb command line, bound to one phone.
class ADBController {
 public:
  using Seconds = Clock::Seconds;

  // Nothing is contacted at construction. All pauses go through `clock`; every command is
  // `adb_program` started through `processes`.
  explicit ADBController(std::string adb_keyboard_ime,
                         std::optional<std::string> device_id = std::nullopt, bool verbose = true,
                         Clock& clock = system_clock(), std::string adb_program = "adb",
                         ProcessRunner& processes = system_process_runner());

  std::string adb_keyboard_ime;          // component id of the ADBKeyboard input method
  std::optional<std::string> device_id;  // phone serial; absent or empty sends no "-s"
  bool verbose = true;                   // echo commands and their output to stdout
  std::string adb_program;               // the adb program; empty means "adb" on PATH
  // Screen sizes the scrape may go on with; empty accepts any. Checked where the size is read.
  std::vector<std::pair<int, int>> accepted_sizes;
  // Told of each warning a flow has for the operator beyond its progress line (a search whose
  // chosen card holds no word of the query); empty: the progress line alone.
  std::function<void(const std::string&)> on_warning;

  // The clock through which this controller, and the flows driving it, pause.
  Clock& clock() const { return clock_; }

  // The argument vector: program (`adb_program`, or "adb" when empty), "-s" serial
  // when a serial is set, then the words.
  std::vector<std::string> build_cmd(const std::vector<std::string>& words) const;

  // Runs one adb command. `timeout` absent means the safety limit. With `check`, a non-zero
  // exit status (a time-out included) throws std::runtime_error "命令执行失败: COMMAND\nREASON",
  // the reason being stderr, or stdout when stderr is empty.
  // Throws ProcessStartError when adb cannot be started.
  CommandResult run(const std::vector<std::string>& words, bool check = true,
                    std::optional<Seconds> timeout = std::nullopt);

  // Device operations; see each command's words in the .cpp. Check-on ones throw on failure.
  void remove_remote_file(const std::string& remote);
  bool remote_file_exists(const std::string& remote);
  // (width, height), asked of the phone at most once per controller: the override size when
  // set, else the physical one; 1080x2400 fallback. Throws PhoneNotReady when the size read is
  // not one of `accepted_sizes`.
  std::pair<int, int> get_display_size();
  void tap(int x, int y);
  void tap_ratio(double x_ratio, double y_ratio);
  void swipe(int x1, int y1, int x2, int y2, int duration_ms = 300);
  void swipe_up(double ratio = 0.55);
  void swipe_down(double ratio = 0.55);
  void keyevent(const std::vector<std::string>& keys);
  void keycombination(const std::vector<std::string>& keys);
  void back();
  void wake_and_unlock();
  void force_stop(const std::string& package_name);
  void launch_package(const std::string& package_name);
  void open_deeplink(const std::string& url);
  // The resumed activity's component ("pkg/.Act"), or empty text.
  std::string current_activity();
  void enable_input_method(const std::string& ime_id);
  void set_input_method(const std::string& ime_id);
  // Enables and selects the ADBKeyboard IME, then broadcasts the Base64 of `text`. Throws
  // PhoneNotReady when the phone refuses the input method.
  void send_text_with_adb_keyboard(const std::string& text);

  // Pulls the current screen's hierarchy into `filename`, retrying; true when a valid dump is
  // there, the noted cause then cleared. On failure writes the note file beside it, notes the
  // cause and answers false. Once ADB_DUMP_TIMEOUT_LIMIT dumps in a row timed out, it tries only
  // once until one does not.
  bool dump_ui(const std::filesystem::path& filename, int retries = 3,
               Seconds delay = Seconds(1.0));
  // Pulls a PNG screenshot into `filename`; throws on any failure (the phone file is removed).
  void screencap(const std::filesystem::path& filename);
  // Taps the first field found among `field_resource_ids`, clears it, types `query` and reads
  // it back; true when the read-back equals `query` exactly. Throws PhoneNotReady when the text
  // never arrived in any attempt (the keyboard is not taking input).
  bool fill_text_field(const std::string& query, const std::filesystem::path& output_dir,
                       const std::vector<std::string>& field_resource_ids,
                       const std::string& filename_prefix = "search_input", int retries = 3);

  // The cause of the latest failure noticed on a failure path since clear_cause() or the latest
  // dump that succeeded (a dump's own reason, a screen found off, a cause a flow noted); empty
  // when none. Read to complete a failure text.
  const std::string& noted_cause() const { return noted_cause_; }
  void note_cause(std::string cause) { noted_cause_ = std::move(cause); }
  void clear_cause() { noted_cause_.clear(); }
  // Dumps in a row that ran out of time.
  int consecutive_dump_timeouts() const { return consecutive_dump_timeouts_; }
  // adb's own words when the latest command found the phone gone ("error: device 'X' not
  // found", "error: device offline"); empty once a command reached it again.
  const std::string& phone_lost() const { return phone_lost_; }
  // The versionName of an installed package (`dumpsys package`), absent when none is read.
  std::optional<std::string> installed_version(const std::string& package);

 private:
  // After a dump time-out: ends the dump still running on the phone and moves later dumps to a
  // fresh phone file, so a late write can never be read as a later screen.
  void end_leftover_dump();
  // On a dump that gave no hierarchy: wakes a screen found off, before the next dump.
  void wake_if_screen_off();

  Clock& clock_;
  ProcessRunner& processes_;
  std::optional<std::pair<int, int>> display_size_;
  std::string remote_ui_xml_{ADB_REMOTE_UI_XML};
  int dump_generation_ = 0;
  int consecutive_dump_timeouts_ = 0;
  std::string noted_cause_;
  std::string phone_lost_;
};

namespace detail {
// Standard Base64 (RFC 4648 alphabet, '=' padding, no line breaks).
std::string base64_encode(std::string_view bytes);
// The note file of a dump: last suffix replaced by ".error.txt" (appended when none).
std::filesystem::path dump_note_path(const std::filesystem::path& dump_file);
// A value as a quoted literal: '…', or "…" when it holds ' and no "; escapes for \, the
// quote, \t \n \r and other non-printable characters.
std::string quoted_literal(std::string_view text);
// "Timed out after {timeout}s" with the limit written as given (8 -> "8", 0.5 -> "0.5").
std::string timeout_note(Clock::Seconds timeout);
// The cause of a dump that gave no hierarchy, from what `uiautomator dump` answered: its own
// error line (never idle, null root, another automation service), a time-out, or an empty or
// broken file; for the operator, in Chinese.
std::string dump_failure_cause(const CommandResult& dump, bool file_written);
// True when `ime enable`/`ime set` output says the input method is unknown or not selectable.
bool input_method_refused(const CommandResult& result);
// True when `dumpsys power` says the display is off (asleep or dozing).
bool screen_is_off(std::string_view dumpsys_power);
// adb's complaint when a command found no phone to run on (gone, offline, none listed); empty
// for a command that reached the phone, whatever it answered.
std::string phone_gone_text(const CommandResult& result);
// The versionName of a `dumpsys package` answer.
std::optional<std::string> version_name(std::string_view dumpsys);
}  // namespace detail

}  // namespace vtq
