#include "agent/runner/data_budget.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/runner/outcome_store.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace vtq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Wall = std::chrono::system_clock::time_point;

constexpr std::uint64_t MB = 1 << 20;
const Wall NOW = Wall(std::chrono::hours(24 * 20000));

RunFolder run(std::string name, RunRecord record, std::uint64_t mb, std::chrono::hours age,
              bool running = false) {
  RunFolder r;
  r.name = std::move(name);
  r.record = record;
  r.bytes = mb * MB;
  r.record_bytes = record == RunRecord::kNone ? 0 : 1000;
  r.changed = NOW - age;
  r.running = running;
  return r;
}

TEST(DataBudgetPlan, OldestSettledRunsGoFirstAndWaitingOnesLast) {
  // Listed out of age order on purpose: ages are 10 h (newest) to 90 h (oldest).
  const std::vector<RunFolder> runs = {
      run("delivered-30h", RunRecord::kDelivered, 3, 30h),
      run("refused-50h", RunRecord::kRefused, 2, 50h),
      run("waiting-90h", RunRecord::kWaiting, 4, 90h),
      run("running-80h", RunRecord::kDelivered, 5, 80h, /*running=*/true),
      run("orphan-40h", RunRecord::kNone, 1, 40h),
      run("fresh-no-record-10h", RunRecord::kNone, 6, 10h),
      run("delivered-70h", RunRecord::kDelivered, 2, 70h),
      run("waiting-20h", RunRecord::kWaiting, 3, 20h),
  };
  const std::uint64_t used = 26 * MB;
  const std::uint64_t roomy = 1000 * MB;
  const struct {
    const char* name;
    std::uint64_t budget;
    std::uint64_t available;
    std::uint64_t floor;
    std::vector<std::string> remove;
    std::vector<std::string> strip;
    std::uint64_t short_by;
  } cases[] = {
      {"within both limits", 26 * MB, roomy, 10 * MB, {}, {}, 0},
      {"no limits at all", 0, 0, 0, {}, {}, 0},
      {"one byte over the budget", 26 * MB - 1, roomy, 0, {"delivered-70h"}, {}, 0},
      {"over the budget by more than the oldest",
       22 * MB,
       roomy,
       0,
       {"delivered-70h", "refused-50h"},
       {},
       0},
      {"a floor to make up, no budget",
       0,
       3 * MB,
       9 * MB,
       {"delivered-70h", "refused-50h", "orphan-40h", "delivered-30h"},
       {},
       0},
      {"the larger of the two needs counts",
       25 * MB,
       roomy - 1,
       roomy + 4 * MB,
       {"delivered-70h", "refused-50h", "orphan-40h"},
       {},
       0},
      {"settled runs are not enough: waiting runs lose their attempts, oldest first",
       12 * MB,
       roomy,
       0,
       {"delivered-70h", "refused-50h", "orphan-40h", "delivered-30h"},
       {"waiting-90h", "waiting-20h"},
       0},
      {"nothing more may go: what is still over is reported",
       5 * MB,
       roomy,
       0,
       {"delivered-70h", "refused-50h", "orphan-40h", "delivered-30h"},
       {"waiting-90h", "waiting-20h"},
       6 * MB + 2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PrunePlan plan = plan_prune(runs, used, c.budget, c.available, c.floor, NOW);
    EXPECT_EQ(plan.remove, c.remove);
    EXPECT_EQ(plan.strip, c.strip);
    EXPECT_EQ(plan.short_by, c.short_by);
  }
}

TEST(DataBudgetPlan, SizesForPeople) {
  EXPECT_EQ(size_text(0), "0 B");
  EXPECT_EQ(size_text(1536 * MB), "1.5 GiB");
  EXPECT_EQ(size_text(300 * MB), "300 MiB");
}

// Run folders written on disk with known sizes, states and ages, and a file system whose free
// space the test sets.
class DataBudgetOnDisk : public ::testing::Test {
 protected:
  DataBudgetOnDisk() { clock.set_wall(std::chrono::system_clock::now()); }

  // A run folder with an attempt of `mb` MB and, unless kNone, one outcome record; with
  // `journaled` the journal names the attempt's file too, as a hard link.
  void write_run(const std::string& name, RunRecord record, std::uint64_t mb,
                 std::chrono::hours age, bool journaled = false) {
    const fs::path dir = data.path() / "runs" / name;
    fs::create_directories(dir / "attempt_01");
    std::ofstream(dir / "attempt_01" / "screen.png", std::ios::binary) << std::string(mb * MB, 'x');
    if (journaled) {
      fs::create_directories(dir / "attempt_01" / "journal");
      fs::create_hard_link(dir / "attempt_01" / "screen.png",
                           dir / "attempt_01" / "journal" / "0001_screen.png");
    }
    const char* suffix = record == RunRecord::kWaiting     ? OUTCOME_PENDING_SUFFIX
                         : record == RunRecord::kDelivered ? OUTCOME_POSTED_SUFFIX
                         : record == RunRecord::kRefused   ? OUTCOME_REFUSED_SUFFIX
                                                           : nullptr;
    if (suffix) std::ofstream(dir / (std::string(OUTCOME_FILE_PREFIX) + "1-0-x" + suffix)) << "{}";
    const auto stamp = fs::file_time_type::clock::now() - age;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
      fs::last_write_time(entry.path(), stamp);
    fs::last_write_time(dir, stamp);
  }

  std::vector<std::string> left() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(data.path() / "runs"))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  DataBudget make(DataLimits limits) {
    return DataBudget(data.path(), limits, clock, [this](const fs::path&) {
      return DiskSpace{capacity, available};
    });
  }

  testing::TempDir data;
  testing::FakeClock clock;
  std::uint64_t capacity = 1000 * MB;
  std::uint64_t available = 900 * MB;
};

