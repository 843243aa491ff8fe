#include "agent/runner/run_index.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/runner/outcome_store.h"
#include "support/temp_dir.h"

namespace vtq {
namespace {

namespace fs = std::filesystem;
using Wall = std::chrono::system_clock::time_point;
using namespace std::chrono_literals;

const Wall T0 = Wall(std::chrono::milliseconds(1797382000000));

std::int64_t ms(Wall at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// An outcome record as the store writes it, stored at `at`.
std::string record_name(Wall at, const std::string& suffix, int seq = 0) {
  char name[96];
  std::snprintf(name, sizeof name, "outcome-%020lld-%06d-%032d%s",
                static_cast<long long>(ms(at)) * 1000000, seq, seq, suffix.c_str());
  return name;
}

Json result_record(const std::string& run_id, const std::string& serial, long long price,
                   int seconds) {
  return {{"id", "x"},
          {"run_id", run_id},
          {"kind", "result"},
          {"payload",
           {{"snapshot", {{"title", "晨雾"}, {"lowest_price", price}}},
            {"device_serial", serial},
            {"duration_seconds", seconds}}},
          {"message", ""}};
}

Json failure_record(const std::string& run_id, const std::string& serial, const std::string& error,
                    int seconds) {
  return {{"id", "x"},
          {"run_id", run_id},
          {"kind", "failure"},
          {"payload", {{"error", error}, {"device_serial", serial}, {"duration_seconds", seconds}}},
          {"message", ""}};
}

std::vector<std::string> ids(const RunPage& page) {
  std::vector<std::string> out;
  for (const auto& run : page.runs) out.push_back(run.run_id);
  return out;
}

class RunIndexTest : public ::testing::Test {
 protected:
  fs::path run_dir(const std::string& run_id) const { return data.path() / "runs" / run_id; }
  // A finished attempt folder: a dump, optionally a screenshot, and a journal with one pull.
  void attempt(const std::string& run_id, const std::string& name, bool screenshot) {
    const fs::path dir = run_dir(run_id) / name;
    write(dir / "detail_snapshot.xml", "<hierarchy/>");
    write(dir / "journal.jsonl", R"({"t":0,"args":["pull"],"exit":0})"
                                 "\n");
    write(dir / "journal" / "0001_detail_snapshot.xml", "<hierarchy/>");
    if (screenshot) write(dir / "detail_snapshot.png", "\x89PNG\r\n\x1a\n");
  }

  testing::TempDir data;
};

// A data directory of every kind of run, as a start finds it: runs with and without a summary
// (an earlier version wrote none), each state of delivery, a run killed mid-task, a run_id that
// names no folder, and things that are not runs at all.
TEST_F(RunIndexTest, RebuildFindsEveryRunTheDataDirectoryKeeps) {
  // Delivered, with its summary: its own times and serial.
  attempt("delivered", "attempt_01", true);
  write(run_dir("delivered") / record_name(T0 + 60s, ".posted.json"),
        result_record("delivered", "PH1", 30900, 55).dump());
  write(run_dir("delivered") / RUN_SUMMARY_FILE,
        Json{{"run_id", "delivered"},
             {"serial", "PH1"},
             {"title", "晨雾"},
             {"started_at_ms", ms(T0)},
             {"ended_at_ms", ms(T0 + 58s)},
             {"attempts", 1},
             {"screenshot", "attempt_01/detail_snapshot.png"},
             {"screenshot_at_ms", ms(T0 + 40s)}}
            .dump());
  // Waiting, without a summary: times from its record, the screenshot of its first attempt.
  attempt("waiting", "attempt_01", true);
  attempt("waiting", "attempt_02", false);
  write(run_dir("waiting") / record_name(T0 + 200s, ".pending.json"),
        failure_record("waiting", "PH2", "采集失败（重试 2 次）：未解析到任何价格", 75).dump());
  // Refused.
  attempt("refused", "attempt_01", false);
  write(run_dir("refused") / record_name(T0 + 300s, ".refused.json"),
        result_record("refused", "PH1", 100, 10).dump());
  // Killed mid-task: no record, its start is its folder's time.
  attempt("orphan", "attempt_01", false);
  fs::last_write_time(run_dir("orphan"), fs::file_time_type::clock::from_sys(T0 - 1h));
  // A run_id that cannot be a folder: its record alone, in outcomes/.
  write(data.path() / OUTCOME_SPARE_DIR / record_name(T0 + 400s, ".posted.json", 3),
        failure_record("a/b", "PH2", "任务的 run_id 不能用作目录名，未执行", 0).dump());
  // Not runs: a file, a link to a folder elsewhere, a name the node never writes.
  write(data.path() / "runs" / "stray-file", "x");
  fs::create_directories(data.path() / "elsewhere" / "attempt_01");
  fs::create_directory_symlink(data.path() / "elsewhere", data.path() / "runs" / "linked");

  RunIndex index(data.path());
  EXPECT_FALSE(index.complete());
  index.rebuild();
  ASSERT_TRUE(index.complete());
  const RunPage page = index.page(std::nullopt, 50);
  EXPECT_EQ(page.total, 5u);
  // Newest first: the spare run, refused, waiting, delivered; the orphan's folder is older.
  EXPECT_EQ(ids(page),
            (std::vector<std::string>{"a/b", "refused", "waiting", "delivered", "orphan"}));

  const auto delivered = *index.find("delivered");
  EXPECT_EQ(delivered.serial, "PH1");
  EXPECT_EQ(delivered.title, "晨雾");
  EXPECT_EQ(delivered.started_ms, ms(T0));
  EXPECT_EQ(delivered.ended_ms, ms(T0 + 58s));
  EXPECT_EQ(delivered.result, true);
  EXPECT_EQ(delivered.price, 30900);
  EXPECT_EQ(delivered.attempts, 1);
  EXPECT_EQ(delivered.delivery, RunDelivery::kDelivered);
  EXPECT_EQ(delivered.screenshot, "attempt_01/detail_snapshot.png");

  const auto waiting = *index.find("waiting");
  EXPECT_EQ(waiting.serial, "PH2");
  EXPECT_EQ(waiting.started_ms, ms(T0 + 200s - 75s));
  EXPECT_EQ(waiting.ended_ms, ms(T0 + 200s));
  EXPECT_EQ(waiting.result, false);
  EXPECT_EQ(waiting.error, "采集失败（重试 2 次）：未解析到任何价格");
  EXPECT_EQ(waiting.attempts, 2);
  EXPECT_EQ(waiting.delivery, RunDelivery::kWaiting);
  EXPECT_EQ(waiting.screenshot, "attempt_01/detail_snapshot.png");

  EXPECT_EQ(index.find("refused")->delivery, RunDelivery::kRefused);
  const auto orphan = *index.find("orphan");
  EXPECT_FALSE(orphan.result.has_value());
  EXPECT_EQ(orphan.delivery, RunDelivery::kNone);
  EXPECT_TRUE(orphan.serial.empty());
  const auto spare = *index.find("a/b");
  EXPECT_FALSE(spare.has_folder);
  EXPECT_EQ(spare.delivery, RunDelivery::kDelivered);
  EXPECT_TRUE(index.attempts("a/b").empty());
  for (const char* not_a_run : {"stray-file", "linked", "elsewhere"})
    EXPECT_FALSE(index.find(not_a_run)) << not_a_run;

  // Each phone's latest screenshot: PH2's newer run has one in its first attempt.
  const auto screens = index.last_screens();
  ASSERT_EQ(screens.size(), 2u);
  EXPECT_EQ(screens.at("PH1").run_id, "delivered");
  EXPECT_EQ(screens.at("PH2").run_id, "waiting");
  EXPECT_EQ(screens.at("PH2").file, "attempt_01/detail_snapshot.png");
}

// Runs followed from their start to their pruning; a second index built from the disk then
// holds what the first one ended with.
TEST_F(RunIndexTest, FollowsRunsFromStartToPruningAndARestartFindsThemAgain) {
  RunIndex index(data.path());
  index.run_started("r1", "PH1", "晨雾", T0);
  EXPECT_TRUE(index.find("r1")->running);
  attempt("r1", "attempt_01", false);
  attempt("r1", "attempt_02", true);
  index.run_ended("r1", Json{{"lowest_price", 64900}}, "", T0 + 30s);
  index.outcome_stored("r1", run_dir("r1") / record_name(T0 + 30s, ".pending.json"));
  write(run_dir("r1") / record_name(T0 + 30s, ".pending.json"),
        result_record("r1", "PH1", 64900, 30).dump());
  auto r1 = *index.find("r1");
  EXPECT_FALSE(r1.running);
  EXPECT_EQ(r1.attempts, 2);
  EXPECT_EQ(r1.price, 64900);
  EXPECT_EQ(r1.delivery, RunDelivery::kWaiting);
  EXPECT_EQ(r1.screenshot, "attempt_02/detail_snapshot.png");
  EXPECT_EQ(index.last_screens().at("PH1").run_id, "r1");
  // The record is found in whichever state its delivery has reached.
  fs::rename(run_dir("r1") / record_name(T0 + 30s, ".pending.json"),
             run_dir("r1") / record_name(T0 + 30s, ".posted.json"));
  index.delivery_settled("r1", RunDelivery::kDelivered);
  EXPECT_EQ(index.record("r1"), run_dir("r1") / record_name(T0 + 30s, ".posted.json"));
  EXPECT_EQ(index.find("r1")->delivery, RunDelivery::kDelivered);

  // A later run on the same phone fails without any screenshot: the phone still shows r1's.
  index.run_started("r2", "PH1", "", T0 + 60s);
  attempt("r2", "attempt_01", false);
  index.run_ended("r2", std::nullopt, "未能打开商品详情页", T0 + 90s);
  EXPECT_EQ(index.find("r2")->error, "未能打开商品详情页");
  EXPECT_EQ(index.last_screens().at("PH1").run_id, "r1");
  EXPECT_EQ(ids(index.page(std::nullopt, 10)), (std::vector<std::string>{"r2", "r1"}));

  // A restart finds both again as they were.
  {
    RunIndex again(data.path());
    again.rebuild();
    for (const char* run_id : {"r1", "r2"}) {
      SCOPED_TRACE(run_id);
      const auto before = *index.find(run_id);
      const auto after = *again.find(run_id);
      EXPECT_EQ(after.serial, before.serial);
      EXPECT_EQ(after.title, before.title);
      EXPECT_EQ(after.started_ms, before.started_ms);
      EXPECT_EQ(after.ended_ms, before.ended_ms);
      EXPECT_EQ(after.attempts, before.attempts);
      EXPECT_EQ(after.screenshot, before.screenshot);
    }
    EXPECT_EQ(again.find("r1")->delivery, RunDelivery::kDelivered);
    EXPECT_EQ(again.find("r1")->price, 64900);
  }

  // Pruning: stripping r1 takes its screenshot off the phone's row; removing it drops the run.
  index.pruned("r1", /*whole=*/false);
  EXPECT_TRUE(index.find("r1")->stripped);
  EXPECT_EQ(index.last_screens().count("PH1"), 0u);
  index.pruned("r1", /*whole=*/true);
  EXPECT_FALSE(index.find("r1"));
  EXPECT_EQ(index.page(std::nullopt, 10).total, 1u);
}

// A run_id the cloud handed out again keeps each run's attempts in a folder of its own; the
// index shows the latest run, during the node's life and after a restart.
TEST_F(RunIndexTest, ARunIdHandedOutAgainShowsItsLatestRun) {
  RunIndex index(data.path());
  index.run_started("r1", "PH1", "晨雾", T0);
  attempt("r1", "attempt_01", true);
  index.run_ended("r1", Json{{"lowest_price", 64900}}, "", T0 + 30s);
  write(run_dir("r1") / record_name(T0 + 30s, ".posted.json"),
        result_record("r1", "PH1", 64900, 30).dump());
  index.outcome_stored("r1", run_dir("r1") / record_name(T0 + 30s, ".pending.json"));
  index.delivery_settled("r1", RunDelivery::kDelivered);

  index.run_started("r1", "PH2", "晨雾", T0 + 60s);
  attempt("r1/again-2", "attempt_01", false);
  attempt("r1/again-2", "attempt_02", false);
  index.run_ended("r1", std::nullopt, "未能打开商品详情页", T0 + 90s);
  write(run_dir("r1") / record_name(T0 + 90s, ".pending.json"),
        failure_record("r1", "PH2", "未能打开商品详情页", 30).dump());
  index.outcome_stored("r1", run_dir("r1") / record_name(T0 + 90s, ".pending.json"));
  // A folder that only looks like a later run is not one.
  fs::create_directories(run_dir("r1") / "again-x");

  const auto check = [&](const RunIndex& seen) {
    const auto run = *seen.find("r1");
    EXPECT_EQ(run.serial, "PH2");
    EXPECT_EQ(run.attempts, 2);
    EXPECT_EQ(run.error, "未能打开商品详情页");
    EXPECT_TRUE(run.screenshot.empty()) << "the first run's screenshot is not the latest run's";
    ASSERT_EQ(seen.attempts("r1").size(), 2u);
    EXPECT_EQ(seen.file("r1", "attempt_02", "detail_snapshot.xml"),
              run_dir("r1") / "again-2" / "attempt_02" / "detail_snapshot.xml");
    EXPECT_EQ(seen.record("r1"), run_dir("r1") / record_name(T0 + 90s, ".pending.json"));
  };
  {
    SCOPED_TRACE("while the node runs");
    check(index);
  }
  RunIndex again(data.path());
  again.rebuild();
  SCOPED_TRACE("after a restart");
  check(again);
  EXPECT_EQ(again.find("r1")->delivery, RunDelivery::kWaiting);
}

// What happens before a rebuild has read the disk is newer than what it reads: a delivery, a
// pruning and a run started again under an old run_id all win.
TEST_F(RunIndexTest, WhatHappensDuringARebuildWinsOverTheDisk) {
  for (const char* run_id : {"settled", "pruned", "again", "early"}) {
    attempt(run_id, "attempt_01", true);
    write(run_dir(run_id) / record_name(T0, ".pending.json"),
          result_record(run_id, "PH1", 1, 5).dump());
  }
  RunIndex index(data.path());
  // Posted before the rebuild began, while its record was still to be renamed.
  index.delivery_settled("early", RunDelivery::kDelivered);
  bool first = true;
  index.rebuild([&] {
    if (first) {
      // Before the rebuild has listed a single run.
      first = false;
      index.delivery_settled("settled", RunDelivery::kDelivered);
      index.pruned("pruned", /*whole=*/true);
      index.run_started("again", "PH9", "", T0 + 1h);
    }
    return false;
  });
  EXPECT_EQ(index.find("settled")->delivery, RunDelivery::kDelivered);
  EXPECT_EQ(index.find("early")->delivery, RunDelivery::kDelivered);
  EXPECT_FALSE(index.find("pruned"));
  EXPECT_TRUE(index.find("again")->running);
  EXPECT_EQ(index.find("again")->serial, "PH9");

  // A rebuild given up at a stop leaves the index incomplete; it keeps what it learnt meanwhile.
  RunIndex stopped(data.path());
  stopped.run_started("live", "PH1", "", T0);
  stopped.rebuild([] { return true; });
  EXPECT_FALSE(stopped.complete());
  EXPECT_EQ(ids(stopped.page(std::nullopt, 10)), std::vector<std::string>{"live"});
}

// Pages are cut by a cursor, not an offset: runs that start meanwhile never shift an older page,
// and every run is listed once.
TEST_F(RunIndexTest, PagesFollowTheirCursorWhateverStartsMeanwhile) {
  RunIndex index(data.path());
  // Two runs per second, so that ties of the start are ordered by run_id.
  for (int k = 0; k < 450; ++k) {
    char run_id[16];
    std::snprintf(run_id, sizeof run_id, "r%03d", k);
    index.run_started(run_id, "PH1", "", T0 + std::chrono::milliseconds(k / 2 * 1000));
  }
  std::vector<std::string> seen;
  std::optional<std::string> cursor;
  int pages = 0;
  do {
    const RunPage page = index.page(cursor, 1000);  // more than a page may hold
    EXPECT_LE(page.runs.size(), RUN_PAGE_MAX);
    for (const auto& run : page.runs) seen.push_back(run.run_id);
    cursor = page.next;
    if (++pages == 1) index.run_started("newer", "PH1", "", T0 + 1h);
  } while (cursor && pages < 10);
  EXPECT_EQ(pages, 3);
  ASSERT_EQ(seen.size(), 450u);
  EXPECT_EQ(seen.front(), "r449");
  EXPECT_EQ(seen[1], "r448");
  EXPECT_EQ(seen.back(), "r000");
  EXPECT_TRUE(index.page(std::string("not a cursor"), 10).runs.empty());
  EXPECT_TRUE(index.page(std::string("12.zz"), 10).runs.empty());
  EXPECT_EQ(index.page(std::nullopt, 10).runs.front().run_id, "newer");
}

// Files are found only in the attempt folders of a run the index holds, by the names those
// folders list now: no step outside, no link, nothing a name smuggles in.
TEST_F(RunIndexTest, FilesComeOnlyFromTheListedAttemptFoldersOfAnIndexedRun) {
  attempt("r1", "attempt_01", true);
  write(run_dir("r1") / "attempt_01" / "main_price.json", R"({"bounds":[1,2,3,4]})");
  write(run_dir("r1") / RUN_SUMMARY_FILE, "{}");
  write(data.path() / "secret.txt", "not for the page");
  fs::create_symlink(data.path() / "secret.txt", run_dir("r1") / "attempt_01" / "linked.xml");
  fs::create_directory_symlink(run_dir("r1") / "attempt_01", run_dir("r1") / "attempt_09");
  attempt("unindexed", "attempt_01", false);
  RunIndex index(data.path());
  index.run_started("r1", "PH1", "", T0);
  index.run_ended("r1", std::nullopt, "x", T0 + 1s);

  const struct {
    std::string run_id, attempt, name;
    bool found;
  } rows[] = {
      {"r1", "attempt_01", "detail_snapshot.xml", true},
      {"r1", "attempt_01", "detail_snapshot.png", true},
      {"r1", "attempt_01", "journal/0001_detail_snapshot.xml", true},
      {"r1", "attempt_01", "missing.xml", false},
      {"r1", "attempt_01", "linked.xml", false},
      {"r1", "attempt_09", "detail_snapshot.xml", false},
      {"r1", "attempt_01", "../run.json", false},
      {"r1", "attempt_01", "journal/../journal.jsonl", false},
      {"r1", "attempt_01", "..", false},
      {"r1", "attempt_01", "", false},
      {"r1", "..", "secret.txt", false},
      {"r1", "attempt_1", "detail_snapshot.xml", false},
      {"r1", "journal", "0001_detail_snapshot.xml", false},
      {"..", "attempt_01", "secret.txt", false},
      {"r1/../unindexed", "attempt_01", "detail_snapshot.xml", false},
      {"unindexed", "attempt_01", "detail_snapshot.xml", false},
      {std::string("r1\0", 3), "attempt_01", "detail_snapshot.xml", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.run_id + " | " + row.attempt + " | " + row.name);
    const auto path = index.file(row.run_id, row.attempt, row.name);
    EXPECT_EQ(path.has_value(), row.found);
    if (path) {
      EXPECT_TRUE(path->string().starts_with((run_dir("r1") / "attempt_01/").string()));
    }
  }

  // The listing shows the same: regular files of real attempt folders, with the main price read.
  const auto attempts = index.attempts("r1");
  ASSERT_EQ(attempts.size(), 1u);
  std::vector<std::string> names;
  for (const auto& f : attempts[0].files) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"detail_snapshot.png", "detail_snapshot.xml",
                                             "journal.jsonl", "main_price.json"}));
  ASSERT_EQ(attempts[0].journal_files.size(), 1u);
  ASSERT_TRUE(attempts[0].main_price);
  EXPECT_EQ((*attempts[0].main_price)["bounds"], Json::parse("[1,2,3,4]"));
  EXPECT_TRUE(index.attempts("unindexed").empty());
}

}  // namespace
}  // namespace vtq
