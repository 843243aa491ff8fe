/*
 * Holds outcomes in a FIFO queue in memory, each backed where possible by a JSON file in its run's
 * folder. keep() writes the file and then appends to the queue. flush() hands the front outcome to
 * a callback and, once that is settled, renames its file so that load(), which reads only pending
 * names, passes over it after a restart. One mutex guards the queue briefly; a second is held for
 * a whole flush, so posting does not block keep().
 */
#include "agent/runner/outcome_queue.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "agent/runner/task_run.h"

namespace vtq {

namespace fs = std::filesystem;

namespace {

constexpr const char* PENDING_SUFFIX = ".pending.json";
constexpr const char* POSTED_SUFFIX = ".posted.json";
constexpr const char* REFUSED_SUFFIX = ".refused.json";
constexpr const char* OUTCOME_PREFIX = "outcome-";

// Null covers a non-object, a missing name and a non-string value alike. The pointer refers into
// `record`, so it is valid only while that object lives unchanged.
const std::string* string_member(const Json& record, const char* name) {
  if (!record.is_object()) return nullptr;
  const auto it = record.find(name);
  return it != record.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// `pending` must end in PENDING_SUFFIX, or the subtraction cuts the wrong text or wraps around.
// For example, "outcome-X.pending.json" with ".posted.json" gives "outcome-X.posted.json".
fs::path with_suffix(const fs::path& pending, const char* suffix) {
  std::string name = pending.filename().string();
  name.resize(name.size() - std::string_view(PENDING_SUFFIX).size());
  return pending.parent_path() / (name + suffix);
}

// Marks a kept outcome as settled; the file itself stays on disk.
void settle(const PendingOutcome& outcome, const char* suffix) {
  if (!outcome.file) return;
  std::error_code ec;
  fs::rename(*outcome.file, with_suffix(*outcome.file, suffix), ec);
  if (ec) fs::remove(*outcome.file, ec);  // it must never be posted twice
}

}  // namespace

OutcomeQueue::OutcomeQueue(fs::path output_root, Clock& clock)
    : output_root_(std::move(output_root)), clock_(clock) {}

std::size_t OutcomeQueue::size() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

void OutcomeQueue::keep(PendingOutcome outcome) {
  // An outcome whose run_id fails this check skips the disk and is queued in memory only, so a
  // restart loses it.
  if (detail::is_plain_dir_name(outcome.run_id)) {
    const auto wall =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.wall_now().time_since_epoch())
            .count();
    std::uint64_t seq;
    {
      std::lock_guard lock(mutex_);
      seq = seq_++;
    }
    char name[96];
    // Zero padding makes name order equal time order, which load() relies on when it sorts. The
    // sequence number separates outcomes with the same clock reading; it starts at 0 in each
    // process, so the time has to come first.
    std::snprintf(name, sizeof name, "%s%020lld-%06llu%s", OUTCOME_PREFIX,
                  static_cast<long long>(wall), static_cast<unsigned long long>(seq),
                  PENDING_SUFFIX);
    const fs::path dir = output_root_ / "runs" / outcome.run_id;
    const fs::path file = dir / name;
    const fs::path tmp = dir / (std::string(name) + ".tmp");
    Json record = Json::object();
    record["run_id"] = outcome.run_id;
    record["kind"] = outcome.is_result ? "result" : "failure";
    record["payload"] = outcome.payload;
    record["message"] = outcome.message;
    std::error_code ec;
    fs::create_directories(dir, ec);
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      // With `replace`, invalid UTF-8 in a message or payload becomes a replacement character
      // instead of making dump() throw.
      out << record.dump(-1, ' ', false, Json::error_handler_t::replace);
      // Closing first flushes the buffer, so the check below also sees late write errors. The
      // rename then exposes only a finished file: load() ignores names ending in ".tmp".
      out.close();
      if (out && !ec) {
        fs::rename(tmp, file, ec);
        if (!ec) outcome.file = file;
      }
    }
    if (!outcome.file) fs::remove(tmp, ec);  // kept in memory only
  }
  std::lock_guard lock(mutex_);
  pending_.push_back(std::move(outcome));
}

// `post` runs with flush_mutex_ held, so it must not call flush() or load() on this queue, which
// would lock that mutex again; keep() and size() are fine. Changes it makes to an outcome that
// stays queued are seen by the next flush.
OutcomeQueue::FlushResult OutcomeQueue::flush(
    const std::function<PostResult(PendingOutcome&)>& post) {
  std::lock_guard flushing(flush_mutex_);
  for (;;) {
    PendingOutcome* front;
    {
      std::lock_guard lock(mutex_);
      if (pending_.empty()) return FlushResult::kDone;
      front = &pending_.front();
    }
    // Only the flusher removes elements, so `front` stays valid while it is posted.
    const PostResult result = post(*front);
    switch (result) {
      case PostResult::kPosted:
      case PostResult::kDropped: {
        // The file is renamed before the pop, because popping destroys the element `front` points
        // to.
        settle(*front, result == PostResult::kPosted ? POSTED_SUFFIX : REFUSED_SUFFIX);
        std::lock_guard lock(mutex_);
        pending_.pop_front();
        break;
      }
      case PostResult::kKept:
        // The outcome stays at the front, so later ones are not tried before it and the order
        // holds.
        return FlushResult::kBlocked;
      case PostResult::kRejected:
        return FlushResult::kRejected;
    }
  }
}

void OutcomeQueue::load() {
  std::vector<std::pair<std::string, fs::path>> found;
  std::error_code ec;
  for (fs::directory_iterator runs(output_root_ / "runs", ec), end; !ec && runs != end;
       runs.increment(ec)) {
    std::error_code inner;
    if (!runs->is_directory(inner)) continue;
    // `inner` is separate from `ec`, so an unreadable run folder ends only its own scan and the
    // other runs are still read.
    for (fs::directory_iterator files(runs->path(), inner), fend; !inner && files != fend;
         files.increment(inner)) {
      const std::string name = files->path().filename().string();
      if (name.starts_with(OUTCOME_PREFIX) && name.ends_with(PENDING_SUFFIX))
        found.emplace_back(name, files->path());
    }
  }
  // Pairs compare by file name first, so outcomes of different runs are merged by time rather than
  // grouped by folder.
  std::sort(found.begin(), found.end());
  std::deque<PendingOutcome> loaded;
  for (const auto& [name, path] : found) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // Text that does not parse gives a discarded value, not an exception. string_member() then
    // returns null, and the file is skipped and left on disk.
    const Json record = Json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
    const std::string* run_id = string_member(record, "run_id");
    const std::string* kind = string_member(record, "kind");
    const std::string* message = string_member(record, "message");
    if (!run_id || !kind || !message || !record.contains("payload")) continue;
    PendingOutcome outcome;
    outcome.run_id = *run_id;
    outcome.is_result = *kind == "result";
    outcome.payload = record["payload"];
    outcome.message = *message;
    outcome.file = path;
    // The serial is not a field of the record keep() writes, so it is recovered from the payload
    // and otherwise stays empty.
    if (const std::string* serial = string_member(outcome.payload, "device_serial"))
      outcome.serial = *serial;
    loaded.push_back(std::move(outcome));
  }
  // Replacing the deque destroys its elements, so this waits for a running flush, which may still
  // be posting one of them.
  std::lock_guard flushing(flush_mutex_);
  std::lock_guard lock(mutex_);
  pending_ = std::move(loaded);
}

}  // namespace vtq
