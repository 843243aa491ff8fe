// Files are read and written outside the index's lock: a page asking for a large run folder
// never holds up the task cycle that reports a run's end.

#include "agent/runner/run_index.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "agent/platform/file_names.h"
#include "agent/runner/outcome_store.h"
#include "agent/scrape/price_source.h"

namespace vtq {

namespace fs = std::filesystem;

namespace {

// Summaries and records are small; anything larger is not one of ours.
constexpr std::uintmax_t SUMMARY_MAX_BYTES = 64 * 1024;
constexpr std::uintmax_t RECORD_MAX_BYTES = 4 * 1024 * 1024;
// An outcome record's name ends in one of these, which tells its delivery state.
constexpr const char* SUFFIXES[] = {OUTCOME_PENDING_SUFFIX, OUTCOME_POSTED_SUFFIX,
                                    OUTCOME_REFUSED_SUFFIX};

std::int64_t ms_of(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// The file clock may have its own epoch, so the stamp is turned into system time first; both
// overloads then count milliseconds since the Unix epoch.
std::int64_t ms_of(fs::file_time_type stamp) {
  return ms_of(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      std::chrono::file_clock::to_sys(stamp)));
}

// The whole file when it is a regular file of at most `limit` bytes.
std::optional<std::string> read_small(const fs::path& file, std::uintmax_t limit) {
  std::error_code ec;
  // symlink_status looks at the name itself, so a link is refused even when it points to a regular
  // file.
  const fs::file_status status = fs::symlink_status(file, ec);
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  // The size is checked before anything is read, so an oversized file is not loaded into memory.
  const std::uintmax_t size = fs::file_size(file, ec);
  if (ec || size > limit) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reading through buffer iterators leaves the stream's state flags alone. A failed open shows up
  // here as a failure without end-of-file, while an empty file gives an empty string.
  if (!in && !in.eof()) return std::nullopt;
  return text;
}

// A directory that is itself one, not a link to one elsewhere.
bool is_plain_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec)) && !ec;
}

bool is_plain_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec)) && !ec;
}

// The state suffix of an outcome record's name, or null.
const char* record_suffix(const std::string& name) {
  if (!name.starts_with(OUTCOME_FILE_PREFIX)) return nullptr;
  // Hands out the table's own pointer, not a copy of the text; delivery_of depends on that.
  for (const char* suffix : SUFFIXES)
    if (name.ends_with(suffix)) return suffix;
  return nullptr;
}

// Compares pointers, not characters, so suffix has to be one that record_suffix returned. Whatever
// is neither posted nor refused counts as waiting.
RunDelivery delivery_of(const char* suffix) {
  if (suffix == OUTCOME_POSTED_SUFFIX) return RunDelivery::kDelivered;
  if (suffix == OUTCOME_REFUSED_SUFFIX) return RunDelivery::kRefused;
  return RunDelivery::kWaiting;
}

// Cuts the state suffix off, which leaves the part of the name that survives a change of state;
// record() later tries each suffix on it. The name must end in suffix, as record_suffix has
// checked, or the subtraction would cut off something else.
fs::path stem_of(const fs::path& record, const char* suffix) {
  std::string name = record.filename().string();
  name.resize(name.size() - std::string_view(suffix).size());
  return record.parent_path() / name;
}

// The time a record was stored, from its name ("outcome-<nanoseconds>-…"); 0 when unreadable.
std::int64_t record_ms(const std::string& name) {
  const std::string_view rest =
      std::string_view(name).substr(std::string_view(OUTCOME_FILE_PREFIX).size());
  std::int64_t ns = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') break;
    // Stops while ns * 10 + 9 still fits in 64 bits. A longer number counts as unreadable instead
    // of overflowing.
    if (ns > (INT64_MAX - 9) / 10) return 0;
    ns = ns * 10 + (c - '0');
  }
  // The digits 1700000000123456789 come out as 1700000000123 ms. A name with no digits after the
  // prefix gives 0 as well.
  return ns / 1000000;
}

