// Any bytes are an answer of the cloud: read as a JSON document when they parse, else as the body
// of a refused request. Heartbeat answers give a usable poll interval, task answers a task run
// or an error text and never a directory outside the output root, error details stay short and
// valid UTF-8, and the price shown for a snapshot reads back as the price it came from.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "agent/cloud/tolvek_client.h"
#include "agent/platform/clock.h"
#include "agent/platform/file_names.h"
#include "agent/runner/runner.h"
#include "agent/runner/task_run.h"
#include "agent/text/utf8.h"

namespace {

namespace fs = std::filesystem;

void check(bool ok) {
  if (!ok) std::abort();
}

// Code points of valid UTF-8 text.
std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) i += vtq::decode_utf8_at(text, i).length;
  return count;
}

// One directory name of its own: not empty, not "." or "..", no separator, no NUL.
bool is_one_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// A clock that stands still: a task run measures nothing and never waits.
class StillClock : public vtq::Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return {}; }
  std::chrono::system_clock::time_point wall_now() override { return {}; }
  void sleep(Seconds) override {}
};

// A directory of its own for task runs, with two levels above the output root so that a run_id
// climbing out of it lands somewhere this fuzzer can look. Removed when the process ends.
class Sandbox {
 public:
  Sandbox() {
    std::string pattern = (fs::temp_directory_path() / "vtq-fuzz-XXXXXX").string();
    check(::mkdtemp(pattern.data()) != nullptr);
    top_ = pattern;
    root_ = top_ / "a" / "output";
    fs::create_directories(root_ / "runs");
  }
  ~Sandbox() {
    std::error_code ec;
    fs::remove_all(top_, ec);
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const fs::path& root() const { return root_; }

  // After a run: nothing beside the output root, nothing in it but "runs", and every entry of
  // "runs" a directory. Empties "runs" for the next input.
  void check_and_reset() {
    check(only_child(top_, "a"));
    check(only_child(top_ / "a", "output"));
    check(only_child(root_, "runs"));
    for (const auto& entry : fs::directory_iterator(root_ / "runs")) {
      check(entry.is_directory() && !entry.is_symlink());
      fs::remove_all(entry.path());
    }
  }

 private:
  static bool only_child(const fs::path& dir, const char* name) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().filename() != name) return false;
      ++count;
    }
    return count == 1;
  }

  fs::path top_;
  fs::path root_;
};

