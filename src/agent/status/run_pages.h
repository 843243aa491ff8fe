#pragma once
// The status page's view of the runs: the runs list as JSON, a run's page data (its attempts,
// each with its step timeline, screenshots, dumps and main price), the last screen of each phone,
// and the rules for the run files it serves.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/runner/run_index.h"
#include "agent/status/attempt_tar.h"

namespace vtq {

// Runs one /runs.json page holds when the request names no limit.
inline constexpr std::size_t RUNS_JSON_DEFAULT_LIMIT = 50;
// Steps of one attempt's timeline the run page shows at most; and what of its journal it reads.
inline constexpr std::size_t RUN_PAGE_MAX_STEPS = 5000;
inline constexpr std::uint64_t RUN_PAGE_MAX_JOURNAL_BYTES = 16ull << 20;
// An attempt's archive is offered up to this size.
inline constexpr std::uint64_t ATTEMPT_ARCHIVE_MAX_BYTES = 1ull << 30;

// How one file of a run is served.
struct ServedFile {
  std::string_view kind;          // "dump", "screenshot", "journal", "note" or "data"
  std::string_view content_type;  // image/png for screenshots, plain text for everything else
  bool attachment = true;         // sent with Content-Disposition: attachment
  std::uint64_t max_bytes = 0;    // larger files are not served
};

// How a file of this name is served; absent for a file that is never served.
std::optional<ServedFile> served_file(std::string_view name);

// `text` with every byte but the unreserved ones (letters, digits, "-", ".", "_", "~")
// percent-encoded.
std::string percent_encode(std::string_view text);
// `text` with its percent escapes decoded ("+" stays "+"); absent for a broken escape.
std::optional<std::string> percent_decode(std::string_view text);

// Whether a decoded run_id may name a run page at all: not empty, not "." or "..", without "/",
// "\" or any control character (NUL included).
bool run_id_addressable(std::string_view run_id);

// A run's summary as the runs list and the run page show it (documented in the README): run_id,
// url (relative to the status page; null for a run that cannot be addressed), serial, title,
// started_at (local "YYYY-MM-DD HH:MM:SS"), started_at_ms, duration_seconds (null while
// running), running, outcome ("result", "failure" or null), price (fen or null), price_text,
// error, attempts, delivery ("delivered", "waiting", "refused" or null), pruned.
Json run_summary_json(const RunSummary& run);

// The /runs.json document: {schema, complete, total, runs, next}.
Json runs_json(const RunPage& page);

// The data of a run's page: {run, snapshot, error, attempts}; each attempt with its name,
// archive URL, files, screenshots, last dump, main price and step timeline. URLs are relative to
// the run's page. Files are read now, within their limits.
Json run_detail_json(const RunIndex& index, const RunSummary& run);

// Each phone's last screen for its row: {url, run_id, run_url, taken_at} with URLs relative to
// the status page, by serial.
Json last_screens_json(const std::map<std::string, LastScreen>& screens);

// The members of an attempt's archive: its folder, its files, its journal folder and the files
// in it, each under the attempt's own name, so that the archive unpacks into the attempt folder.
std::vector<TarMember> attempt_archive_members(const RunIndex& index, const std::string& run_id,
                                               const AttemptListing& attempt);

}  // namespace vtq