std::optional<std::int64_t> lowest_price(const Json& snapshot) {
  if (!snapshot.is_object()) return std::nullopt;
  const auto it = snapshot.find("lowest_price");
  // Only a JSON integer counts as a price; 12.5 or a quoted "12" gives none.
  if (it == snapshot.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

// The pointer reaches into object, so it can be used only while that object lives and is not
// changed.
const std::string* text_member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::optional<std::int64_t> int_member(const Json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(name);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  // Fractions are accepted and cut towards zero, so 12.9 becomes 12. The way through double is
  // exact for whole numbers up to 2^53, far above present-day millisecond times.
  return static_cast<std::int64_t>(it->get<double>());
}

// What a stored outcome record says about its run.
void apply_record(RunSummary& run, const Json& record) {
  // Stays null when the record is not an object. The member helpers answer nothing for a null
  // value, so such a record leaves the run as it was.
  const Json payload = record.is_object() ? record.value("payload", Json()) : Json();
  if (const std::string* kind = text_member(record, "kind")) run.result = *kind == "result";
  if (const std::string* serial = text_member(payload, "device_serial"))
    if (run.serial.empty()) run.serial = *serial;
  if (payload.is_object() && payload.contains("snapshot"))
    run.price = lowest_price(payload["snapshot"]);
  if (const std::string* error = text_member(payload, "error")) run.error = *error;
}

// The newest .png of an attempt folder, as "attempt_NN/<name>" with its time.
std::optional<std::pair<std::string, std::int64_t>> newest_png(const fs::path& attempt) {
  std::optional<std::pair<std::string, std::int64_t>> best;
  std::error_code ec;
  // A missing or unreadable folder only sets ec, which ends the loop, and what was found up to
  // then is used. The other directory walks here work the same way.
  for (fs::directory_iterator it(attempt, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".png") || !is_valid_folder_name(name)) continue;
    std::error_code inner;
    if (!fs::is_regular_file(it->symlink_status(inner)) || inner) continue;
    const std::int64_t at = ms_of(it->last_write_time(inner));
    if (inner) continue;
    // Only a strictly newer file replaces the best one, so of two with equal times the one listed
    // first stays.
    if (!best || at > best->second) best = std::pair(attempt.filename().string() + "/" + name, at);
  }
  return best;
}

// The folder of the latest run of a run_id: the "again-N" subfolder with the greatest N (a run_id
// the cloud handed out again), or the run folder itself when there is none.
fs::path latest_run_folder(const fs::path& run_root) {
  static constexpr std::string_view PREFIX = "again-";
  long best = 0;
  fs::path found = run_root;
  std::error_code ec;
  for (fs::directory_iterator it(run_root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // At most nine digits may follow the prefix, so std::stol cannot overflow even where long has
    // 32 bits: 999999999 is below 2147483647.
    if (!name.starts_with(PREFIX) || name.size() == PREFIX.size() ||
        name.size() > PREFIX.size() + 9)
      continue;
    const std::string digits = name.substr(PREFIX.size());
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    std::error_code inner;
    if (!fs::is_directory(it->symlink_status(inner)) || inner) continue;
    const long n = std::stol(digits);
    // Compared as numbers, so again-10 beats again-9, although it sorts before it as text. again-0
    // is not picked, because best starts at 0.
    if (n > best) {
      best = n;
      found = it->path();
    }
  }
  return found;
}

// The attempt folders of a run folder, in name order.
std::vector<std::string> attempt_names(const fs::path& run_dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(run_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code inner;
    if (is_attempt_name(name) && fs::is_directory(it->symlink_status(inner)) && !inner)
      names.push_back(name);
  }
  // This is text order. It agrees with the numeric order while the names are equally long:
  // attempt_02 comes before attempt_10, but attempt_100 would come before attempt_99.
  std::sort(names.begin(), names.end());
  return names;
}

// The latest screenshot among the attempts, the last attempt first.
void find_screenshot(RunSummary& run, const fs::path& run_dir,
                     const std::vector<std::string>& attempts) {
  run.screenshot.clear();
  run.screenshot_ms = 0;
  for (auto it = attempts.rbegin(); it != attempts.rend(); ++it) {
    // Goes back from the last attempt to the first that has a picture: if attempt_02 has none, the
    // newest of attempt_01 is taken. File times are compared within one attempt only.
    if (const auto png = newest_png(run_dir / *it)) {
      run.screenshot = png->first;
      run.screenshot_ms = png->second;
      return;
    }
  }
}

std::vector<AttemptFile> plain_files(const fs::path& dir) {
  std::vector<AttemptFile> files;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_valid_folder_name(name)) continue;
    std::error_code inner;
    if (!fs::is_regular_file(it->symlink_status(inner)) || inner) continue;
    AttemptFile file;
    file.name = name;
    file.bytes = it->file_size(inner);
    // A file that vanished after it was listed has no size any more and is left out.
    if (inner) continue;
    file.changed_ms = ms_of(it->last_write_time(inner));
    files.push_back(std::move(file));
  }
  std::sort(files.begin(), files.end(),
            [](const AttemptFile& a, const AttemptFile& b) { return a.name < b.name; });
  return files;
}

}  // namespace