// The price a suffix shows, in fen, with its sign: " ¥<yuan>[.<d>[<d>]]" and no trailing zero
// in the fraction; absent when the text has another shape.
std::optional<std::pair<bool, std::uint64_t>> read_suffix(std::string_view suffix) {
  constexpr std::string_view head = " \u00A5";
  if (!suffix.starts_with(head)) return std::nullopt;
  suffix.remove_prefix(head.size());
  const bool negative = suffix.starts_with('-');
  if (negative) suffix.remove_prefix(1);
  unsigned __int128 yuan = 0;
  std::size_t i = 0;
  for (; i < suffix.size() && suffix[i] >= '0' && suffix[i] <= '9'; ++i) {
    yuan = yuan * 10 + static_cast<unsigned>(suffix[i] - '0');
    if (yuan > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  }
  if (i == 0 || (i > 1 && suffix[0] == '0')) return std::nullopt;
  unsigned cents = 0;
  if (i < suffix.size()) {
    const std::string_view fraction = suffix.substr(i);
    if (fraction.size() < 2 || fraction.size() > 3 || fraction[0] != '.') return std::nullopt;
    for (char c : fraction.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    if (fraction.back() == '0') return std::nullopt;
    cents = static_cast<unsigned>(fraction[1] - '0') * 10 +
            (fraction.size() == 3 ? static_cast<unsigned>(fraction[2] - '0') : 0);
  }
  const unsigned __int128 fen = yuan * 100 + cents;
  if (fen > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return std::pair{negative, static_cast<std::uint64_t>(fen)};
}

// price_suffix shows an integer lowest_price exactly and nothing for anything else.
void check_price_suffix(const vtq::Json& snapshot) {
  const std::string suffix = vtq::detail::price_suffix(snapshot);
  check(suffix.empty() || suffix.starts_with(" \u00A5"));
  const auto it = snapshot.is_object() ? snapshot.find("lowest_price") : snapshot.end();
  if (it == snapshot.end() || !it->is_number_integer()) {
    check(suffix.empty());
    return;
  }
  const auto shown = read_suffix(suffix);
  check(shown.has_value());
  const auto [negative, fen] = *shown;
  if (it->is_number_unsigned()) {
    check(!negative && fen == it->get<std::uint64_t>());
  } else {
    const std::int64_t value = it->get<std::int64_t>();
    check(negative == (value < 0));
    const std::uint64_t magnitude =
        value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    check(fen == magnitude);
  }
}

// utf8_prefix keeps whole code points: the first `max_chars` of the text with every ill-formed
// byte read as U+FFFD, and plain valid text unchanged when it is short enough.
void check_prefix(std::string_view text, std::size_t max_chars) {
  const std::string full = vtq::detail::utf8_prefix(text, std::numeric_limits<std::size_t>::max());
  check(vtq::is_valid_utf8(full));
  if (vtq::is_valid_utf8(text)) check(full == text);
  const std::string prefix = vtq::detail::utf8_prefix(text, max_chars);
  check(vtq::is_valid_utf8(prefix));
  check(std::string_view(full).starts_with(prefix));
  check(prefix.size() == full.size() || vtq::decode_utf8_at(full, prefix.size()).valid);
  const std::size_t count = code_points(prefix);
  check(count == std::min(max_chars, code_points(full)));
}

void check_detail(std::string_view body, const vtq::Json& parsed) {
  const std::string detail = vtq::detail::response_detail(body);
  check(vtq::is_valid_utf8(detail));
  check(code_points(detail) <= vtq::CLIENT_DETAIL_MAX_CHARS);
  const auto it = parsed.is_object() ? parsed.find("detail") : parsed.end();
  if (it == parsed.end()) {
    check(detail == vtq::detail::utf8_prefix(body, vtq::CLIENT_DETAIL_MAX_CHARS));
  } else if (it->is_string()) {
    check(detail == vtq::detail::utf8_prefix(it->get_ref<const std::string&>(),
                                             vtq::CLIENT_DETAIL_MAX_CHARS));
  }
}

// Whatever the heartbeat answer, the next poll comes after a finite pause of at least 5 s.
void check_poll_interval(const std::optional<vtq::Json>& answer) {
  for (double current : {5.0, 7.9, 60.0, 0.0, -3.0, 1e18}) {
    const double next =
        vtq::detail::poll_interval_from(answer, vtq::Clock::Seconds(current)).count();
    check(std::isfinite(next));
    check(next >= vtq::RUNNER_MIN_POLL_SECONDS);
    check(next == std::trunc(next));
  }
}

// The task members read as the runner reads them, then one run of the task against a scrape
// that answers at once.
void check_task(const vtq::Json& task, Sandbox& sandbox) {
  const bool none = vtq::detail::is_no_task(task);
  if (!task.is_object() && !task.is_array()) {
    check(none == (task.is_null() || task == false || task == 0 || task == ""));
  } else {
    check(none == task.empty());
  }
  for (const char* name : {"run_id", "title", "entry_value", "entry_type"}) {
    const std::string* member = vtq::detail::string_member(task, name);
    if (!member) continue;
    check(task.is_object() && task.contains(name));
    check(member == &task.at(name).get_ref<const std::string&>());
  }
  // The title when it has text, else the entry_value when it has, else the generic name.
  std::string expected_title = "商品";
  for (const char* name : {"entry_value", "title"}) {
    const std::string* text = vtq::detail::string_member(task, name);
    if (text && !text->empty()) expected_title = *text;
  }
  check(vtq::detail::display_title(task) == expected_title);
  if (none) return;

  const fs::path runs = sandbox.root() / "runs";
  const std::string* run_id = vtq::detail::string_member(task, "run_id");
  bool scraped = false;
  StillClock clock;
  const vtq::ScrapeFunction scrape = [&](const vtq::ScrapeRequest& request, vtq::Clock&) {
    scraped = true;
    // The run directory is one plain entry of "runs", and it exists.
    check(run_id != nullptr);
    check(request.output_dir == runs / *run_id);
    check(request.output_dir.parent_path() == runs);
    const fs::path name = request.output_dir.filename();
    check(!name.empty() && name != "." && name != ".." && name.string() == *run_id);
    check(fs::is_directory(request.output_dir));
    check(fs::equivalent(request.output_dir.parent_path(), runs));
    check(request.entry_type == *vtq::detail::string_member(task, "entry_type"));
    check(request.entry_value == *vtq::detail::string_member(task, "entry_value"));
    check(request.device_id == std::optional<std::string>("fuzz-phone"));
    vtq::ProductSnapshot snapshot;
    snapshot.title = "fuzz";
    snapshot.price = 30905;
    return snapshot;
  };
  // A run_id that is not one plain name must create nothing, wherever it points.
  const bool plain = run_id && is_one_plain_name(*run_id);
  std::error_code ec;
  const fs::path target = run_id ? (runs / *run_id).lexically_normal() : fs::path();
  const bool existed = run_id && fs::exists(target, ec);
  const vtq::TaskOutcome outcome =
      vtq::run_task(task, "/nonexistent/adb", sandbox.root(), std::string("fuzz-phone"),
                    "fuzz.ime/.Keyboard", clock, scrape);
  check(outcome.snapshot.has_value() != outcome.error.has_value());
  check(outcome.duration_seconds == 0);
  if (outcome.snapshot) {
    check(scraped);
    check(vtq::detail::price_suffix(*outcome.snapshot) == " \u00A5309.05");
  } else {
    check(!outcome.error->empty());
  }
  if (!plain) {
    check(!scraped && outcome.error);
    if (run_id && !existed) check(!fs::exists(target, ec));
  }
  if (!run_id || !vtq::is_valid_folder_name(*run_id)) check(!scraped && outcome.error);
  sandbox.check_and_reset();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Sandbox sandbox;
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  for (std::size_t max_chars :
       {std::size_t{0}, std::size_t{1}, std::size_t{3}, size / 2, vtq::CLIENT_DETAIL_MAX_CHARS})
    check_prefix(body, max_chars);

  const vtq::Json parsed = vtq::Json::parse(body, nullptr, /*allow_exceptions=*/false);
  check_detail(body, parsed);
  if (parsed.is_discarded()) {
    check_poll_interval(std::nullopt);
    return 0;
  }

  check_poll_interval(parsed);
  check_task(parsed, sandbox);
  check_price_suffix(parsed);
  // A list answers for each of its elements: several answers from one input.
  if (parsed.is_array()) {
    for (const auto& element : parsed) {
      check_poll_interval(element);
      check_task(element, sandbox);
      check_price_suffix(element);
    }
  }
  return 0;
}
