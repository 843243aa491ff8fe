#include "agent/runner/outcome_store.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>

#include "agent/platform/durable_file.h"
#include "agent/platform/file_names.h"
#include "agent/runner/task_run.h"

namespace vtq {

namespace fs = std::filesystem;

namespace {

constexpr const char* PENDING_SUFFIX = OUTCOME_PENDING_SUFFIX;
constexpr const char* POSTED_SUFFIX = OUTCOME_POSTED_SUFFIX;
constexpr const char* REFUSED_SUFFIX = OUTCOME_REFUSED_SUFFIX;
constexpr const char* CORRUPT_SUFFIX = ".corrupt";
constexpr const char* OUTCOME_PREFIX = OUTCOME_FILE_PREFIX;

fs::path with_suffix(const fs::path& pending, const char* suffix) {
  std::string name = pending.filename().string();
  name.resize(name.size() - std::string_view(PENDING_SUFFIX).size());
  return pending.parent_path() / (name + suffix);
}

bool is_pending_file(const fs::directory_entry& entry) {
  const std::string name = entry.path().filename().string();
  std::error_code ec;
  return name.starts_with(OUTCOME_PREFIX) && name.ends_with(PENDING_SUFFIX) &&
         entry.is_regular_file(ec);
}

// The pending outcome files directly inside `dir`.
void find_pending(const fs::path& dir, std::vector<std::pair<std::string, fs::path>>& found) {
  std::error_code ec;
  for (fs::directory_iterator files(dir, ec), end; !ec && files != end; files.increment(ec))
    if (is_pending_file(*files))
      found.emplace_back(files->path().filename().string(), files->path());
}

// Waiting outcomes are also listed in a folder of their own, so that a start reads only them
// and not every run folder ever written. Each entry is named after its record ("….listed") and
// holds the record's path under the data directory. The mark file says the list is complete; a
// data directory without it (written before the list existed), or with an entry that cannot be
// read, is read folder by folder once and listed again.
constexpr const char* INDEX_DIR = "pending";
constexpr const char* INDEX_COMPLETE = ".complete";
constexpr const char* LISTED_SUFFIX = ".listed";

// The record an index entry points to, when the entry is one of ours and whole.
std::optional<fs::path> indexed_record(const fs::path& data_root, const fs::path& entry) {
  std::ifstream in(entry, std::ios::binary);
  std::string text;
  std::getline(in, text);
  const fs::path relative = fs::path(text).lexically_normal();
  std::string record_name = entry.filename().string();
  record_name.resize(record_name.size() - std::string_view(LISTED_SUFFIX).size());
  record_name += PENDING_SUFFIX;
  if (text.empty() || relative.is_absolute() || relative.has_root_name() ||
      relative.filename() != record_name)
    return std::nullopt;
  for (const auto& part : relative)
    if (part == "..") return std::nullopt;
  return data_root / relative;
}

std::optional<PendingOutcome> parse_record(const std::string& text, const fs::path& file) {
  const Json record = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  const std::string* run_id = detail::string_member(record, "run_id");
  const std::string* kind = detail::string_member(record, "kind");
  const std::string* message = detail::string_member(record, "message");
  if (!run_id || !kind || !message || !record.contains("payload")) return std::nullopt;
  if (*kind != "result" && *kind != "failure") return std::nullopt;
  PendingOutcome outcome;
  // Files written before outcomes had ids take their stable name from the file.
  const std::string* id = detail::string_member(record, "id");
  outcome.id = id ? *id : with_suffix(file, "").filename().string();
  outcome.run_id = *run_id;
  outcome.is_result = *kind == "result";
  outcome.payload = record["payload"];
  outcome.message = *message;
  if (const std::string* serial = detail::string_member(outcome.payload, "device_serial"))
    outcome.serial = *serial;
  outcome.file = file;
  return outcome;
}

}  // namespace

namespace detail {

std::string new_outcome_id(std::mt19937_64& random) {
  char text[33];
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(random()),
                static_cast<unsigned long long>(random()));
  return text;
}

}  // namespace detail

