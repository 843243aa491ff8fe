// A task's attempt journaled on the in-process phone, then played back as a phone: the journal
// holds every command with the content of each dump, and the playback gives the same snapshot.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/adb/command_journal.h"
#include "agent/sources/default_sources.h"
#include "in_process_adb.h"
#include "playback.h"
#include "scenario.h"
#include "support/fake_clock.h"
#include "support/stdout_to_file.h"
#include "support/temp_dir.h"

namespace vtq {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path SCREENS = fs::path(VTQ_TEST_DATA_DIR) / "dewu";

// One search task (the longest route: popups, typing, results) through `phone` into `run`.
ProductSnapshot collect(ProcessRunner& phone, const fs::path& run) {
  testing::FakeClock clock{false};
  testing::StdoutToFile progress(run.string() + ".log");
  return run_scrape({.entry_type = "keyword",
                     .entry_value = "晨雾淡香水",
                     .output_dir = run,
                     .device_id = std::string("SIM001"),
                     .processes = &phone},
                    clock);
}

std::vector<json> journal(const fs::path& attempt) {
  std::vector<json> lines;
  std::ifstream in(attempt / JOURNAL_FILE_NAME);
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  return lines;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Playback, AJournaledAttemptPlaysBackToTheSameSnapshot) {
  testing::TempDir tmp;
  sim::InProcessAdb phone(sim::load_scenario(SCREENS));
  const ProductSnapshot recorded = collect(phone, tmp.path() / "recorded");
  const fs::path attempt = tmp.path() / "recorded" / "attempt_01";

  // Every command is in the journal, in order, and a reused dump name keeps each content.
  const std::vector<json> lines = journal(attempt);
  const std::vector<std::string> sent = phone.commands();
  ASSERT_EQ(lines.size(), sent.size());
  std::map<std::string, std::vector<std::string>> contents;  // dump name -> saved contents
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string args;
    for (const auto& word : lines[i]["args"])
      args += (args.empty() ? "" : " ") + word.get<std::string>();
    EXPECT_EQ(args, sent[i]);
    if (!lines[i].contains("file")) continue;
    const std::string name = fs::path(lines[i]["args"].back().get<std::string>()).filename();
    contents[name].push_back(read_file(attempt / lines[i]["file"].get<std::string>()));
  }
  ASSERT_GE(contents["popup_check_01.xml"].size(), 2u);
  EXPECT_NE(contents["popup_check_01.xml"].front(), contents["popup_check_01.xml"].back());
  EXPECT_EQ(contents["popup_check_01.xml"].back(), read_file(attempt / "popup_check_01.xml"));

  // Played back, the node sends the same commands and collects the same snapshot.
  sim::InProcessPlayback playback(sim::load_recording(attempt));
  const ProductSnapshot played = collect(playback, tmp.path() / "played");
  EXPECT_EQ(snapshot_to_dict(played), snapshot_to_dict(recorded));
  EXPECT_EQ(playback.remaining(), 0u);
  const std::vector<std::string> notes = playback.notes();
  ASSERT_FALSE(notes.empty());
  for (const auto& note : notes) EXPECT_TRUE(note.starts_with("tap ")) << note;
  for (const auto& note : notes) EXPECT_EQ(note.find("≠"), std::string::npos) << note;
}

// Attempts kept as tests (tests/data/recorded/<name>: the attempt folder as the node left it, its
// task.json and the snapshot.json the cloud received), each played back end to end.
class RecordedAttempt : public ::testing::TestWithParam<std::string> {};

