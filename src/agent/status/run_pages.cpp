// Everything here reads files the index found, within a size limit each, and passes their texts
// on as JSON strings: the pages put them into the document as text, never as markup.

#include "agent/status/run_pages.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "agent/runner/observable_state.h"
#include "agent/runner/task_run.h"

namespace vtq {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t KIB = 1024;
constexpr std::uint64_t MIB = 1024 * KIB;
// A larger record is treated like a missing one: run_detail_json then shows only what the index
// knows.
constexpr std::uintmax_t RECORD_MAX_BYTES = 4 * MIB;
// What one step shows of a command line and of a failed command's error output.
constexpr std::size_t STEP_COMMAND_MAX = 300;
constexpr std::size_t STEP_ERROR_MAX = 300;
constexpr std::string_view JOURNAL_NAME = "journal.jsonl";

std::string local_text(std::int64_t ms) {
  return detail::local_time_text(
      std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)), "%Y-%m-%d %H:%M:%S");
}

// At most `limit` bytes, cut before a UTF-8 continuation byte so no character is split.
std::string cut(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[end] is the first byte to be dropped. With a limit of 300 and a three-byte character at
  // 299 to 301, text[300] is a continuation byte, so end steps back to 299 and the whole character
  // goes. The ellipsis comes on top of the limit.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text + "…";
}

// Absent when the file is missing, larger than `limit` or cannot be opened; callers treat all
// three alike. The size is checked before any memory is taken for the content.
std::optional<std::string> read_limited(const fs::path& file, std::uintmax_t limit) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(file, ec);
  if (ec || size > limit) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  text.resize(static_cast<std::size_t>(size));
  in.read(text.data(), static_cast<std::streamsize>(size));
  // The file may have shrunk since its size was taken, so the text is trimmed to what was read.
  // Bytes appended meanwhile are not read, which keeps the result within the limit.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

// Relative to the run's page. `attempt` goes in as it is, so it must need no encoding; run "a b",
// attempt "1" and file "x y.png" give a%20b/files/1/x%20y.png.
std::string file_url(const std::string& run_id, const std::string& attempt,
                     const std::string& name) {
  return percent_encode(run_id) + "/files/" + attempt + "/" + percent_encode(name);
}

// Describes one file for the page. The kind is judged from the bare name; `prefix` is added to the
// shown name, and a non-empty one selects the "journal/" URL form, whose slash must stay
// unencoded.
Json file_json(const std::string& run_id, const std::string& attempt, const AttemptFile& file,
               const std::string& prefix = "") {
  Json out = Json::object();
  out["name"] = prefix + file.name;
  out["bytes"] = file.bytes;
  const auto served = served_file(file.name);
  out["kind"] = served ? std::string(served->kind) : std::string("other");
  // A file of an unserved type or above its size limit is still listed with its name and size, but
  // its url is null.
  const bool within = served && file.bytes <= served->max_bytes;
  out["url"] = within ? Json(prefix.empty() ? file_url(run_id, attempt, file.name)
                                            : percent_encode(run_id) + "/files/" + attempt + "/" +
                                                  "journal/" + percent_encode(file.name))
                      : Json(nullptr);
  return out;
}