TEST_F(DataBudgetOnDisk, APassRemovesWholeFoldersAndSparesWaitingAndRunningOnes) {
  write_run("a-delivered", RunRecord::kDelivered, 2, 50h);
  write_run("b-refused", RunRecord::kRefused, 2, 40h);
  write_run("c-waiting", RunRecord::kWaiting, 2, 60h);
  write_run("d-running", RunRecord::kNone, 2, 70h);
  write_run("e-orphan", RunRecord::kNone, 2, 30h);
  write_run("f-young", RunRecord::kNone, 2, 1h);
  write_run("g-delivered", RunRecord::kDelivered, 2, 2h);
  DataBudget budget = make({3 * MB, 0});
  {
    const auto running = budget.mark_running("d-running");
    const PruneReport report = budget.pass();
    EXPECT_TRUE(report.acted);
    EXPECT_EQ(report.removed, 4u);
    EXPECT_EQ(report.stripped, 1u);
    EXPECT_EQ(report.budget, 3 * MB);
  }
  // Over a 3 MB budget with 14 MB: every settled and old orphan folder went, the waiting run
  // kept only its record, the running and the young one stayed.
  EXPECT_EQ(left(), (std::vector<std::string>{"c-waiting", "d-running", "f-young"}));
  EXPECT_FALSE(fs::exists(data.path() / "runs" / "c-waiting" / "attempt_01"));
  EXPECT_TRUE(fs::exists(data.path() / "runs" / "c-waiting" / "outcome-1-0-x.pending.json"));

  // Not due again for a while; then the running mark is gone and the orphan is old enough.
  EXPECT_FALSE(budget.pass_if_due());
  clock.advance(DATA_PASS_INTERVAL);
  const auto again = budget.pass_if_due();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->removed, 1u);
  EXPECT_EQ(left(), (std::vector<std::string>{"c-waiting", "f-young"}));
  EXPECT_EQ(again->used, 2 * MB + 2);  // the young run and the waiting record
}

// Each file counts once in what a pass measures and frees, however many names it has: the
// command journal keeps every pulled file under a second name in the same attempt.
TEST_F(DataBudgetOnDisk, AFileWithSeveralNamesCountsOnce) {
  write_run("linked", RunRecord::kDelivered, 3, 30h, /*journaled=*/true);
  write_run("newer", RunRecord::kDelivered, 1, 1h);
  // 4 MB within a 5 MB budget; counted twice, the linked run would have had to go.
  DataBudget budget = make({5 * MB, 0});
  PruneReport report = budget.pass();
  EXPECT_FALSE(report.acted);
  EXPECT_EQ(report.used, 4 * MB + 4);
  EXPECT_EQ(left(), (std::vector<std::string>{"linked", "newer"}));

  // Over the budget: the older run goes, and what it freed is its file once.
  write_run("newest", RunRecord::kDelivered, 1, 0h);
  clock.advance(DATA_PASS_INTERVAL);
  report = *budget.pass_if_due();
  EXPECT_EQ(report.removed, 1u);
  EXPECT_EQ(report.freed, 3 * MB + 2);
  EXPECT_EQ(report.used, 2 * MB + 4);
  EXPECT_EQ(left(), (std::vector<std::string>{"newer", "newest"}));
}