std::string_view run_delivery_name(RunDelivery delivery) {
  // There is no default case, so a compiler can warn when an enumerator is added without a name
  // here.
  switch (delivery) {
    case RunDelivery::kWaiting:
      return "waiting";
    case RunDelivery::kDelivered:
      return "delivered";
    case RunDelivery::kRefused:
      return "refused";
    case RunDelivery::kNone:
      break;
  }
  return "";
}

// Takes the prefix and at least two digits, 32 characters in all at most: attempt_01 passes,
// attempt_1 and attempt_01a do not. As only digits may follow, an accepted name holds no separator
// or dot and can be joined to a path as one component. Both the rebuild and file() rely on this.
bool is_attempt_name(std::string_view name) {
  constexpr std::string_view PREFIX = "attempt_";
  if (!name.starts_with(PREFIX) || name.size() < PREFIX.size() + 2 || name.size() > 32)
    return false;
  return std::all_of(name.begin() + PREFIX.size(), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

RunIndex::RunIndex(fs::path data_root) : data_root_(std::move(data_root)) {}

// Looks at the disk on each call, so the answer moves on as soon as a higher again-N folder
// exists. A run folder that is missing is returned all the same, which is why the callers check
// the result with is_plain_dir.
fs::path RunIndex::run_dir(const std::string& run_id) const {
  return latest_run_folder(data_root_ / "runs" / run_id);
}

// The caller holds mutex_. runs_ keeps the entries by run_id and order_ sorts the same ids by
// start time, so both must change together. The old entry goes first, because its key in order_
// may carry another start time and would otherwise stay behind as a second row.
void RunIndex::put_locked(Entry entry) {
  const std::string run_id = entry.summary.run_id;
  erase_locked(run_id);
  order_.emplace(Order{entry.summary.started_ms, run_id}, run_id);
  runs_.emplace(run_id, std::move(entry));
}

void RunIndex::erase_locked(const std::string& run_id) {
  const auto it = runs_.find(run_id);
  if (it == runs_.end()) return;
  // The key is built again from the stored started_ms, so that field must not change while the
  // entry is in the index; to move a run, go through put_locked.
  order_.erase(Order{it->second.summary.started_ms, run_id});
  runs_.erase(it);
}

void RunIndex::refresh_screen_locked(const std::string& serial) {
  if (serial.empty()) return;
  // Erased before the search, so a phone whose last screenshot is gone ends up with no entry.
  screens_.erase(serial);
  // The newest run of the phone with a screenshot; runs without one are passed over.
  for (const auto& [order, run_id] : order_) {
    const RunSummary& run = runs_.at(run_id).summary;
    if (run.serial != serial || run.screenshot.empty()) continue;
    screens_[serial] = LastScreen{run.run_id, run.screenshot, run.screenshot_ms};
    return;
  }
}

void RunIndex::write_summary(const RunSummary& run) const {
  if (!run.has_folder) return;
  const fs::path dir = run_dir(run.run_id);
  if (!is_plain_dir(dir)) return;
  Json out = Json::object();
  out["run_id"] = run.run_id;
  out["serial"] = run.serial;
  out["title"] = run.title;
  out["started_at_ms"] = run.started_ms;
  out["ended_at_ms"] = run.ended_ms ? Json(*run.ended_ms) : Json(nullptr);
  out["attempts"] = run.attempts;
  out["screenshot"] = run.screenshot;
  out["screenshot_at_ms"] = run.screenshot_ms;
  // A summary lost to a crash is only rebuilt from the outcome record and the folders, so it
  // is written plainly, never flushed on the task's path.
  const fs::path target = dir / RUN_SUMMARY_FILE;
  // Written under another name and renamed at the end, so a write that breaks off half-way leaves
  // the earlier summary in place.
  const fs::path temporary = dir / (std::string(RUN_SUMMARY_FILE) + ".tmp");
  {
    // The inner scope closes the file before the rename.
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    // The replace handler puts U+FFFD where a string is not valid UTF-8; the default handler would
    // throw on such a title.
    file << out.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (!file) return;
  }
  std::error_code ec;
  fs::rename(temporary, target, ec);
  if (ec) fs::remove(temporary, ec);
}

// Puts a new entry in place of one with the same run_id, so a run_id handed out again starts
// without the earlier result, delivery, record or screenshot.
void RunIndex::run_started(const std::string& run_id, const std::string& serial,
                           const std::string& title, std::chrono::system_clock::time_point at) {
  Entry entry;
  RunSummary& run = entry.summary;
  run.run_id = run_id;
  run.serial = serial;
  run.title = title;
  run.started_ms = ms_of(at);
  run.running = true;
  // A run_id that cannot name a folder is kept in the index, but writing its summary and looking
  // up its files are skipped.
  run.has_folder = is_valid_folder_name(run_id);
  std::lock_guard lock(mutex_);
  // What was noted for the rebuild concerned an earlier run of this id, so it is dropped.
  late_delivery_.erase(run_id);
  late_pruned_.erase(run_id);
  // The phone of the replaced entry may have been showing that entry's screenshot. Its serial has
  // to be read before put_locked erases the entry, and its last screen is looked up again
  // afterwards.
  std::string earlier_serial;
  if (const auto it = runs_.find(run_id); it != runs_.end())
    earlier_serial = it->second.summary.serial;
  put_locked(std::move(entry));
  if (!earlier_serial.empty() && earlier_serial != serial) refresh_screen_locked(earlier_serial);
  refresh_screen_locked(serial);
}

// Scans the run folder without the lock, updates the entry under it in one go, then writes the
// summary from a copy with the lock released again. Scanning first means that the lock is not held
// during disk work.
void RunIndex::run_ended(const std::string& run_id, const std::optional<Json>& snapshot,
                         const std::string& error, std::chrono::system_clock::time_point at) {
  RunSummary found;
  const bool has_folder = is_valid_folder_name(run_id);
  std::vector<std::string> attempts;
  if (const fs::path dir = run_dir(run_id); has_folder && is_plain_dir(dir)) {
    attempts = attempt_names(dir);
    find_screenshot(found, dir, attempts);
  }
  RunSummary copy;
  {
    std::lock_guard lock(mutex_);
    auto it = runs_.find(run_id);
    if (it == runs_.end()) {
      // An end whose start is not in the index still gets a row, with the end time as its start.
      // Its serial stays empty, so it does not become a phone's last screen.
      Entry entry;
      entry.summary.run_id = run_id;
      entry.summary.started_ms = ms_of(at);
      entry.summary.has_folder = has_folder;
      put_locked(std::move(entry));
      it = runs_.find(run_id);
    }
    RunSummary& run = it->second.summary;
    run.running = false;
    run.ended_ms = ms_of(at);
    run.result = snapshot.has_value();
    run.price = snapshot ? lowest_price(*snapshot) : std::nullopt;
    run.error = snapshot ? std::string() : error;
    run.attempts = static_cast<int>(attempts.size());
    run.screenshot = found.screenshot;
    run.screenshot_ms = found.screenshot_ms;
    // Copied while the lock is held, because another thread may replace or prune the entry once it
    // is released.
    copy = run;
    refresh_screen_locked(run.serial);
  }
  write_summary(copy);
}

// Keeps only the stem of the record's path, so that record() finds the file after its suffix has
// changed. With no path, or a name that is not a record's, the stem stays empty and record() has
// nothing to offer.
void RunIndex::outcome_stored(const std::string& run_id, const std::optional<fs::path>& record) {
  std::lock_guard lock(mutex_);
  const auto it = runs_.find(run_id);
  if (it == runs_.end()) return;
  it->second.summary.delivery = RunDelivery::kWaiting;
  it->second.record_stem.reset();
  if (record) {
    const std::string name = record->filename().string();
    if (const char* suffix = record_suffix(name)) it->second.record_stem = stem_of(*record, suffix);
  }
}

// Once the rebuild is complete, a run_id missing from the index is ignored, since nothing would
// read a note about it any more.
void RunIndex::delivery_settled(const std::string& run_id, RunDelivery delivery) {
  std::lock_guard lock(mutex_);
  const auto it = runs_.find(run_id);
  if (it != runs_.end()) {
    it->second.summary.delivery = delivery;
  } else if (!complete_) {
    // An outcome of an earlier start, posted before the rebuild has read its record.
    late_delivery_[run_id] = delivery;
  }
}

// With whole set the run leaves the index; otherwise its row stays, marked as stripped and without
// a screenshot.
void RunIndex::pruned(const std::string& run_id, bool whole) {
  std::lock_guard lock(mutex_);
  // The rebuild may have read this folder before it was pruned, so a note is left for its merge
  // even if the index already knows the run. A whole pruning sticks: a later partial one does not
  // turn the note back.
  if (!complete_) {
    bool& was_whole = late_pruned_[run_id];
    was_whole = was_whole || whole;
  }
  const auto it = runs_.find(run_id);
  if (it == runs_.end()) return;
  // Copied, because erase_locked destroys the entry the serial belongs to.
  const std::string serial = it->second.summary.serial;
  // Found out before the entry changes. The count comes first, so that operator[] does not add an
  // empty screen for a phone that has none.
  const bool showing = screens_.count(serial) != 0 && screens_[serial].run_id == run_id;
  if (whole) {
    erase_locked(run_id);
  } else {
    it->second.summary.stripped = true;
    it->second.summary.screenshot.clear();
    it->second.summary.screenshot_ms = 0;
  }
  if (showing) refresh_screen_locked(serial);
}

// Collects the runs from the disk without the lock and merges them under it in one step, so a page
// sees none of them or all of them. A call returns at once while another is working or after one
// has completed. One ended by stop can be called again, as complete_ is still false.
void RunIndex::rebuild(const std::function<bool()>& stop) {
  {
    std::lock_guard lock(mutex_);
    if (rebuilding_ || complete_) return;
    rebuilding_ = true;
  }
  const auto stopped = [&] { return stop && stop(); };
  std::vector<Entry> found;
  bool given_up = false;
  std::error_code ec;
  for (fs::directory_iterator it(data_root_ / "runs", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (stopped()) {
      given_up = true;
      break;
    }
    const std::string name = it->path().filename().string();
    std::error_code inner;
    if (!is_valid_folder_name(name) || !fs::is_directory(it->symlink_status(inner)) || inner)
      continue;
    const fs::path top = it->path();
    // The outcome records stay in the run_id's own folder; a run_id handed out again has its
    // latest run's attempts and summary in its newest "again-N" folder.
    const fs::path dir = latest_run_folder(top);
    Entry entry;
    RunSummary& run = entry.summary;
    run.run_id = name;
    std::vector<std::string> attempts;
    std::string newest_record;
    const char* newest_suffix = nullptr;
    bool has_summary = false;
    for (fs::directory_iterator files(top, inner), done; !inner && files != done;
         files.increment(inner)) {
      const std::string file = files->path().filename().string();
      std::error_code status_error;
      const fs::file_status status = files->symlink_status(status_error);
      if (status_error || !fs::is_regular_file(status)) continue;
      // The names carry their time in nanoseconds after a common prefix, so with equally many
      // digits the greater name is the newer record.
      if (const char* suffix = record_suffix(file); suffix && file > newest_record) {
        newest_record = file;
        newest_suffix = suffix;
      }
    }
    // Without an again-N folder dir is the same as top, and the folder is walked a second time,
    // now for the attempts and the summary.
    for (fs::directory_iterator files(dir, inner), done; !inner && files != done;
         files.increment(inner)) {
      const std::string file = files->path().filename().string();
      std::error_code status_error;
      const fs::file_status status = files->symlink_status(status_error);
      if (status_error) continue;
      if (fs::is_directory(status) && is_attempt_name(file)) {
        attempts.push_back(file);
      } else if (fs::is_regular_file(status)) {
        has_summary = has_summary || file == RUN_SUMMARY_FILE;
      }
    }
    std::sort(attempts.begin(), attempts.end());
    run.attempts = static_cast<int>(attempts.size());
    std::optional<std::int64_t> duration_ms;
    // The record is applied before the summary, so the summary's serial, start and end win where
    // both give one. Result, price, error and delivery come from the record alone.
    if (newest_suffix) {
      run.delivery = delivery_of(newest_suffix);
      entry.record_stem = stem_of(top / newest_record, newest_suffix);
      // A record that is too large or unreadable still gives its delivery, stem and time, as these
      // come from its name.
      if (const auto text = read_small(top / newest_record, RECORD_MAX_BYTES)) {
        // With exceptions off, damaged text parses to a discarded value that is not an object, so
        // the checks that follow pass over it.
        const Json record = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
        apply_record(run, record);
        if (record.is_object() && record.contains("payload"))
          if (const auto seconds = int_member(record["payload"], "duration_seconds"))
            duration_ms = *seconds * 1000;
      }
      if (const std::int64_t at = record_ms(newest_record)) run.ended_ms = at;
    }
    bool summary_read = false;
    if (has_summary) {
      if (const auto text = read_small(dir / RUN_SUMMARY_FILE, SUMMARY_MAX_BYTES)) {
        const Json summary = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
        if (summary.is_object()) {
          summary_read = true;
          if (const std::string* serial = text_member(summary, "serial")) run.serial = *serial;
          if (const std::string* title = text_member(summary, "title")) run.title = *title;
          if (const auto at = int_member(summary, "started_at_ms")) run.started_ms = *at;
          // A null end, as written for a run without one, is not a number and leaves the time from
          // the record's name in place.
          if (const auto at = int_member(summary, "ended_at_ms")) run.ended_ms = *at;
          const std::string* shot = text_member(summary, "screenshot");
          // Only a screenshot of an attempt folder, as the summary was written.
          if (shot && !shot->empty()) {
            // Splits at the first slash, so attempt_02/shot.png becomes attempt_02 and shot.png,
            // and both parts are checked before they form a path. If a check fails or the file is
            // gone, the run stays without a screenshot: summary_read is already true, so the
            // folders are not searched instead.
            const auto slash = shot->find('/');
            if (slash != std::string::npos && is_attempt_name(shot->substr(0, slash)) &&
                is_valid_folder_name(shot->substr(slash + 1)) &&
                is_plain_file(dir / shot->substr(0, slash) / shot->substr(slash + 1))) {
              run.screenshot = *shot;
              run.screenshot_ms = int_member(summary, "screenshot_at_ms").value_or(0);
            }
          }
        }
      }
    }
    if (!summary_read) find_screenshot(run, dir, attempts);
    // No summary gave a start. An end at 1700000060000 with duration_seconds 60 puts it at
    // 1700000000000; without an end, the change time of the folder stands in.
    if (run.started_ms == 0) {
      if (run.ended_ms) {
        run.started_ms = *run.ended_ms - duration_ms.value_or(0);
      } else {
        run.started_ms = ms_of(fs::last_write_time(dir, inner));
      }
    }
    found.push_back(std::move(entry));
  }

  // Runs whose run_id names no folder: their records alone, the newest of each run.
  std::map<std::string, std::pair<std::string, Entry>> spare;
  const fs::path spare_dir = data_root_ / OUTCOME_SPARE_DIR;
  // After a stop in the first walk this condition fails at once, so no spare record is read.
  for (fs::directory_iterator it(spare_dir, ec), end; !given_up && !ec && it != end;
       it.increment(ec)) {
    if (stopped()) {
      given_up = true;
      break;
    }
    const std::string name = it->path().filename().string();
    const char* suffix = record_suffix(name);
    if (!suffix) continue;
    const auto text = read_small(it->path(), RECORD_MAX_BYTES);
    if (!text) continue;
    const Json record = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
    const std::string* run_id = text_member(record, "run_id");
    if (!run_id) continue;
    auto known = spare.find(*run_id);
    // Directory order is not specified, so the greater name is kept whichever of the two is met
    // first.
    if (known != spare.end() && known->second.first > name) continue;
    Entry entry;
    RunSummary& run = entry.summary;
    run.run_id = *run_id;
    run.has_folder = false;
    run.delivery = delivery_of(suffix);
    apply_record(run, record);
    entry.record_stem = stem_of(it->path(), suffix);
    const std::int64_t at = record_ms(name);
    if (at != 0) run.ended_ms = at;
    const auto seconds = record.is_object() && record.contains("payload")
                             ? int_member(record["payload"], "duration_seconds")
                             : std::nullopt;
    // With duration_seconds 90 the start lies 90000 ms before the time in the name. When the name
    // gives no time, at is 0 and the start becomes 0 less the duration; parse_cursor accepts a
    // minus sign for such runs.
    run.started_ms = at - seconds.value_or(0) * 1000;
    spare.insert_or_assign(*run_id, std::pair(name, std::move(entry)));
  }
  for (auto& [run_id, named] : spare) found.push_back(std::move(named.second));

  std::lock_guard lock(mutex_);
  rebuilding_ = false;
  // Giving up leaves the index and the late notes as they are, so a later call can begin again
  // with nothing lost.
  if (given_up) return;
  for (Entry& entry : found) {
    const std::string& run_id = entry.summary.run_id;
    // What happened since the start is newer than anything on the disk.
    if (runs_.count(run_id) != 0) continue;
    // The disk may have been read before the pruning: a run pruned whole is left out, a stripped
    // one keeps its row without the picture.
    if (const auto pruned = late_pruned_.find(run_id); pruned != late_pruned_.end()) {
      if (pruned->second) continue;
      entry.summary.stripped = true;
      entry.summary.screenshot.clear();
    }
    // A delivery settled since the start is newer than the suffix that was read.
    if (const auto delivery = late_delivery_.find(run_id); delivery != late_delivery_.end())
      entry.summary.delivery = delivery->second;
    put_locked(std::move(entry));
  }
  late_delivery_.clear();
  late_pruned_.clear();
  screens_.clear();
  // One pass serves all the phones: the first run with a screenshot is taken, and the count check
  // keeps later ones in the order from replacing it. Calling refresh_screen_locked for each phone
  // would walk order_ anew each time.
  for (const auto& [order, run_id] : order_) {
    const RunSummary& run = runs_.at(run_id).summary;
    if (run.serial.empty() || run.screenshot.empty() || screens_.count(run.serial) != 0) continue;
    screens_[run.serial] = LastScreen{run.run_id, run.screenshot, run.screenshot_ms};
  }
  // Set under the same lock as the merge, so from here on no further late notes are taken.
  complete_ = true;
}

bool RunIndex::complete() const {
  std::lock_guard lock(mutex_);
  return complete_;
}

namespace {

// Names a run by its place in the order. The run_id is written in hex, so whatever bytes it holds,
// the cursor consists of digits, a dot, the letters a to f and perhaps a leading minus: 1700 and
// "ab" give 1700.6162.
std::string cursor_of(std::int64_t started_ms, const std::string& run_id) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out = std::to_string(started_ms) + ".";
  // Taken as unsigned, since a byte above 127 in a signed char would give a negative index into
  // HEX.
  for (unsigned char c : run_id) {
    out += HEX[c >> 4];
    out += HEX[c & 15];
  }
  return out;
}

std::optional<std::pair<std::int64_t, std::string>> parse_cursor(std::string_view cursor) {
  const auto dot = cursor.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot > 19) return std::nullopt;
  std::int64_t ms = 0;
  std::size_t start = 0;
  const bool negative = cursor[0] == '-';
  if (negative) start = 1;
  // A minus sign with no digits after it is not a number.
  if (start == dot) return std::nullopt;
  for (std::size_t i = start; i < dot; ++i) {
    if (cursor[i] < '0' || cursor[i] > '9') return std::nullopt;
    ms = ms * 10 + (cursor[i] - '0');
  }
  const std::string_view hex = cursor.substr(dot + 1);
  // A byte takes two digits, so an odd count cannot come from cursor_of. An empty run_id part is
  // accepted.
  if (hex.size() % 2 != 0) return std::nullopt;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    // Only the lowercase digits that cursor_of writes are known; capitals make the cursor invalid.
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string run_id;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = digit(hex[i]);
    const int low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    run_id += static_cast<char>(high * 16 + low);
  }
  return std::pair(negative ? -ms : ms, std::move(run_id));
}

}  // namespace

