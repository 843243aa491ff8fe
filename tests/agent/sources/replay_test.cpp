// Replay of saved attempts: the attempt folders come from the flows themselves, run on the
// in-process phone, so a replay that drifts from what the flows extract shows up here.
#include "agent/sources/replay.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/dewu/dewu_waits.h"
#include "agent/sources/default_sources.h"
#include "in_process_adb.h"
#include "scenario.h"
#include "support/fake_clock.h"
#include "support/stdout_to_file.h"
#include "support/temp_dir.h"

namespace vtq {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path SCREENS = fs::path(VTQ_TEST_DATA_DIR) / "dewu";

// Puts the data directory in front of each file name, so the scenario can be changed and saved in
// a temporary folder and still point at the stored dumps and screenshots.
json demo_scenario() {
  std::ifstream in(SCREENS / "scenario.json");
  json scenario = json::parse(in);
  for (auto& [name, screen] : scenario["screens"].items()) {
    screen["dump"] = (SCREENS / screen["dump"].get<std::string>()).string();
    if (screen.contains("screenshot"))
      screen["screenshot"] = (SCREENS / screen["screenshot"].get<std::string>()).string();
  }
  return scenario;
}

std::string posted_demo_snapshot() {
  std::ifstream in(fs::path(VTQ_TEST_DATA_DIR) / "e2e" / "snapshot.json");
  // ordered_json keeps the keys in the order of the file, where plain json would sort them. With
  // the indent of 2 and the final newline this is the text replay prints, so the two can be
  // compared byte for byte.
  return nlohmann::ordered_json::parse(in).dump(2) + "\n";
}

struct FlowCase {
  std::string name;
  std::string entry_type;
  std::string entry_value;
  std::function<void(json&)> change;  // of the demo scenario
  bool retried;                       // the snapshot came from a later attempt than the first
};

// The run's last attempt folder: the one whose snapshot the scrape answered.
fs::path last_attempt(const fs::path& run) {
  // A directory is listed in no particular order, so the greatest path is kept. The numbers are
  // zero-padded, so attempt_02 sorts after attempt_01. Without any attempt folder the result is an
  // empty path.
  fs::path last;
  for (const auto& entry : fs::directory_iterator(run))
    if (entry.path().filename().string().starts_with("attempt_") && entry.path() > last)
      last = entry.path();
  return last;
}

// Each task runs through the flows on the in-process phone; the replay of the attempt that gave
// the snapshot prints exactly the snapshot the cloud was sent.
TEST(Replay, AttemptFoldersGiveTheSnapshotsTheFlowsPosted) {
  // Builds an edit that removes each transition leading to the given screen, so that no step in
  // the scenario opens it. The name is captured by copy because the edit runs after drop_to has
  // returned.
  const auto drop_to = [](const std::string& screen) {
    return [screen](json& scenario) {
      auto& list = scenario["transitions"];
      // erase returns the element after the removed one, so the loop moves on by itself only when
      // it keeps an entry; an extra step would skip one.
      for (auto it = list.begin(); it != list.end();)
        it = (*it)["to"] == screen ? list.erase(it) : it + 1;
    };
  };
  const std::vector<FlowCase> cases = {
      {"deeplink", "deeplink", "1009523", [](json&) {}, false},
      {"search", "keyword", "晨雾淡香水", [](json&) {}, false},
      {"panel never opens", "deeplink", "1009523", drop_to("panel"), false},
      {"panel without capacity", "deeplink", "1009523",
       [](json& s) {
         s["screens"]["panel"]["dump"] = (SCREENS / "panel_no_capacity.xml").string();
       },
       false},
      {"second tile never dumped", "deeplink", "1009523",
       [](json& s) {
         // Dumping fails only on panel_2. The run still has to give its snapshot in the first
         // attempt, and replay must agree on what that attempt yields without the second tile.
         s["faults"] = json::array(
             {{{"match", "uiautomator dump"}, {"effect", "idle_state"}, {"screen", "panel_2"}}});
       },
       false},
      {"first attempt failed", "deeplink", "1009523",
       [](json& s) {
         // With times set to 1 the pull fails once, so the first attempt is lost and a later one
         // gives the snapshot. This is the one case with retried set.
         s["faults"] = json::array(
             {{{"match", "pull"}, {"effect", "fail"}, {"screen", "detail"}, {"times", 1}}});
       },
       true},
  };
  for (const FlowCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    json scenario = demo_scenario();
    c.change(scenario);
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // load_scenario reads it.
    std::ofstream(tmp.path() / "scenario.json") << scenario.dump();
    sim::InProcessAdb phone(sim::load_scenario(tmp.path() / "scenario.json"));
    testing::FakeClock clock{false};
    ProductSnapshot posted;
    {
      // The block ends this object before the checks run; posted is declared outside because it is
      // needed after it.
      testing::StdoutToFile progress(tmp.path() / "progress.log");
      posted = run_scrape({.entry_type = c.entry_type,
                           .entry_value = c.entry_value,
                           .output_dir = tmp.path() / "run",
                           .device_id = std::string("SIM001"),
                           .processes = &phone},
                          clock);
    }
    const std::string expected = snapshot_to_dict(posted).dump(2) + "\n";
    const fs::path attempt = last_attempt(tmp.path() / "run");
    // Holds in both directions: a case that should succeed at once must end in attempt_01, and the
    // retried case must not, which also proves that its fault took effect.
    EXPECT_EQ(attempt.filename() != "attempt_01", c.retried) << attempt;
    const ReplayOutcome replay = replay_command({attempt.string()});
    EXPECT_EQ(replay.exit_status, REPLAY_EXIT_SNAPSHOT) << replay.err;
    EXPECT_EQ(replay.out, expected);
    // An attempt folder prints no page kind; that line belongs to the replay of a single dump.
    EXPECT_EQ(replay.err, "");
    // These two run the demo scenario unchanged, so besides agreeing with the flow they must match
    // the stored snapshot.
    if (c.name == "deeplink" || c.name == "search") {
      EXPECT_EQ(replay.out, posted_demo_snapshot());
    }
  }
}

// An attempt kept in the repository gives the snapshot the demo posts.
TEST(Replay, KeptAttemptGivesTheDemoSnapshot) {
  // The test above compares flows and replay of the same build, so a change that shifts both alike
  // would pass it. This folder is fixed on disk and shows such a change.
  const fs::path attempt = fs::path(VTQ_TEST_DATA_DIR) / "recorded" / "demo-deeplink" / "attempt";
  const ReplayOutcome replay = replay_command({attempt.string()});
  EXPECT_EQ(replay.exit_status, REPLAY_EXIT_SNAPSHOT) << replay.err;
  EXPECT_EQ(replay.out, posted_demo_snapshot());
}

// One dump: the page kind on stderr, and what the flows extract from such a page.
TEST(Replay, OneDumpShowsItsPageKindAndWhatItGives) {
  struct Case {
    std::string dump;
    std::string kind;
    // -1 leaves the outcome of that page unchecked.
    int status;
    std::string reason;  // after the kind line, when nothing was extracted
  };
  const std::vector<Case> cases = {
      {"detail.xml", "detail", REPLAY_EXIT_SNAPSHOT, ""},
      {"panel.xml", "sku_panel", REPLAY_EXIT_SNAPSHOT, ""},
      {"login_wall.xml", "login_wall", REPLAY_EXIT_NOTHING, std::string(LOGIN_REQUIRED_MESSAGE)},
      {"risk_control.xml", "risk_control", REPLAY_EXIT_NOTHING, std::string(RISK_CONTROL_MESSAGE)},
      {"search_results.xml", "search_results", -1, ""},
      {"search_page.xml", "search_page", REPLAY_EXIT_NOTHING, "未解析到任何价格"},
      {"home.xml", "home", -1, ""},
      {"launcher.xml", "other", REPLAY_EXIT_NOTHING, "未解析到任何价格"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dump);
    const ReplayOutcome replay = replay_command({(SCREENS / c.dump).string()});
    const std::string kind_line = "页面类型：" + c.kind + "\n";
    // Only the start is compared, since an error line may follow the page kind. The kind is
    // printed in both outcomes, on err, so that out holds nothing but the snapshot.
    EXPECT_TRUE(replay.err.starts_with(kind_line)) << replay.err;
    if (c.status == -1) continue;  // only the kind matters on these pages
    EXPECT_EQ(replay.exit_status, c.status) << replay.err;
    if (c.status == REPLAY_EXIT_NOTHING) {
      EXPECT_EQ(replay.out, "");
      EXPECT_EQ(replay.err, kind_line + "未能提取快照：" + c.reason + "\n");
    } else {
      const auto snapshot = nlohmann::ordered_json::parse(replay.out);
      // Replay succeeds on a lone dump only with a price, and the price is a JSON integer, not a
      // fraction or a string.
      EXPECT_TRUE(snapshot["price"].is_number_integer()) << replay.out;
    }
  }
  // A panel's quotes come from its tiles alone: every capacity of the demo product.
  const auto panel =
      nlohmann::ordered_json::parse(replay_command({(SCREENS / "panel.xml").string()}).out);
  EXPECT_EQ(panel["skus"].size(), 3u) << panel.dump(2);
}

// Folders that are not a usable attempt, and command lines that are not one.
TEST(Replay, NothingExtractedAndUsageErrors) {
  testing::TempDir tmp;
  // The three folders fail at different stages: this one has no dump at all, attempt_02 holds a
  // login wall under the name of the detail dump, and attempt_03 a page without a price.
  const fs::path empty = tmp.path() / "attempt_01";
  fs::create_directories(empty);
  const fs::path guarded = tmp.path() / "attempt_02";
  fs::create_directories(guarded);
  fs::copy_file(SCREENS / "login_wall.xml", guarded / "detail_snapshot.xml");
  const fs::path unpriced = tmp.path() / "attempt_03";
  fs::create_directories(unpriced);
  fs::copy_file(SCREENS / "search_page.xml", unpriced / "detail_snapshot.xml");
  const fs::path broken = tmp.path() / "broken.xml";
  // Cut off inside an attribute, so it is not well-formed XML. The case below fixes only the
  // prefix of the message and leaves the parser's own wording open.
  std::ofstream(broken) << "<hierarchy><node text=";

  struct Case {
    std::vector<std::string> args;
    int status;
    // Compared with the start of err only, as the text after it may vary.
    std::string err_start;
  };
  const std::vector<Case> cases = {
      {{empty.string()},
       REPLAY_EXIT_NOTHING,
       "未能提取快照：没有详情页 dump（detail_snapshot.xml）"},
      {{guarded.string()},
       REPLAY_EXIT_NOTHING,
       "未能提取快照：" + std::string(LOGIN_REQUIRED_MESSAGE) + "\n"},
      {{unpriced.string()}, REPLAY_EXIT_NOTHING, "未能提取快照：未解析到任何价格\n"},
      {{broken.string()}, REPLAY_EXIT_NOTHING, "未能提取快照："},
      {{}, REPLAY_EXIT_USAGE, "usage: vtq-agent replay PATH\n"},
      {{empty.string(), empty.string()}, REPLAY_EXIT_USAGE, "usage: vtq-agent replay PATH\n"},
      {{"--bogus"}, REPLAY_EXIT_USAGE, "usage: vtq-agent replay PATH\n"},
      {{(tmp.path() / "none").string()}, REPLAY_EXIT_USAGE, "usage: vtq-agent replay PATH\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.front());
    const ReplayOutcome replay = replay_command(c.args);
    EXPECT_EQ(replay.exit_status, c.status);
    EXPECT_EQ(replay.out, "");
    EXPECT_TRUE(replay.err.starts_with(c.err_start)) << replay.err;
    if (c.status == REPLAY_EXIT_USAGE) {
      // A usage error adds a line with the reason after the usage text. A path that does not exist
      // counts as one, whereas an existing folder without a dump is a failed extraction with its
      // own status.
      EXPECT_NE(replay.err.find("vtq-agent replay: error: "), std::string::npos) << replay.err;
    }
  }
  // Asking for help is no error: the same usage line goes to out, with status 0.
  const ReplayOutcome help = replay_command({"--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_TRUE(help.out.starts_with("usage: vtq-agent replay PATH\n")) << help.out;
}

}  // namespace
}  // namespace vtq
