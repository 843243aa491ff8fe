#pragma once
// The journal of an attempt: every phone command as it was run, with what the phone answered and
// the file each pull produced, so that a saved attempt can be played back as a phone.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/platform/clock.h"
#include "agent/platform/process.h"

namespace vtq {

// The journal's file in an attempt folder, and the folder of the files its pulls produced.
inline constexpr std::string_view JOURNAL_FILE_NAME = "journal.jsonl";
inline constexpr std::string_view JOURNAL_FILES_DIR = "journal";

// A ProcessRunner that runs every command through another one and appends one JSON line per
// command to the journal of the current attempt folder: {"t": seconds since recording began
// there, "d": seconds the command took, "args": the words after the program, "exit": status (-1
// after a time-out), "timed_out", "out", "err", and for a pull that left a file, "file": that
// content's own name under "journal/"}. A dump name reused later in the attempt keeps its earlier
// content there (a hard link, a copy where links are not possible), so the journal says which
// content each pull had. Commands, their order and their answers are those of the inner runner,
// unchanged; a journal that cannot be written is given up quietly, never failing the command. Not
// thread-safe: one per controller.
class JournalingProcessRunner : public ProcessRunner {
 public:
  JournalingProcessRunner(ProcessRunner& inner, Clock& clock);

  // Commands from now on go to `attempt_dir`'s journal (started afresh); an empty path stops
  // recording.
  void record_into(const std::filesystem::path& attempt_dir);

  ProcessResult run(const std::vector<std::string>& argv,
                    std::optional<std::chrono::duration<double>> timeout) override;

 private:
  ProcessRunner& inner_;
  Clock& clock_;
  std::filesystem::path attempt_dir_;
  std::chrono::steady_clock::time_point started_{};
  int sequence_ = 0;
  // The local paths pulled into so far, each with its name under journal/.
  std::map<std::filesystem::path, std::string> kept_;
  std::ofstream journal_;  // the current attempt's journal.jsonl
};

}  // namespace vtq