// The journal's steps: when each command began and how long it took, what it was (without the
// phone's serial) and how it ended, and the file a pull kept.
Json steps_json(const std::string& journal, const std::string& run_id,
                const AttemptListing& attempt, std::size_t& left_out) {
  Json steps = Json::array();
  left_out = 0;
  std::size_t start = 0;
  while (start < journal.size()) {
    std::size_t end = journal.find('\n', start);
    // A last line without a line feed still counts: end becomes the size, and start then moves
    // past it and ends the loop.
    if (end == std::string::npos) end = journal.size();
    const std::string_view text(journal.data() + start, end - start);
    start = end + 1;
    if (text.empty()) continue;
    // The limit is on steps made, not on lines read. The loop runs on only to count the rest, and
    // as these lines are not parsed, left_out may include some that would have given no step.
    if (steps.size() >= RUN_PAGE_MAX_STEPS) {
      ++left_out;
      continue;
    }
    // Without exceptions a broken line parses to a discarded value, which is not an object. A
    // half-written last line is therefore skipped and the rest of the timeline survives.
    const Json line = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!line.is_object()) continue;
    std::vector<std::string> words;
    if (const auto args = line.find("args"); args != line.end() && args->is_array())
      for (const Json& word : *args)
        if (word.is_string()) words.push_back(word.get<std::string>());
    std::size_t first = 0;
    // Skips the leading serial option: "-s SERIAL shell ls" is shown as "shell ls".
    if (words.size() >= 2 && words[0] == "-s") first = 2;
    // A pull's local path is this machine's data directory; its file name says enough.
    if (words.size() == first + 3 && words[first] == "pull")
      words.back() = fs::path(words.back()).filename().string();
    std::string command;
    for (std::size_t i = first; i < words.size(); ++i) {
      if (!command.empty()) command += ' ';
      command += words[i];
    }
    Json step = Json::object();
    // A missing field or one of another type becomes null, so the page can tell "not known" from
    // 0.
    const auto number = [&](const char* name) {
      const auto it = line.find(name);
      return it != line.end() && it->is_number() ? Json(it->get<double>()) : Json(nullptr);
    };
    step["t"] = number("t");
    step["d"] = number("d");
    step["command"] = cut(std::move(command), STEP_COMMAND_MAX);
    const auto exit = line.find("exit");
    step["exit"] =
        exit != line.end() && exit->is_number_integer() ? Json(exit->get<int>()) : Json(nullptr);
    step["timed_out"] = line.value("timed_out", false) == true;
    // Reads back the two fields just set, so it must come after them. A null exit without a
    // timeout does not count as failed, and error output of a command that exited with 0 is not
    // shown.
    const bool failed =
        step["timed_out"] == true || (step["exit"].is_number() && step["exit"] != 0);
    const auto err = line.find("err");
    step["err"] = failed && err != line.end() && err->is_string()
                      ? cut(err->get<std::string>(), STEP_ERROR_MAX)
                      : std::string();
    step["file"] = nullptr;
    if (const auto file = line.find("file"); file != line.end() && file->is_string()) {
      const std::string kept = file->get<std::string>();
      // The journal's path is only compared with the files the index listed. Without a match
      // `file` stays null, so a step never links to a file that is not listed.
      for (const AttemptFile& listed : attempt.journal_files) {
        if ("journal/" + listed.name != kept) continue;
        step["file"] = file_json(run_id, attempt.name, listed, "journal/");
        break;
      }
    }
    steps.push_back(std::move(step));
  }
  return steps;
}

}  // namespace

// Chooses by name alone, with regard to case: "a.PNG" is not served. Only the exact journal name
// is accepted among .jsonl files, as ".json" does not match that ending.
std::optional<ServedFile> served_file(std::string_view name) {
  if (name.ends_with(".png")) return ServedFile{"screenshot", "image/png", false, 32 * MIB};
  constexpr std::string_view TEXT = "text/plain; charset=utf-8";
  if (name.ends_with(".xml")) return ServedFile{"dump", TEXT, true, 16 * MIB};
  if (name == JOURNAL_NAME) return ServedFile{"journal", TEXT, true, RUN_PAGE_MAX_JOURNAL_BYTES};
  if (name.ends_with(".txt")) return ServedFile{"note", TEXT, true, 1 * MIB};
  if (name.ends_with(".json")) return ServedFile{"data", TEXT, true, 1 * MIB};
  return std::nullopt;
}

std::string percent_encode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: as a negative char, anything from 0x80 up would index outside HEX.
  // A space gives %20, and the two bytes of "é" give %C3%A9.
  for (unsigned char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

std::optional<std::string> percent_decode(std::string_view text) {
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must be there: "%4" has size 2 and is refused at i = 0, while "%41" has size 3
    // and gives "A".
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = digit(text[i + 1]);
    const int low = digit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    // Skips the two digits, and the loop's own step passes the percent sign. Decoded output is not
    // scanned again, so "%2541" gives "%41".
    i += 2;
  }
  return out;
}

