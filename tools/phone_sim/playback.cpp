/*
 * Turns a journal of recorded adb commands into a phone that answers from it. load_recording
 * parses the whole journal, including the pulled files, into memory; play then answers one command
 * at a time from that Recording. The caller owns the PlaybackState and must pass the same one for
 * each command of a run, because its `next` index is the position in the recording. That index
 * just moves forward, so a recorded answer is given at most once.
 */
#include "playback.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include <nlohmann/json.hpp>

#include "scenario.h"

namespace vtq::sim {
namespace {

namespace fs = std::filesystem;

constexpr const char* JOURNAL = "journal.jsonl";

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A pulled file that is gone stops the load here, instead of playing back as an empty dump.
  if (!in) throw ScenarioError("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

// The words a command is matched by: coordinates and a pull's local path may differ.
std::vector<std::string> shape(const std::vector<std::string>& words) {
  // Both `shell input tap 540 162` and `shell input tap 538 160` become `shell input tap`. A pull
  // keeps its remote path, so pulls of different phone files do not match each other.
  if (words.size() >= 3 && words[0] == "shell" && words[1] == "input" &&
      (words[2] == "tap" || words[2] == "swipe"))
    return {words.begin(), words.begin() + 3};
  if (words.size() >= 2 && words[0] == "pull") return {words.begin(), words.begin() + 2};
  return words;
}

bool is_tap(const std::vector<std::string>& words) {
  return words.size() >= 3 && words[0] == "shell" && words[1] == "input" && words[2] == "tap";
}

}  // namespace

bool is_recording(const fs::path& path) {
  // With the error code, a path that cannot be examined gives false instead of an exception.
  std::error_code ec;
  return fs::is_regular_file(path / JOURNAL, ec);
}

Recording load_recording(const fs::path& attempt_dir) {
  std::ifstream in(attempt_dir / JOURNAL);
  if (!in) throw ScenarioError("no journal in " + attempt_dir.string());
  Recording recording;
  int number = 0;
  for (std::string text; std::getline(in, text);) {
    // Blank lines are counted before they are skipped, so the error below names the true line of
    // the journal.
    ++number;
    if (text.empty()) continue;
    try {
      const nlohmann::json line = nlohmann::json::parse(text);
      RecordedCommand command;
      std::vector<std::string> args = line.at("args").get<std::vector<std::string>>();
      if (args.size() >= 2 && args[0] == "-s") {
        // The first serial found names the recorded phone. The prefix is removed from every
        // command, as play does with its input, so the two sides compare equal.
        if (recording.serial.empty()) recording.serial = args[1];
        args.erase(args.begin(), args.begin() + 2);
      }
      command.words = std::move(args);
      // `args` and `exit` must be present, or the line is malformed; the fields below fall back to
      // defaults.
      command.exit_code = line.at("exit").get<int>();
      command.timed_out = line.value("timed_out", false);
      command.out = line.value("out", "");
      command.err = line.value("err", "");
      if (line.contains("file"))
        command.file = read_bytes(attempt_dir / line["file"].get<std::string>());
      recording.commands.push_back(std::move(command));
    } catch (const nlohmann::json::exception& e) {
      throw ScenarioError("journal line " + std::to_string(number) + ": " + e.what());
    }
  }
  // Gives `devices` a serial to list when no command named one.
  if (recording.serial.empty()) recording.serial = "PLAYBACK";
  return recording;
}

Reply play(const Recording& recording, PlaybackState& state, const std::vector<std::string>& args) {
  std::vector<std::string> words = args;
  if (words.size() >= 2 && words[0] == "-s") words.erase(words.begin(), words.begin() + 2);
  Reply reply;
  if (!words.empty() && words[0] == "devices") {
    reply.out = "List of devices attached\n" + recording.serial +
                "\tdevice product:playback model:PLAYBACK device:playback transport_id:1\n";
    return reply;
  }
  reply.serial = recording.serial;
  const auto wanted = shape(words);
  std::size_t found = state.next;
  // Looks forward from the current position and stops at the first command of the same shape.
  while (found < recording.commands.size() && shape(recording.commands[found].words) != wanted)
    ++found;
  // The position is left alone when nothing matches, so one unknown command does not use up the
  // rest of the recording.
  if (found == recording.commands.size()) {
    state.notes.push_back("not in the recording: " + joined(words));
    reply.exit_code = 1;
    reply.err =
        "vtq-phone-sim: playback: not in the recording from here on: " + joined(words) + "\n";
    return reply;
  }
  // With next at 4 and a match at 6, two commands are reported as skipped, naming the first, and
  // next becomes 7.
  if (found > state.next) {
    std::ostringstream skipped;
    skipped << "skipped " << found - state.next
            << " recorded command(s) from: " << joined(recording.commands[state.next].words);
    state.notes.push_back(skipped.str());
  }
  const RecordedCommand& recorded = recording.commands[found];
  state.next = found + 1;
  if (is_tap(words)) {
    // Skipping three words is within bounds for both sides: is_tap checked this command, and the
    // recorded one has the same shape.
    std::string note = "tap " + joined({words.begin() + 3, words.end()});
    if (words != recorded.words)
      note += " ≠ recorded " + joined({recorded.words.begin() + 3, recorded.words.end()});
    state.notes.push_back(std::move(note));
  }
  reply.exit_code = recorded.exit_code;
  reply.out = recorded.out;
  reply.err = recorded.err;
  // A command that timed out in the recording hangs again.
  reply.hang = recorded.timed_out;
  // The bytes come from the recording, but the local path is the one given now, which may differ
  // from the recorded one.
  if (recorded.file && words.size() >= 3)
    reply.pulled = PulledFile{words[1], words[2], *recorded.file};
  return reply;
}

}  // namespace vtq::sim