OutcomeStore::OutcomeStore(fs::path data_root, Clock& clock, std::function<double()> jitter)
    : data_root_(std::move(data_root)), clock_(clock), jitter_(std::move(jitter)) {
  std::random_device seed;
  random_.seed(
      (static_cast<std::uint64_t>(seed()) << 32) ^ seed() ^
      static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
}

std::size_t OutcomeStore::size() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

fs::path OutcomeStore::folder_for(const std::string& run_id) const {
  return is_valid_folder_name(run_id) ? data_root_ / "runs" / run_id
                                      : data_root_ / OUTCOME_SPARE_DIR;
}

std::optional<std::string> OutcomeStore::store(PendingOutcome& outcome) {
  std::uint64_t seq;
  {
    std::lock_guard lock(mutex_);
    outcome.id = detail::new_outcome_id(random_);
    seq = seq_++;
  }
  outcome.file.reset();
  const auto wall =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.wall_now().time_since_epoch())
          .count();
  char name[128];
  std::snprintf(name, sizeof name, "%s%020lld-%06llu-%s%s", OUTCOME_PREFIX,
                static_cast<long long>(wall), static_cast<unsigned long long>(seq),
                outcome.id.c_str(), PENDING_SUFFIX);
  Json record = Json::object();
  record["id"] = outcome.id;
  record["run_id"] = outcome.run_id;
  record["kind"] = outcome.is_result ? "result" : "failure";
  record["payload"] = outcome.payload;
  record["message"] = outcome.message;
  const fs::path file = folder_for(outcome.run_id) / name;
  const fs::path entry = index_entry(file);
  try {
    // Listed first: a crash between the two writes leaves an entry without a record, which the
    // next start drops, never a record nobody would look for.
    fs::create_directories(entry.parent_path());
    const auto listed =
        write_file_durably(entry, file.lexically_relative(data_root_).generic_string());
    fs::create_directories(file.parent_path());
    const auto written =
        write_file_durably(file, record.dump(-1, ' ', false, Json::error_handler_t::replace));
    outcome.file = file;
    // Stored all the same: only the folder's own flush failed, so a power cut might lose it.
    if (const auto& warning = written ? written : listed)
      return "结果已保存，但所在目录未能刷新到磁盘：" + *warning;
    return std::nullopt;
  } catch (const std::exception& e) {
    std::error_code ec;
    fs::remove(entry, ec);
    return std::string("结果无法保存到磁盘，只保留在内存中：") + e.what();
  }
}

fs::path OutcomeStore::index_entry(const fs::path& record) const {
  return data_root_ / OUTCOME_SPARE_DIR / INDEX_DIR / with_suffix(record, LISTED_SUFFIX).filename();
}

void OutcomeStore::mark(const PendingOutcome& outcome, const char* suffix) const {
  if (!outcome.file) return;
  try {
    rename_durably(*outcome.file, with_suffix(*outcome.file, suffix));
  } catch (const std::exception&) {
    std::error_code ec;
    fs::remove(*outcome.file, ec);  // it must never be posted again
  }
  // After the record: an entry left by a crash here points to nothing and is dropped.
  std::error_code ec;
  fs::remove(index_entry(*outcome.file), ec);
}

void OutcomeStore::schedule(PendingOutcome& outcome, Clock::Seconds base) {
  ++outcome.failures;
  const double doubling = std::ldexp(1.0, std::min(outcome.failures - 1, 30));
  const double seconds = std::min(OUTCOME_MAX_BACKOFF.count(), base.count() * doubling);
  double factor;
  if (jitter_) {
    factor = jitter_();
  } else {
    std::lock_guard lock(mutex_);
    factor = std::uniform_real_distribution<double>(0.8, 1.2)(random_);
  }
  outcome.due = clock_.now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   Clock::Seconds(seconds * factor));
}

void OutcomeStore::settle(PendingOutcome outcome, PostResult result, Clock::Seconds base) {
  switch (result) {
    case PostResult::kPosted:
      mark(outcome, POSTED_SUFFIX);
      return;
    case PostResult::kDropped:
      mark(outcome, REFUSED_SUFFIX);
      return;
    case PostResult::kKept:
    case PostResult::kUnanswered:
    case PostResult::kRejected:
      schedule(outcome, base);
      break;
  }
  std::lock_guard lock(mutex_);
  pending_.push_back(std::move(outcome));
}

OutcomeStore::FlushResult OutcomeStore::flush_due(
    const std::function<PostResult(PendingOutcome&)>& post, Clock::Seconds base,
    const OutcomePassLimits& limits) {
  return flush(post, base, /*due_only=*/true, limits);
}

void OutcomeStore::flush_all_until_kept(const std::function<PostResult(PendingOutcome&)>& post,
                                        Clock::Seconds base, Clock::Seconds max_time) {
  OutcomePassLimits limits;
  limits.max_posts = static_cast<std::size_t>(-1);
  limits.max_time = max_time;
  flush(post, base, /*due_only=*/false, limits);
}

std::optional<std::chrono::steady_clock::time_point> OutcomeStore::next_due() const {
  std::lock_guard lock(mutex_);
  std::optional<std::chrono::steady_clock::time_point> earliest;
  for (const auto& outcome : pending_)
    if (!earliest || outcome.due < *earliest) earliest = outcome.due;
  return earliest;
}