// Works on the decoded id. A run that fails here gets a null url in run_summary_json and is left
// out of last_screens_json.
bool run_id_addressable(std::string_view run_id) {
  if (run_id.empty() || run_id == "." || run_id == "..") return false;
  return std::none_of(run_id.begin(), run_id.end(), [](char c) {
    // Unsigned, so that UTF-8 bytes above 0x7F are not taken for negative control characters.
    const auto u = static_cast<unsigned char>(c);
    return c == '/' || c == '\\' || u < 0x20 || u == 0x7F;
  });
}

Json run_summary_json(const RunSummary& run) {
  Json out = Json::object();
  out["run_id"] = run.run_id;
  out["url"] =
      run_id_addressable(run.run_id) ? Json("runs/" + percent_encode(run.run_id)) : Json(nullptr);
  out["serial"] = run.serial;
  out["title"] = run.title;
  out["started_at"] = local_text(run.started_ms);
  out["started_at_ms"] = run.started_ms;
  // Whole seconds, rounded down: 2500 ms gives 2. A clock set back during the run would make the
  // difference negative, so it is held at 0.
  out["duration_seconds"] =
      run.ended_ms ? Json(std::max<std::int64_t>(0, (*run.ended_ms - run.started_ms) / 1000))
                   : Json(nullptr);
  out["running"] = run.running;
  // `result` has three states: absent gives null, true "result" and false "failure".
  out["outcome"] = run.result ? Json(*run.result ? "result" : "failure") : Json(nullptr);
  out["price"] = run.price ? Json(*run.price) : Json(nullptr);
  std::string price_text;
  if (run.price) {
    // Wraps the price in the small object price_suffix takes. Its text may start with a space, as
    // a suffix would, which is dropped because the text stands alone here.
    price_text = detail::price_suffix(Json{{"lowest_price", *run.price}});
    if (!price_text.empty() && price_text.front() == ' ') price_text.erase(0, 1);
  }
  out["price_text"] = price_text;
  out["error"] = run.error;
  out["attempts"] = run.attempts;
  const std::string_view delivery = run_delivery_name(run.delivery);
  out["delivery"] = delivery.empty() ? Json(nullptr) : Json(std::string(delivery));
  out["pruned"] = run.stripped;
  return out;
}

Json runs_json(const RunPage& page) {
  Json out = Json::object();
  out["schema"] = 1;
  out["complete"] = page.complete;
  out["total"] = page.total;
  Json runs = Json::array();
  for (const RunSummary& run : page.runs) runs.push_back(run_summary_json(run));
  out["runs"] = std::move(runs);
  out["next"] = page.next ? Json(*page.next) : Json(nullptr);
  return out;
}

Json last_screens_json(const std::map<std::string, LastScreen>& screens) {
  Json out = Json::object();
  for (const auto& [serial, screen] : screens) {
    if (!run_id_addressable(screen.run_id)) continue;
    // `file` is the attempt and the file name with a slash between: "1/a.png" of run r gives
    // runs/r/files/1/a.png. Only the part after the first slash is encoded. Without a slash no URL
    // can be made, so the phone gets no entry.
    const auto slash = screen.file.find('/');
    if (slash == std::string::npos) continue;
    Json row = Json::object();
    const std::string run_url = "runs/" + percent_encode(screen.run_id);
    row["url"] = run_url + "/files/" + screen.file.substr(0, slash) + "/" +
                 percent_encode(screen.file.substr(slash + 1));
    row["run_id"] = screen.run_id;
    row["run_url"] = run_url;
    row["taken_at"] = local_text(screen.taken_ms);
    out[serial] = std::move(row);
  }
  return out;
}