RunPage RunIndex::page(const std::optional<std::string>& cursor, std::size_t limit) const {
  limit = std::min(limit, RUN_PAGE_MAX);
  RunPage page;
  std::optional<std::pair<std::int64_t, std::string>> after;
  if (cursor) {
    after = parse_cursor(*cursor);
    // A cursor that does not parse gives a page without runs, not the first page again.
    if (!after) return page;
  }
  std::lock_guard lock(mutex_);
  page.total = runs_.size();
  page.complete = complete_;
  // The cursor names the last run already shown, and upper_bound goes on strictly behind that
  // place. The run itself need not exist any more, so paging carries on after it was pruned.
  auto it = after ? order_.upper_bound(Order{after->first, after->second}) : order_.begin();
  for (; it != order_.end() && page.runs.size() < limit; ++it)
    page.runs.push_back(runs_.at(it->second).summary);
  // Set only when runs are left beyond this page. With a limit of 0 the page is empty, and back()
  // must not be called on it.
  if (it != order_.end() && !page.runs.empty())
    page.next = cursor_of(page.runs.back().started_ms, page.runs.back().run_id);
  return page;
}

std::optional<RunSummary> RunIndex::find(const std::string& run_id) const {
  std::lock_guard lock(mutex_);
  const auto it = runs_.find(run_id);
  if (it == runs_.end()) return std::nullopt;
  return it->second.summary;
}