TEST_F(DataBudgetOnDisk, TheFloorIsHonouredAndTheBudgetLeftAloneWhenMet) {
  write_run("old", RunRecord::kDelivered, 3, 50h);
  write_run("mid", RunRecord::kDelivered, 3, 40h);
  write_run("new", RunRecord::kDelivered, 3, 30h);
  available = 96 * MB;  // 4 MB short of a 100 MB floor
  DataBudget budget = make({0, 100 * MB});
  const PruneReport report = budget.pass();
  EXPECT_EQ(report.removed, 2u);
  EXPECT_EQ(left(), (std::vector<std::string>{"new"}));
  EXPECT_TRUE(report.space_read);
  EXPECT_EQ(report.available, 96 * MB + report.freed);
  // With room to spare nothing goes, whatever the folders' age.
  available = 500 * MB;
  clock.advance(DATA_PASS_INTERVAL);
  EXPECT_FALSE(budget.pass_if_due()->acted);
  EXPECT_EQ(left(), (std::vector<std::string>{"new"}));
}

// A file system that cannot tell its figures: the pass still keeps an explicit budget, and its
// free space is unknown rather than 0, which monitoring would read as a full disk.
TEST_F(DataBudgetOnDisk, AFileSystemThatCannotTellLeavesItsFreeSpaceUnknown) {
  write_run("old", RunRecord::kDelivered, 3, 50h);
  write_run("new", RunRecord::kDelivered, 3, 30h);
  DataBudget budget(data.path(), {4 * MB, std::nullopt}, clock,
                    [](const fs::path&) -> DiskSpace { throw std::runtime_error("no figures"); });
  const PruneReport report = budget.pass();
  EXPECT_FALSE(report.space_read);
  EXPECT_EQ(report.removed, 1u);
  EXPECT_EQ(left(), (std::vector<std::string>{"new"}));
}

TEST_F(DataBudgetOnDisk, TasksWaitWhileTheRunFolderAreaCannotBeWritten) {
  DataBudget budget = make({});
  EXPECT_EQ(budget.check().blocked, std::nullopt);
  // A run named like the write check's file neither blocks the check nor loses anything to it,
  // and the check leaves nothing behind.
  write_run(".write-check", RunRecord::kWaiting, 0, 0h);
  EXPECT_EQ(budget.check().blocked, std::nullopt);
  EXPECT_TRUE(fs::exists(data.path() / "runs" / ".write-check" / "outcome-1-0-x.pending.json"));
  EXPECT_EQ(left(), (std::vector<std::string>{".write-check"}));

  // runs/ is a file: nothing can be created under it.
  fs::remove_all(data.path() / "runs");
  std::ofstream(data.path() / "runs") << "x";
  DataCheck check = budget.check();
  ASSERT_TRUE(check.blocked);
  EXPECT_TRUE(check.changed);
  EXPECT_TRUE(check.blocked->starts_with("数据目录不可写：")) << *check.blocked;
  // Mended at once, but the answer holds until its back-off ends (10 s, then 20 s, ...).
  fs::remove(data.path() / "runs");
  EXPECT_EQ(budget.check().blocked, check.blocked);
  EXPECT_FALSE(budget.check().changed);
  clock.advance(DATA_RETRY_FIRST);
  check = budget.check();
  EXPECT_EQ(check.blocked, std::nullopt);
  EXPECT_TRUE(check.changed);
  EXPECT_EQ(budget.blocked(), std::nullopt);

  // A full file system: the floor is crossed.
  available = 10 * MB;
  check = budget.check();
  ASSERT_TRUE(check.blocked);
  EXPECT_EQ(*check.blocked, "磁盘空间不足：剩余 10 MiB，至少要留 150 MiB");
  clock.advance(DATA_RETRY_FIRST);
  EXPECT_TRUE(budget.check().blocked);  // still full; the next try is 20 s later
  clock.advance(DATA_RETRY_FIRST);
  available = 500 * MB;
  EXPECT_TRUE(budget.check().blocked);
  clock.advance(DATA_RETRY_FIRST);
  EXPECT_EQ(budget.check().blocked, std::nullopt);
}

}  // namespace
}  // namespace vtq
