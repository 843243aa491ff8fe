#pragma once
// A recorded attempt as a phone: the journal an attempt folder holds (journal.jsonl, written by
// the node) answers the node's commands in the order they were recorded, with what the phone
// answered then and the dumps it gave. Part of the model: no host I/O beyond reading the
// recording; each front end keeps the playback state its own way.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "phone.h"

namespace vtq::sim {

// One command of the journal.
struct RecordedCommand {
  std::vector<std::string> words;  // after the program and its "-s SERIAL"
  int exit_code = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
  std::optional<std::string> file;  // what a pull left on the host
};

// An attempt's journal: the phone's serial and its commands in order.
struct Recording {
  std::string serial;
  std::vector<RecordedCommand> commands;
};

// True when `path` is a folder holding a journal.
bool is_recording(const std::filesystem::path& path);

// Reads the journal of an attempt folder with the files its pulls refer to. Throws ScenarioError
// when it is missing or malformed.
Recording load_recording(const std::filesystem::path& attempt_dir);

// How far playback went, and what it noticed: every tap of the node ("tap 540 162", with
// " ≠ recorded 538 160" when the recording tapped elsewhere) and every place where the node's
// commands left the recording.
struct PlaybackState {
  std::size_t next = 0;
  std::vector<std::string> notes;
};

// Answers one command line given without the program name ([-s SERIAL] WORD...): `devices`
// lists the recorded phone; any other command is matched with the next recorded one of the same
// shape (the same words, a tap or swipe whatever its coordinates, a pull whatever its local
// path), skipping recorded commands the node no longer sends, and answered as it was then. A
// command with no match left answers exit 1 with the reason on stderr.
Reply play(const Recording& recording, PlaybackState& state, const std::vector<std::string>& args);

}  // namespace vtq::sim