std::map<std::string, LastScreen> RunIndex::last_screens() const {
  std::lock_guard lock(mutex_);
  return screens_;
}

// The lock is released once find() has copied the run, and the folders are read without it. A run
// pruned in between just yields fewer files or none.
std::vector<AttemptListing> RunIndex::attempts(const std::string& run_id) const {
  const auto run = find(run_id);
  if (!run || !run->has_folder || !is_valid_folder_name(run_id)) return {};
  const fs::path dir = run_dir(run_id);
  if (!is_plain_dir(dir)) return {};
  std::vector<AttemptListing> out;
  for (const std::string& name : attempt_names(dir)) {
    AttemptListing attempt;
    attempt.name = name;
    attempt.files = plain_files(dir / name);
    if (is_plain_dir(dir / name / "journal"))
      attempt.journal_files = plain_files(dir / name / "journal");
    // A file that is missing, too large or not a JSON object leaves main_price unset; the attempt
    // is listed all the same.
    if (const auto text = read_small(dir / name / MAIN_PRICE_FILE_NAME, SUMMARY_MAX_BYTES)) {
      Json main_price = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
      if (main_price.is_object()) attempt.main_price = std::move(main_price);
    }
    out.push_back(std::move(attempt));
  }
  return out;
}

// Turns names into a path without opening the file. The run folder, the attempt, the journal
// folder and the file must each be a real entry and not a link, and one failed check gives
// nothing.
std::optional<fs::path> RunIndex::file(const std::string& run_id, const std::string& attempt,
                                       const std::string& name) const {
  if (!is_valid_folder_name(run_id) || !is_attempt_name(attempt)) return std::nullopt;
  const auto run = find(run_id);
  if (!run || !run->has_folder) return std::nullopt;
  fs::path path = run_dir(run_id);
  if (!is_plain_dir(path) || !is_plain_dir(path / attempt)) return std::nullopt;
  path /= attempt;
  std::string_view rest = name;
  // The journal is the one subfolder a name may reach into: journal/a.json becomes the folder
  // journal and the file a.json. The 8 removed below is the length of "journal/".
  if (rest.starts_with("journal/")) {
    path /= "journal";
    if (!is_plain_dir(path)) return std::nullopt;
    rest.remove_prefix(8);
  }
  const std::string file_name(rest);
  if (!is_valid_folder_name(file_name)) return std::nullopt;
  path /= file_name;
  if (!is_plain_file(path)) return std::nullopt;
  return path;
}

std::optional<fs::path> RunIndex::record(const std::string& run_id) const {
  std::optional<fs::path> stem;
  {
    std::lock_guard lock(mutex_);
    const auto it = runs_.find(run_id);
    if (it == runs_.end()) return std::nullopt;
    // Only the stem is copied under the lock; the disk is looked at after it is released.
    stem = it->second.record_stem;
  }
  if (!stem) return std::nullopt;
  // The record is renamed as its delivery settles; whichever state it is in now.
  for (const char* suffix : SUFFIXES) {
    fs::path candidate = *stem;
    candidate += suffix;
    // The pending suffix is tried first, so a record renamed just ahead of that probe is still met
    // by a later one.
    if (is_plain_file(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace vtq