OutcomeStore::FlushResult OutcomeStore::flush(
    const std::function<PostResult(PendingOutcome&)>& post, Clock::Seconds base, bool due_only,
    const OutcomePassLimits& limits) {
  std::lock_guard flushing(flush_mutex_);
  const auto started = clock_.now();
  std::vector<PendingOutcome*> due;
  {
    std::lock_guard lock(mutex_);
    for (auto& outcome : pending_)
      if (!due_only || outcome.due <= started) due.push_back(&outcome);
  }
  std::set<const PendingOutcome*> done;
  FlushResult flushed = FlushResult::kDone;
  std::size_t posted = 0;
  // Only the flusher removes elements, so the pointers stay valid while each is posted.
  for (PendingOutcome* outcome : due) {
    if (posted == limits.max_posts || clock_.now() - started >= limits.max_time ||
        (limits.stop && limits.stop())) {
      flushed = FlushResult::kMore;
      break;
    }
    ++posted;
    const PostResult result = post(*outcome);
    if (result == PostResult::kPosted || result == PostResult::kDropped) {
      mark(*outcome, result == PostResult::kPosted ? POSTED_SUFFIX : REFUSED_SUFFIX);
      done.insert(outcome);
      continue;
    }
    schedule(*outcome, base);
    if (result == PostResult::kRejected) {
      flushed = FlushResult::kRejected;
      break;
    }
    // Nobody answered: the rest would wait just as long, so they wait for a later pass.
    if (result == PostResult::kUnanswered) {
      flushed = FlushResult::kUnanswered;
      break;
    }
    if (!due_only) break;
  }
  if (!done.empty()) {
    std::lock_guard lock(mutex_);
    std::erase_if(pending_, [&](const PendingOutcome& o) { return done.count(&o) != 0; });
  }
  return flushed;
}

std::vector<std::pair<std::string, fs::path>> OutcomeStore::find_waiting() const {
  std::vector<std::pair<std::string, fs::path>> found;
  const fs::path index = data_root_ / OUTCOME_SPARE_DIR / INDEX_DIR;
  std::error_code ec;
  if (fs::exists(index / INDEX_COMPLETE, ec)) {
    bool whole = true;
    for (fs::directory_iterator entries(index, ec), end; whole && !ec && entries != end;
         entries.increment(ec)) {
      const std::string name = entries->path().filename().string();
      if (!name.ends_with(LISTED_SUFFIX)) continue;
      const auto record = indexed_record(data_root_, entries->path());
      std::error_code inner;
      if (!record) {
        whole = false;  // cut short by a crash while it was listed
      } else if (fs::is_regular_file(*record, inner)) {
        found.emplace_back(record->filename().string(), *record);
      } else {
        fs::remove(entries->path(), inner);  // delivered, or never written
      }
    }
    if (whole && !ec) return found;
    found.clear();
    fs::remove_all(index, ec);
  }
  // A data directory of an earlier version: every run folder is read this once, and what
  // waits is listed.
  for (fs::directory_iterator runs(data_root_ / "runs", ec), end; !ec && runs != end;
       runs.increment(ec)) {
    std::error_code inner;
    if (runs->is_directory(inner)) find_pending(runs->path(), found);
  }
  find_pending(data_root_ / OUTCOME_SPARE_DIR, found);
  // A data directory the node has not written yet is listed once it has something to list.
  if (!fs::exists(data_root_ / "runs", ec) && !fs::exists(data_root_ / OUTCOME_SPARE_DIR, ec))
    return found;
  try {
    fs::create_directories(index);
    // Written plainly: the mark, written durably after them, also flushes their names, and an
    // entry whose text a crash lost sends the next start back here.
    for (const auto& [name, path] : found) {
      std::ofstream entry(index_entry(path), std::ios::binary | std::ios::trunc);
      entry << path.lexically_relative(data_root_).generic_string();
      entry.flush();
      if (!entry) throw std::runtime_error("write failed");
    }
    write_file_durably(index / INDEX_COMPLETE, "");
  } catch (const std::exception&) {
    // Not listed yet: the next start reads the folders again.
  }
  return found;
}

std::vector<std::string> OutcomeStore::load() {
  std::vector<std::pair<std::string, fs::path>> found = find_waiting();
  std::sort(found.begin(), found.end());

  std::vector<std::string> warnings;
  std::deque<PendingOutcome> loaded;
  for (const auto& [name, path] : found) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::optional<PendingOutcome> outcome;
    if (in) outcome = parse_record(text.str(), path);
    if (!outcome) {
      // Moved aside once, so that it neither stops the node nor warns at every start.
      const fs::path aside = with_suffix(path, CORRUPT_SUFFIX);
      std::error_code rename_error;
      fs::rename(path, aside, rename_error);
      std::error_code unlisted;
      if (!rename_error) fs::remove(index_entry(path), unlisted);
      warnings.push_back("无法读取待上报结果，已移到 " +
                         (rename_error ? path : aside).lexically_normal().string());
      continue;
    }
    outcome->due = clock_.now();
    loaded.push_back(std::move(*outcome));
  }
  std::lock_guard flushing(flush_mutex_);
  std::lock_guard lock(mutex_);
  pending_ = std::move(loaded);
  return warnings;
}

}  // namespace vtq
