// Recording happens beside the commands, never in their way: every file operation here takes
// an error code, and a journal that cannot be written only stops being complete.

#include "agent/adb/command_journal.h"

#include <cstdio>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

namespace vtq {

namespace fs = std::filesystem;

namespace {

// The local path of a `[-s SERIAL] pull REMOTE LOCAL` command line (program first), or absent.
std::optional<fs::path> pull_target(const std::vector<std::string>& argv) {
  std::size_t i = 1;
  if (i + 1 < argv.size() && argv[i] == "-s") i += 2;
  if (i + 2 < argv.size() && argv[i] == "pull") return fs::path(argv[i + 2]);
  return std::nullopt;
}

}  // namespace

JournalingProcessRunner::JournalingProcessRunner(ProcessRunner& inner, Clock& clock)
    : inner_(inner), clock_(clock) {}

void JournalingProcessRunner::record_into(const fs::path& attempt_dir) {
  attempt_dir_ = attempt_dir;
  started_ = clock_.now();
  sequence_ = 0;
  kept_.clear();
  journal_.close();
  journal_.clear();
  if (attempt_dir_.empty()) return;
  journal_.open(attempt_dir_ / JOURNAL_FILE_NAME, std::ios::binary | std::ios::trunc);
}

ProcessResult JournalingProcessRunner::run(const std::vector<std::string>& argv,
                                           std::optional<std::chrono::duration<double>> timeout) {
  if (attempt_dir_.empty()) return inner_.run(argv, timeout);
  const std::optional<fs::path> target = pull_target(argv);
  std::error_code ec;
  // The journal holds the earlier content under its own name; the pull then makes a new file
  // instead of writing over the one the journal refers to.
  if (target && kept_.contains(*target)) fs::remove(*target, ec);

  ++sequence_;
  const auto began = clock_.now();
  const double at = std::chrono::duration<double>(began - started_).count();
  const ProcessResult result = inner_.run(argv, timeout);
  const double took = std::chrono::duration<double>(clock_.now() - began).count();

  const auto millis = [](double seconds) {
    return static_cast<double>(static_cast<long long>(seconds * 1000 + 0.5)) / 1000;
  };
  nlohmann::ordered_json line;
  line["t"] = millis(at);
  line["d"] = millis(took);
  line["args"] = std::vector<std::string>(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  line["exit"] = result.exit_code;
  if (result.timed_out) line["timed_out"] = true;
  line["out"] = result.out;
  line["err"] = result.err;
  if (target && result.exit_code == 0 && !result.timed_out && fs::is_regular_file(*target, ec)) {
    char number[16];
    std::snprintf(number, sizeof number, "%04d_", sequence_);
    const std::string name = number + target->filename().string();
    const fs::path kept = attempt_dir_ / JOURNAL_FILES_DIR / name;
    fs::create_directories(kept.parent_path(), ec);
    fs::create_hard_link(*target, kept, ec);
    if (ec) fs::copy_file(*target, kept, fs::copy_options::overwrite_existing, ec);
    if (!ec) {
      kept_[*target] = name;
      line["file"] = std::string(JOURNAL_FILES_DIR) + "/" + name;
    }
  }
  // Phone output is not always UTF-8; such bytes are replaced rather than lose the line. Each
  // line is flushed, so a node killed mid-attempt leaves the journal up to its last command.
  journal_ << line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
  journal_.flush();
  return result;
}

}  // namespace vtq