Json run_detail_json(const RunIndex& index, const RunSummary& run) {
  Json out = Json::object();
  out["run"] = run_summary_json(run);
  out["snapshot"] = nullptr;
  // Comparing the optional with false holds only for a known failure; a run without a result yet
  // gives null, not an error.
  out["error"] = run.result == false ? Json(run.error) : Json(nullptr);
  // The stored record refines the defaults set above. If it is absent, too large, not JSON or of
  // another shape, they stay and the page still works.
  if (const auto record = index.record(run.run_id)) {
    if (const auto text = read_limited(*record, RECORD_MAX_BYTES)) {
      const Json stored = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
      // Each contains() must come before its []: on a const Json, [] with a missing key is
      // undefined behaviour, not null.
      if (stored.is_object() && stored.contains("payload") && stored["payload"].is_object()) {
        const Json& payload = stored["payload"];
        if (payload.contains("snapshot")) out["snapshot"] = payload["snapshot"];
        if (const auto error = payload.find("error"); error != payload.end() && error->is_string())
          out["error"] = *error;
      }
    }
  }
  Json attempts = Json::array();
  for (const AttemptListing& attempt : index.attempts(run.run_id)) {
    Json a = Json::object();
    a["name"] = attempt.name;
    a["archive"] = percent_encode(run.run_id) + "/" + attempt.name + ".tar";
    Json files = Json::array();
    Json screenshots = Json::array();
    const AttemptFile* last_dump = nullptr;
    for (const AttemptFile& file : attempt.files) {
      Json listed = file_json(run.run_id, attempt.name, file);
      if (listed["kind"] == "screenshot" && !listed["url"].is_null()) screenshots.push_back(listed);
      // Picks the latest dump by change time, and by the greater name on a tie: a.xml and b.xml of
      // the same millisecond give b.xml. Size does not matter here, so the chosen dump may have a
      // null url.
      if (listed["kind"] == "dump" &&
          (!last_dump || file.changed_ms > last_dump->changed_ms ||
           (file.changed_ms == last_dump->changed_ms && file.name > last_dump->name)))
        last_dump = &file;
      // Moved last, because the tests above still read `listed` and screenshots takes a copy.
      files.push_back(std::move(listed));
    }
    a["files"] = std::move(files);
    a["screenshots"] = std::move(screenshots);
    a["last_dump"] = last_dump ? file_json(run.run_id, attempt.name, *last_dump) : Json(nullptr);
    a["main_price"] = attempt.main_price ? *attempt.main_price : Json(nullptr);
    std::size_t left_out = 0;
    Json steps = Json::array();
    // A journal that is missing or above its limit leaves an empty timeline with left_out at 0.
    if (const auto journal = index.file(run.run_id, attempt.name, std::string(JOURNAL_NAME)))
      if (const auto text = read_limited(*journal, RUN_PAGE_MAX_JOURNAL_BYTES))
        steps = steps_json(*text, run.run_id, attempt, left_out);
    a["steps"] = std::move(steps);
    a["steps_left_out"] = left_out;
    attempts.push_back(std::move(a));
  }
  out["attempts"] = std::move(attempts);
  return out;
}

std::vector<TarMember> attempt_archive_members(const RunIndex& index, const std::string& run_id,
                                               const AttemptListing& attempt) {
  std::vector<TarMember> members;
  const auto seconds = [](std::int64_t ms) { return ms / 1000; };
  std::int64_t newest = 0;
  // A folder entry has no time of its own in the listing, so it takes the newest change time among
  // the attempt's direct files, or 0 when there are none.
  for (const AttemptFile& file : attempt.files) newest = std::max(newest, file.changed_ms);
  // The folder entry, marked by the absent path, goes ahead of its files so that it exists when
  // they are unpacked.
  members.push_back({attempt.name, std::nullopt, 0, seconds(newest)});
  // A file the index no longer finds is left out. The size is the one in the listing; it is not
  // measured again here.
  for (const AttemptFile& file : attempt.files)
    if (const auto path = index.file(run_id, attempt.name, file.name))
      members.push_back(
          {attempt.name + "/" + file.name, *path, file.bytes, seconds(file.changed_ms)});
  // The journal folder is entered only when it has listed files, and ahead of them for the same
  // reason as above.
  if (!attempt.journal_files.empty()) {
    members.push_back({attempt.name + "/journal", std::nullopt, 0, seconds(newest)});
    for (const AttemptFile& file : attempt.journal_files)
      if (const auto path = index.file(run_id, attempt.name, "journal/" + file.name))
        members.push_back(
            {attempt.name + "/journal/" + file.name, *path, file.bytes, seconds(file.changed_ms)});
  }
  return members;
}

}  // namespace vtq