TEST_P(RecordedAttempt, PlaysBackToTheSnapshotTheCloudReceived) {
  const fs::path dir = fs::path(VTQ_TEST_DATA_DIR) / "recorded" / GetParam();
  const json task = json::parse(read_file(dir / "task.json"));
  const nlohmann::ordered_json expected =
      nlohmann::ordered_json::parse(read_file(dir / "snapshot.json"));
  sim::InProcessPlayback playback(sim::load_recording(dir / "attempt"));
  testing::TempDir tmp;
  testing::FakeClock clock{false};
  ProductSnapshot played;
  {
    testing::StdoutToFile progress(tmp.path() / "progress.log");
    played = run_scrape({.entry_type = task.at("entry_type").get<std::string>(),
                         .entry_value = task.at("entry_value").get<std::string>(),
                         .output_dir = tmp.path() / "run",
                         .device_id = std::string("SIM001"),
                         .processes = &playback,
                         .attempts = 1},
                        clock);
  }
  EXPECT_EQ(snapshot_to_dict(played).dump(2), expected.dump(2));
  EXPECT_EQ(playback.remaining(), 0u);
  for (const auto& note : playback.notes()) EXPECT_EQ(note.find("≠"), std::string::npos) << note;
  for (const auto& note : playback.notes()) EXPECT_TRUE(note.starts_with("tap ")) << note;
}

// The same through the command-line simulator as the node's adb, the attempt as its scenario.
TEST_P(RecordedAttempt, PlaysBackThroughTheCommandLineSimulator) {
  const fs::path dir = fs::path(VTQ_TEST_DATA_DIR) / "recorded" / GetParam();
  const json task = json::parse(read_file(dir / "task.json"));
  testing::TempDir tmp;
  ::setenv("VTQ_SIM_SCENARIO", (dir / "attempt").c_str(), 1);
  ::setenv("VTQ_SIM_STATE", (tmp.path() / "state").c_str(), 1);
  testing::FakeClock clock{false};
  ProductSnapshot played;
  {
    testing::StdoutToFile progress(tmp.path() / "progress.log");
    played = run_scrape({.entry_type = task.at("entry_type").get<std::string>(),
                         .entry_value = task.at("entry_value").get<std::string>(),
                         .output_dir = tmp.path() / "run",
                         .device_id = std::string("SIM001"),
                         .adb_program = (fs::path(VTQ_BINARY_DIR) / "vtq-phone-sim").string(),
                         .attempts = 1},
                        clock);
  }
  EXPECT_EQ(snapshot_to_dict(played).dump(2),
            nlohmann::ordered_json::parse(read_file(dir / "snapshot.json")).dump(2));
  std::ifstream log(tmp.path() / "state" / "playback.log");
  int taps = 0;
  for (std::string note; std::getline(log, note); ++taps)
    EXPECT_TRUE(note.starts_with("tap ") && note.find("≠") == std::string::npos) << note;
  EXPECT_GT(taps, 0);
}

INSTANTIATE_TEST_SUITE_P(Recorded, RecordedAttempt, ::testing::Values("demo-deeplink"));

// A node that taps elsewhere, or sends what the phone never saw, is answered from the recording
// as far as it goes, and the log says where it left it.
TEST(Playback, WhereTheNodeLeavesTheRecordingIsLogged) {
  sim::Recording recording;
  recording.serial = "SIM001";
  recording.commands = {
      {{"shell", "input", "tap", "10", "20"}, 0, false, "", "", {}},
      {{"shell", "wm", "size"}, 0, false, "Physical size: 1080x2400\n", "", {}},
      {{"shell", "input", "keyevent", "BACK"}, 0, false, "", "", {}},
  };
  sim::PlaybackState state;
  EXPECT_EQ(
      sim::play(recording, state, {"-s", "SIM001", "shell", "input", "tap", "11", "20"}).exit_code,
      0);
  EXPECT_EQ(
      sim::play(recording, state, {"-s", "SIM001", "shell", "input", "keyevent", "BACK"}).exit_code,
      0);
  const sim::Reply missing = sim::play(recording, state, {"-s", "SIM001", "shell", "wm", "size"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(state.notes, (std::vector<std::string>{
                             "tap 11 20 ≠ recorded 10 20",
                             "skipped 1 recorded command(s) from: shell wm size",
                             "not in the recording: shell wm size",
                         }));
}

}  // namespace
}  // namespace vtq
