// The status page: its JSON and metrics for a known snapshot, the listening address and the
// Host check, and the server on loopback (refusals, a busy port, the event stream).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent/status/metrics_text.h"
#include "agent/status/status_address.h"
#include "agent/status/status_json.h"
#include "agent/status/status_page_server.h"
#include "support/child_process.h"
#include "support/fake_clock.h"

namespace vtq {
namespace {

using namespace std::chrono_literals;

// A node in the middle of its second task: one busy phone, one waiting for authorisation, one
// emulator, one without USB permission (shown on this machine only); one result and one failure
// so far.
RunnerSnapshot known_snapshot() {
  // The exact JSON text, the exact metrics text and the server tests below all rest on these
  // values, so a number changed here has to be changed in each expected text too.
  RunnerSnapshot s;
  s.connection = "online";
  s.headline = "正在采集";
  s.server = "cloud.example:8443";
  s.completed_today = 1;
  s.last_error = "";
  s.outcomes_pending = 2;
  // 3145728 is 3 MiB, the budget is 20 GiB and the free space 8 GiB; the last two do not fit in 32
  // bits, so they also show that sizes are carried and printed in full. The free space appears in
  // the metrics only, not in the JSON.
  s.data_bytes = 3145728;
  s.data_budget_bytes = 21474836480;
  s.data_free_bytes = 8589934592;
  // SIM001 in service with its checks read; R58N taken out by its secure lock, its latest read
  // unanswered as it left.
  PhoneServiceView sim001;
  // The last argument is the check's numeric value. The app check has none, so its JSON value is
  // null; 85 and 38.5 also become the samples of the two battery metrics.
  sim001.checks = {check_ok("app", "7.2.0"), check_ok("battery_level", "85%", 85),
                   check_warning("battery_temperature", "38.5 °C", "给手机降温", 38.5)};
  sim001.checked_at = "10:00";
  PhoneServiceView r58n;
  r58n.out_of_service = true;
  r58n.reason = "screen_lock";
  r58n.reason_text = "锁屏检查未通过（设了密码锁）";
  r58n.probe_at = "10:05";
  r58n.checks = {check_failure("screen_lock", "设了密码锁", "关闭锁屏密码")};
  r58n.checked_at = "10:00";
  // A check listed here is shown as stale and keeps the time of its own last answer, 09:50, while
  // checked_at says 10:00. A check not listed, like those of SIM001, shows the phone's checked_at
  // as its answer time.
  r58n.stale = {{"screen_lock", "09:50"}};
  r58n.unanswered = "手机已断开：error: device 'R58N' not found";
  // With this at 1, the JSON gives the text above and the count 1, where SIM001 gives null and 0.
  r58n.unanswered_reads = 1;
  // Entries that stop early leave the remaining fields at their defaults, which the JSON shows as
  // empty texts, out_of_service false and an empty checks object. By state the five make one busy,
  // two offline and two skipped, the figures of vtq_phones.
  s.devices = {
      {"SIM001", "M2012K11AC", "busy", "晨雾", 0.25, "online", 20.7,
       "1080x2400 · 440dpi · 字体 1.0", "", sim001},
      {"R58N", "R58N", "offline", "未授权或已断开", std::nullopt, "unauthorized", std::nullopt, "",
       "", r58n},
      {"emulator-5554", "sdk_gphone", "skipped", "模拟器采不到价格", std::nullopt, "online",
       std::nullopt},
      {"863276c1", "863276c1", "offline", "adb 状态：no permissions", std::nullopt,
       "no permissions", std::nullopt},
      {"PH9", "PH9", "skipped", "屏幕 720x1600", std::nullopt, "online", std::nullopt,
       "720x1600 · 320dpi · 字体 1.0", "screen_size"},
  };
  // The newest event comes first, and the JSON keeps this order.
  s.events = {{"10:02", "info", "领到任务 · 晨雾", "SIM001"},
              {"10:01", "ok", "采集完成 · 晨雾 ¥649", "SIM001"}};
  // One result and one failure make two finished tasks, which must agree with the two durations
  // counted in the buckets below.
  s.counters.tasks_result = 1;
  s.counters.tasks_failure = 1;
  // Each entry counts only the tasks of its own bucket: eight bounds and a last entry for anything
  // longer. 12 s falls under the bound 20 and 75 s under 80; the metrics text adds them up as it
  // goes, giving 0, 1, 1, 1, 2 and then 2 up to +Inf.
  s.counters.task_duration_buckets = {0, 1, 0, 0, 1, 0, 0, 0, 0};  // 12 s and 75 s
  // 12 s and 75 s together.
  s.counters.task_duration_sum = 87;
  s.counters.heartbeats_sent = 5;
  s.counters.heartbeats_failed = 1;
  s.counters.runs_pruned = 4;
  s.counters.task_polls_task = 2;
  s.counters.task_polls_none = 7;
  s.counters.task_polls_error = 1;
  return s;
}

// The text is compared whole rather than parsed, so the order of members, null as against an empty
// text, and 20.0 as against 20 are all part of what is checked.
TEST(StatusJson, IsTheSnapshotMapWithThePagesAdditionsInOrder) {
  // SIM001's latest screenshot, in a run whose run_id needs escaping in its addresses; the phone
  // no longer listed has one too, and no row shows it.
  const std::int64_t taken_ms = 1797382111000;
  // Each entry is keyed by serial and holds the run_id, the file's path under the run and the time
  // it was taken in milliseconds. The JSON builds the picture's address from the first two,
  // escaping the run_id: the space in 夜 07 becomes %20.
  const std::map<std::string, LastScreen> screens = {
      {"SIM001", {"夜 07", "attempt_02/detail_snapshot.png", taken_ms}},
      {"GONE1", {"r-1", "attempt_01/detail_snapshot.png", taken_ms}}};
  // The page shows local time, so the expected text is worked out in the time zone of the machine
  // running the test; a fixed text would pass in one zone only.
  const std::string taken_at = detail::local_time_text(
      std::chrono::system_clock::time_point(std::chrono::milliseconds(taken_ms)),
      "%Y-%m-%d %H:%M:%S");
  // Seconds are cut to whole ones but stay floating-point numbers: the 20.7 s of SIM001 become
  // 20.0, and the uptime of 42.9 passed below becomes 42.0.
  std::string expected =
      R"({"connection":"online","headline":"正在采集","server":"cloud.example:8443",)"
      R"("completed_today":1,"last_error":"","devices":[)"
      R"({"serial":"SIM001","label":"M2012K11AC","state":"busy","detail":"晨雾",)"
      R"("progress":0.25,"adb_state":"online","hint":"","display":"1080x2400 · 440dpi · 字体 1.0",)"
      R"("unfit":"","elapsed_seconds":20.0,)"
      R"("out_of_service":false,"out_of_service_reason":"","out_of_service_text":"",)"
      R"("probe_at":null,"probing":false,"paused":null,"checked_at":"10:00",)"
      R"("checks_unanswered":null,"checks_unanswered_reads":0,"checks":{)"
      R"("app":{"status":"ok","detail":"7.2.0","fix":"","value":null,"stale":false,)"
      R"("answered_at":"10:00"},)"
      R"("battery_level":{"status":"ok","detail":"85%","fix":"","value":85.0,"stale":false,)"
      R"("answered_at":"10:00"},)"
      R"("battery_temperature":{"status":"warning","detail":"38.5 °C","fix":"给手机降温",)"
      R"("value":38.5,"stale":false,"answered_at":"10:00"}},"last_screen":{)"
      R"("url":"runs/%E5%A4%9C%2007/files/attempt_02/detail_snapshot.png","run_id":"夜 07",)"
      R"("run_url":"runs/%E5%A4%9C%2007","taken_at":"TAKEN_AT"}},)"
      R"({"serial":"R58N","label":"R58N","state":"offline","detail":"未授权或已断开",)"
      R"("progress":null,"adb_state":"unauthorized",)"
      R"("hint":"在手机上确认「允许 USB 调试」的提示，然后重新插拔","display":"","unfit":"",)"
      R"("elapsed_seconds":null,)"
      R"("out_of_service":true,"out_of_service_reason":"screen_lock",)"
      R"("out_of_service_text":"锁屏检查未通过（设了密码锁）","probe_at":"10:05",)"
      R"("probing":false,"paused":null,"checked_at":"10:00",)"
      R"("checks_unanswered":"手机已断开：error: device 'R58N' not found",)"
      R"("checks_unanswered_reads":1,"checks":{"screen_lock":{)"
      R"("status":"failure","detail":"设了密码锁","fix":"关闭锁屏密码","value":null,"stale":true,)"
      R"("answered_at":"09:50"}},"last_screen":null},)"
      R"({"serial":"emulator-5554","label":"sdk_gphone","state":"skipped",)"
      R"("detail":"模拟器采不到价格","progress":null,"adb_state":"online","hint":"",)"
      R"("display":"","unfit":"","elapsed_seconds":null,)"
      R"("out_of_service":false,"out_of_service_reason":"","out_of_service_text":"",)"
      R"("probe_at":null,"probing":false,"paused":null,"checked_at":null,)"
      R"("checks_unanswered":null,"checks_unanswered_reads":0,"checks":{},"last_screen":null},)"
      R"({"serial":"863276c1","label":"863276c1","state":"offline",)"
      R"("detail":"adb 状态：no permissions","progress":null,"adb_state":"no permissions",)"
      R"("hint":"没有 USB 权限：安装 Android 的 udev 规则、把当前用户加入 plugdev 组，然后重新插拔手机",)"
      R"("display":"","unfit":"","elapsed_seconds":null,)"
      R"("out_of_service":false,"out_of_service_reason":"","out_of_service_text":"",)"
      R"("probe_at":null,"probing":false,"paused":null,"checked_at":null,)"
      R"("checks_unanswered":null,"checks_unanswered_reads":0,"checks":{},"last_screen":null},)"
      R"({"serial":"PH9","label":"PH9","state":"skipped","detail":"屏幕 720x1600",)"
      R"("progress":null,"adb_state":"online","hint":"","display":"720x1600 · 320dpi · 字体 1.0",)"
      R"("unfit":"screen_size","elapsed_seconds":null,)"
      R"("out_of_service":false,"out_of_service_reason":"","out_of_service_text":"",)"
      R"("probe_at":null,"probing":false,"paused":null,"checked_at":null,)"
      R"("checks_unanswered":null,"checks_unanswered_reads":0,"checks":{},)"
      R"("last_screen":null}],)"
      R"("events":[{"at":"10:02","level":"info","message":"领到任务 · 晨雾","serial":"SIM001"},)"
      R"({"at":"10:01","level":"ok","message":"采集完成 · 晨雾 ¥649","serial":"SIM001"}],)"
      R"("version":"0.1.1","uptime_seconds":42.0,"outcomes_pending":2,"data_bytes":3145728,)"
      R"("data_budget_bytes":21474836480})";
  // The 8 is the length of the marker TAKEN_AT, which occurs once, in the last_screen of SIM001.
  expected.replace(expected.find("TAKEN_AT"), 8, taken_at);
  EXPECT_EQ(status_json_text(known_snapshot(), "0.1.1", 42.9, screens), expected);
}

// Texts such as last_error can carry bytes from outside the program, and nlohmann's dump throws on
// invalid UTF-8 by default. One bad byte must not cost the page its whole document.
TEST(StatusJson, InvalidUtf8InAnOperatorTextIsReplacedNotThrown) {
  RunnerSnapshot s;
  // The byte 0xFF occurs nowhere in valid UTF-8.
  s.last_error = "bad \xff byte";
  const std::string text = status_json_text(s, "0.1.1", 0);
  // EF BF BD is U+FFFD, the replacement character, in UTF-8; the text on both sides of the bad
  // byte must survive.
  EXPECT_NE(text.find("bad \xEF\xBF\xBD byte"), std::string::npos) << text;
}

// The hint depends on adb's state text alone. The states online and empty give no hint, and states
// without advice of their own share the general one.
TEST(StatusJson, EveryUnusableAdbStateHasItsHint) {
  const std::string normal_system = "手机不在正常系统里：重启进入系统";
  const std::string connecting = "正在连接：稍等片刻，或在手机上确认调试提示";
  const std::string general = "adb 显示此手机不可用：重新插拔数据线，仍不行就重启这台手机";
  const struct {
    std::string state;
    std::string hint;
  } cases[] = {
      {"online", ""},
      {"", ""},  // a busy phone no longer listed
      {"unauthorized", "在手机上确认「允许 USB 调试」的提示，然后重新插拔"},
      {"offline", "手机已断开：重新插拔数据线；仍不行就在手机上关闭再打开 USB 调试"},
      {"no permissions",
       "没有 USB 权限：安装 Android 的 udev 规则、把当前用户加入 plugdev 组，然后重新插拔手机"},
      {"recovery", normal_system},
      {"bootloader", normal_system},
      {"sideload", normal_system},
      {"rescue", normal_system},
      {"authorizing", connecting},
      {"connecting", connecting},
      {"host", general},
      {"unknown", general},
      {"detached", general},
  };
  for (const auto& c : cases) EXPECT_EQ(device_hint(c.state), c.hint) << c.state;
}

// Compared as one text, so the order of families and samples, the HELP wording and the number
// format are all fixed here. Large values such as 17379328 must be written out, not shortened to
// an exponent.
TEST(MetricsText, KnownStateGivesTheExactExposition) {
  ProcessMetrics process;
  process.resident_memory_bytes = 17379328;
  process.cpu_seconds = 0.25;
  // Needs a double printed with all its digits; at a default precision of six digits the time
  // would be off by many seconds.
  process.start_time_seconds = 1797382111.71;
  // No descriptor count: the family is left out.
  EXPECT_EQ(metrics_text(known_snapshot(), process, "0.1.1"),
            R"(# HELP process_resident_memory_bytes Resident memory size in bytes.
# TYPE process_resident_memory_bytes gauge
process_resident_memory_bytes 17379328
# HELP process_cpu_seconds_total Total user and system CPU time spent in seconds.
# TYPE process_cpu_seconds_total counter
process_cpu_seconds_total 0.25
# HELP process_start_time_seconds Start time of the process since unix epoch in seconds.
# TYPE process_start_time_seconds gauge
process_start_time_seconds 1797382111.71
# HELP vtq_build_info The node's version; always 1.
# TYPE vtq_build_info gauge
vtq_build_info{version="0.1.1"} 1
# HELP vtq_connection_state Connection to the cloud: 1 for the current state, 0 for the others.
# TYPE vtq_connection_state gauge
vtq_connection_state{state="idle"} 0
vtq_connection_state{state="connecting"} 0
vtq_connection_state{state="online"} 1
vtq_connection_state{state="error"} 0
# HELP vtq_phones Listed phones by the node's state of them.
# TYPE vtq_phones gauge
vtq_phones{state="busy"} 1
vtq_phones{state="idle"} 0
vtq_phones{state="offline"} 2
vtq_phones{state="skipped"} 2
# HELP vtq_phones_unusable Listed phones adb reports in a state the node cannot use, by that state.
# TYPE vtq_phones_unusable gauge
vtq_phones_unusable{adb_state="no permissions"} 1
vtq_phones_unusable{adb_state="unauthorized"} 1
# HELP vtq_phones_unfit Online phones given no task because a check of the node failed, by that check.
# TYPE vtq_phones_unfit gauge
vtq_phones_unfit{reason="duplicate_serial"} 0
vtq_phones_unfit{reason="screen_size"} 1
# HELP vtq_phone_out_of_service 1 while the phone gets no tasks because it cannot serve, with the reason.
# TYPE vtq_phone_out_of_service gauge
vtq_phone_out_of_service{serial="R58N",reason="screen_lock"} 1
# HELP vtq_phone_paused 1 while the phone's battery level or temperature holds back new tasks.
# TYPE vtq_phone_paused gauge
# HELP vtq_phone_check_status The phone's latest check: 0 ok, 1 warning, 2 failure.
# TYPE vtq_phone_check_status gauge
vtq_phone_check_status{serial="SIM001",check="app"} 0
vtq_phone_check_status{serial="SIM001",check="battery_level"} 0
vtq_phone_check_status{serial="SIM001",check="battery_temperature"} 1
vtq_phone_check_status{serial="R58N",check="screen_lock"} 2
# HELP vtq_phone_checks_unanswered Reads in a row of the phone's checks that the phone left unanswered (0: answered).
# TYPE vtq_phone_checks_unanswered gauge
vtq_phone_checks_unanswered{serial="SIM001"} 0
vtq_phone_checks_unanswered{serial="R58N"} 1
# HELP vtq_phone_battery_level_percent The phone's battery level in percent.
# TYPE vtq_phone_battery_level_percent gauge
vtq_phone_battery_level_percent{serial="SIM001"} 85
# HELP vtq_phone_battery_temperature_celsius The phone's battery temperature in °C.
# TYPE vtq_phone_battery_temperature_celsius gauge
vtq_phone_battery_temperature_celsius{serial="SIM001"} 38.5
# HELP vtq_task_polls_total Task requests by the cloud's answer.
# TYPE vtq_task_polls_total counter
vtq_task_polls_total{answer="task"} 2
vtq_task_polls_total{answer="none"} 7
vtq_task_polls_total{answer="error"} 1
# HELP vtq_tasks_finished_total Tasks run to an outcome, by outcome.
# TYPE vtq_tasks_finished_total counter
vtq_tasks_finished_total{outcome="result"} 1
vtq_tasks_finished_total{outcome="failure"} 1
# HELP vtq_task_duration_seconds Time a task's scrape took in seconds.
# TYPE vtq_task_duration_seconds histogram
vtq_task_duration_seconds_bucket{le="10"} 0
vtq_task_duration_seconds_bucket{le="20"} 1
vtq_task_duration_seconds_bucket{le="40"} 1
vtq_task_duration_seconds_bucket{le="60"} 1
vtq_task_duration_seconds_bucket{le="80"} 2
vtq_task_duration_seconds_bucket{le="120"} 2
vtq_task_duration_seconds_bucket{le="300"} 2
vtq_task_duration_seconds_bucket{le="600"} 2
vtq_task_duration_seconds_bucket{le="+Inf"} 2
vtq_task_duration_seconds_sum 87
vtq_task_duration_seconds_count 2
# HELP vtq_heartbeats_sent_total Heartbeats sent to the cloud.
# TYPE vtq_heartbeats_sent_total counter
vtq_heartbeats_sent_total 5
# HELP vtq_heartbeats_failed_total Heartbeats that got no usable answer.
# TYPE vtq_heartbeats_failed_total counter
vtq_heartbeats_failed_total 1
# HELP vtq_outcomes_pending Outcomes stored and waiting for the cloud.
# TYPE vtq_outcomes_pending gauge
vtq_outcomes_pending 2
# HELP vtq_data_bytes Bytes the run folders and stored outcomes take.
# TYPE vtq_data_bytes gauge
vtq_data_bytes 3145728
# HELP vtq_data_budget_bytes Bytes the run folders may take before the oldest go; 0 for no budget.
# TYPE vtq_data_budget_bytes gauge
vtq_data_budget_bytes 21474836480
# HELP vtq_data_free_bytes Bytes free to the node on the data directory's file system, as its last pruning pass left them; under the free-space floor, run folders are removed and no task is taken.
# TYPE vtq_data_free_bytes gauge
vtq_data_free_bytes 8589934592
# HELP vtq_runs_pruned_total Run folders removed to keep the data directory within its limits.
# TYPE vtq_runs_pruned_total counter
vtq_runs_pruned_total 4
# HELP vtq_tasks_completed_today Results the cloud took since local midnight.
# TYPE vtq_tasks_completed_today gauge
vtq_tasks_completed_today 1
)");
}

// Before the file system has told its free space there is no sample: a 0 would be a full disk
// to every alert.
TEST(MetricsText, FreeSpaceIsLeftOutUntilKnown) {
  RunnerSnapshot s = known_snapshot();
  // The snapshot otherwise stays as known, so the missing value is the only reason for the sample
  // to go.
  s.data_free_bytes.reset();
  const std::string text = metrics_text(s, ProcessMetrics{}, "0.1.1");
  // The family is still declared when it has no sample.
  EXPECT_NE(text.find("# TYPE vtq_data_free_bytes gauge\n"), std::string::npos);
  // The leading newline ties the search to the start of a line. Without it the name would also be
  // found in the HELP and TYPE lines, which stay.
  EXPECT_EQ(text.find("\nvtq_data_free_bytes "), std::string::npos) << text;
}

// The format's rules over a state with a task beyond every bucket and a version that needs
// escaping: one HELP and TYPE per family before its samples, every sample of a declared family,
// cumulative buckets ending in +Inf equal to the count.
TEST(MetricsText, FollowsTheExpositionRules) {
  RunnerSnapshot s = known_snapshot();
  // The last entry is the one without an upper bound, so the counts are now 1, 1 and 3: the bucket
  // for 600 stays at 2 while +Inf rises to 5.
  s.counters.task_duration_buckets.back() = 3;  // beyond 600 s
  // The process figures are read live here, so that the families missing from a hand-filled
  // ProcessMetrics are covered too. The version holds the three characters a label value must
  // escape: a quote, a backslash and a line break.
  const std::string text = metrics_text(s, read_process_metrics(), "1.0 \"beta\"\\x\ny");
  // In the raw string the escapes stand as written: the line break must come out as a backslash
  // and an n, since a real one would split the sample over two lines.
  EXPECT_NE(text.find(R"(vtq_build_info{version="1.0 \"beta\"\\x\ny"} 1)"), std::string::npos);

  // The number of HELP and TYPE lines seen for each family; a second one, or none, shows up in the
  // check after the loop.
  std::map<std::string, int> help, type;
  std::set<std::string> declared;
  std::vector<double> buckets;
  // No real count is negative, so a sample that never turns up leaves -1 and fails the comparison
  // with 5 at the end.
  double count = -1, inf_bucket = -1;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string first, name;
    // Takes the text up to the first space. A label value may hold a space, as in adb_state="no
    // permissions", so this can end inside the labels; the metric's name and a le label still lie
    // whole within it.
    words >> first;
    if (first == "#") {
      std::string kind;
      words >> kind >> name;
      // Any comment line that is not HELP is counted as TYPE, so a comment of another kind would
      // upset the counts checked below.
      ++(kind == "HELP" ? help : type)[name];
      declared.insert(name);
      continue;
    }
    // For a sample without labels find gives npos, and substr then returns the whole name.
    const std::string metric = first.substr(0, first.find('{'));
    // A histogram's samples carry a suffix its declaration lacks: vtq_task_duration_seconds_bucket
    // belongs to vtq_task_duration_seconds. A suffix is cut only while the name itself is not
    // declared, so a plain metric that happens to end in _count keeps its name, and a name once
    // matched is not cut again.
    std::string family = metric;
    for (const char* suffix : {"_bucket", "_sum", "_count"})
      if (!declared.count(family) && family.ends_with(suffix))
        family = family.substr(0, family.size() - std::string(suffix).size());
    // The set is filled while the lines are read, so this fails for a family declared only after
    // its sample, not just for one never declared.
    EXPECT_TRUE(declared.count(family)) << "sample before its family: " << line;
    // The value follows the last space; the first one may lie inside a label, as in the version
    // used here.
    const double value = std::stod(line.substr(line.rfind(' ') + 1));
    if (metric == "vtq_task_duration_seconds_bucket") buckets.push_back(value);
    if (metric == "vtq_task_duration_seconds_count") count = value;
    if (first.find("le=\"+Inf\"") != std::string::npos) inf_bucket = value;
  }
  // Looking up a missing name in the map gives 0, so a family with a HELP but no TYPE, or the
  // reverse, fails here.
  for (const auto& name : declared) {
    EXPECT_EQ(help[name], 1) << name;
    EXPECT_EQ(type[name], 1) << name;
  }
  for (const char* name : {"process_resident_memory_bytes", "process_cpu_seconds_total",
                           "process_start_time_seconds", "process_open_fds"})
    EXPECT_TRUE(declared.count(name)) << name << " is read on this system";
  // One bucket for each bound and one for +Inf. This is an ASSERT because the lines below read the
  // last element, which an empty list does not have.
  ASSERT_EQ(buckets.size(), TASK_DURATION_BUCKETS.size() + 1);
  // Each bucket counts everything up to its bound, so the figures may stay level but must not
  // fall.
  for (std::size_t i = 1; i < buckets.size(); ++i) EXPECT_LE(buckets[i - 1], buckets[i]);
  // 1 + 1 + 3 tasks. The last bucket listed must also be the one labelled +Inf, and the count must
  // equal both.
  EXPECT_EQ(buckets.back(), 5);
  EXPECT_EQ(inf_bucket, 5);
  EXPECT_EQ(count, 5);
}

TEST(StatusAddress, PortAloneIsLoopbackAndOtherHostsMustBeNamed) {
  const struct {
    const char* text;
    const char* host;
    int port;
    bool named;
  } good[] = {{"9100", "127.0.0.1", 9100, false},      {"0", "127.0.0.1", 0, false},
              {"0.0.0.0:9100", "0.0.0.0", 9100, true}, {"localhost:80", "localhost", 80, true},
              {"[::1]:9100", "::1", 9100, true},       {"[::]:0", "::", 0, true}};
  for (const auto& c : good) {
    SCOPED_TRACE(c.text);
    const StatusAddress a = parse_status_address(c.text);
    EXPECT_EQ(a.host, c.host);
    EXPECT_EQ(a.port, c.port);
    EXPECT_EQ(a.host_named, c.named);
  }
  // The expected type is checked as well as the throw, so a number that fails to convert must not
  // surface as some other exception.
  for (const char* bad : {"", "abc", "65536", "-1", "9100x", ":9100", "host:", "::1:9100", "[]:1"})
    EXPECT_THROW(parse_status_address(bad), StatusAddressError) << bad;

  for (const char* host : {"127.0.0.1", "127.1.2.3", "localhost", "LocalHost", "::1"})
    EXPECT_TRUE(is_loopback_host(host)) << host;
  // The two all-interfaces addresses are reachable from outside, and a name that only begins with
  // localhost is an ordinary DNS name.
  for (const char* host : {"0.0.0.0", "::", "192.168.1.5", "localhost.evil.com", "128.0.0.1"})
    EXPECT_FALSE(is_loopback_host(host)) << host;
}

// A browser can be led to this server by a foreign name that resolves to its address, and the Host
// header then still carries that name. So the header must hold the right port together with a
// local name, the bound name or an address literal.
TEST(StatusAddress, HostHeaderMustNameThisServer) {
  const struct {
    const char* header;
    const char* bound;
    int port;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:9100", "127.0.0.1", 9100, true},
      {"localhost:9100", "127.0.0.1", 9100, true},
      {"LOCALHOST:9100", "127.0.0.1", 9100, true},
      {"[::1]:9100", "127.0.0.1", 9100, true},
      {"192.168.1.5:9100", "192.168.1.5", 9100, true},
      {"localhost", "127.0.0.1", 80, true},
      {"localhost:9101", "127.0.0.1", 9100, false},     // another port
      {"localhost", "127.0.0.1", 9100, false},          // no port stands for 80
      {"evil.example:9100", "127.0.0.1", 9100, false},  // a rebound name
      {"", "127.0.0.1", 9100, false},
      // Bound to every address: reached through any of the machine's own, by any literal.
      {"192.168.1.5:9100", "0.0.0.0", 9100, true},
      {"10.0.0.7:9100", "::", 9100, true},
      {"[fe80::1c:2]:9100", "0.0.0.0", 9100, true},
      {"[::FFFF:10.0.0.7]:9100", "::", 9100, true},
      {"192.168.1.5", "0.0.0.0", 80, true},
      {"192.168.1.5:9101", "0.0.0.0", 9100, false},
      {"[fe80::1c:2]", "0.0.0.0", 9100, false},
      // Only four numbers 0-255 are an address; anything else is a name.
      {"192.168.1.256:9100", "0.0.0.0", 9100, false},
      {"192.168.1:9100", "0.0.0.0", 9100, false},
      {"192.168.1.5.evil.example:9100", "0.0.0.0", 9100, false},
      {"1.-2.3.4:9100", "0.0.0.0", 9100, false},
      {"[evil.example]:9100", "0.0.0.0", 9100, false},
      {"[]:9100", "0.0.0.0", 9100, false},
      {"[::1]x:9100", "0.0.0.0", 9100, false},
      {"localhost:", "0.0.0.0", 9100, false},
      // The bound name, but no other.
      {"node7.lan:9100", "node7.lan", 9100, true},
      {"NODE7.lan:9100", "node7.lan", 9100, true},
      {"node8.lan:9100", "node7.lan", 9100, false},
      {"node7.lan:9100", "0.0.0.0", 9100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    // The arguments are the header as received, the host the server is bound to and its port; the
    // bound host decides which names beyond localhost are accepted.
    EXPECT_EQ(host_header_allowed(c.header, c.bound, c.port), c.allowed);
  }
}

// A server over a fixed snapshot on a free loopback port.
class StatusServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.start([this] {
      ++reads_;
      return known_snapshot();
    });
  }
  // Each call makes a client with a connection of its own. The read timeout turns a server that
  // does not answer into a failed result instead of a test that hangs.
  httplib::Client client() {
    httplib::Client c("127.0.0.1", server_.port());
    c.set_read_timeout(5s);
    return c;
  }

  // Stands before the server because members are constructed in the order of declaration and the
  // server's constructor is given this clock.
  testing::FakeClock clock_;
  // Port 0 lets the system pick a free one, so tests can run side by side; the number to connect
  // to comes from port() once the server has started.
  StatusPageServer server_{parse_status_address("0"), "0.1.1", clock_};
  std::atomic<int> reads_{0};
};

TEST_F(StatusServer, ServesEachDocumentWithItsTypeAndRefusesForeignHosts) {
  EXPECT_EQ(server_.host(), "127.0.0.1");
  // After the start this is the port really bound, not the 0 that was asked for, and url() is
  // built with it.
  EXPECT_GT(server_.port(), 0);
  EXPECT_EQ(server_.url(), "http://127.0.0.1:" + std::to_string(server_.port()) + "/");
  auto c = client();
  const struct {
    const char* path;
    const char* type;
    const char* contains;
  } documents[] = {{"/", "text/html; charset=utf-8", "id=\"devices\""},
                   {"/status.json", "application/json; charset=utf-8", "\"outcomes_pending\":2"},
                   {"/metrics", "text/plain; version=0.0.4; charset=utf-8", "vtq_phones{"}};
  for (const auto& d : documents) {
    SCOPED_TRACE(d.path);
    auto res = c.Get(d.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), d.type);
    EXPECT_NE(res->body.find(d.contains), std::string::npos);

    // Same connection, path and port as before; only the name in the Host header differs, so the
    // 403 can have no other cause.
    auto foreign = c.Get(d.path, {{"Host", "evil.example:" + std::to_string(server_.port())}});
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403);
    // The refusal must not carry any of the page's data along.
    EXPECT_EQ(foreign->body.find("SIM001"), std::string::npos);
  }
  for (const char* host : {"localhost", "10.1.2.3"}) {
    // The brackets make a std::string of the port part first; two plain character pointers cannot
    // be added.
    auto named = c.Get("/status.json", {{"Host", host + (":" + std::to_string(server_.port()))}});
    ASSERT_TRUE(named);
    EXPECT_EQ(named->status, 200) << host;
  }
  auto missing = c.Get("/nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

// The bind happens within start, on the caller's thread, so a port in use arrives as an exception
// there and not as a page that silently never answers.
TEST_F(StatusServer, BusyPortIsAnErrorTheCallerSees) {
  StatusPageServer second(parse_status_address(std::to_string(server_.port())), "0.1.1", clock_);
  try {
    second.start([] { return RunnerSnapshot{}; });
    // FAIL records the failure and returns, so the handler below does not see it.
    FAIL() << "a port in use was bound twice";
  } catch (const StatusPageError& e) {
    // The message has to name the port, as that is what an operator needs in order to find the
    // clash.
    EXPECT_NE(std::string(e.what()).find(std::to_string(server_.port())), std::string::npos);
  }
}

// The stream sends the snapshot at once, again after a change, and ends when the server stops.
TEST_F(StatusServer, EventStreamSendsSnapshotsOnChangeAndEndsOnStop) {
  std::mutex mutex;
  std::condition_variable cv;
  int messages = 0;
  std::string received;
  // Get returns only when the stream ends, so it runs on a thread of its own while the test
  // triggers changes.
  std::thread reader([&] {
    auto c = client();
    // Far longer than the 5 s allowed for the stop below, so that an end within that time must
    // come from the server and not from the client giving up.
    c.set_read_timeout(30s);
    // Pieces arrive in whatever sizes the connection delivers, and a message may be split between
    // two. The text is therefore collected and counted anew from its start each time, which is why
    // messages goes back to 0.
    c.Get("/events", [&](const char* data, std::size_t size) {
      std::lock_guard lock(mutex);
      received.append(data, size);
      std::size_t at = 0;
      messages = 0;
      while ((at = received.find("data: {", at)) != std::string::npos) ++messages, ++at;
      cv.notify_all();
      return true;
    });
  });
  // Waits until at least n messages have come in, or gives false after 10 s.
  const auto wait_for = [&](int n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 10s, [&] { return messages >= n; });
  };
  // No change has been notified yet, so this first message is the one sent on connecting.
  EXPECT_TRUE(wait_for(1));
  server_.notify_change();
  EXPECT_TRUE(wait_for(2));
  const auto before_stop = std::chrono::steady_clock::now();
  server_.stop();
  // Returns only once the client's request has ended; a stream left open by the stop would show in
  // the time measured next.
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - before_stop, 5s);
  std::lock_guard lock(mutex);
  EXPECT_NE(received.find("\"serial\":\"SIM001\""), std::string::npos) << received;
}

// Many changes in a burst reach a stream as a few snapshots, not one each.
TEST_F(StatusServer, EventStreamCoalescesBurstsOfChanges) {
  std::atomic<int> messages{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    auto c = client();
    c.Get("/events", [&](const char* data, std::size_t size) {
      if (std::string_view(data, size).find("data: ") != std::string_view::npos) ++messages;
      // Returning false ends the request, but this is looked at only when data arrives, hence the
      // extra change sent after done is set.
      return !done.load();
    });
  });
  while (messages.load() == 0) std::this_thread::sleep_for(5ms);
  for (int i = 0; i < 2000; ++i) server_.notify_change();
  // Time for the burst to go out in as many snapshots as the server makes of it before the stream
  // is told to end.
  std::this_thread::sleep_for(600ms);
  // Must be set before the last change: in the other order its snapshot could arrive while done is
  // still false, and the reader would wait on for data that no longer comes.
  done = true;
  server_.notify_change();
  reader.join();
  // The bounds leave room for timing: at least the snapshot on connecting and one for the changes,
  // at most five against more than 2000 notifications.
  EXPECT_LE(messages.load(), 5);
  EXPECT_GE(messages.load(), 2);
}

// Connections from a loopback address that send a request head one line at a time, a line every
// 100 ms on each, and never finish it.
class Dribblers {
 public:
  // Opens all connections before the sending thread starts, so the list of descriptors no longer
  // changes once two threads read it.
  Dribblers(const char* source, int port, int count) {
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      EXPECT_GE(fd, 0);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &from.sin_addr);
      // Binding before connecting sets the address the server sees as the client's. Linux accepts
      // any 127.x.y.z here without setup, which lets one machine play several clients; the port
      // stays 0, so the system picks one.
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << source;
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<std::uint16_t>(port));
      ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
      EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
      // Kept in the order of opening, as cut(0) has to mean the oldest connection.
      fds_.push_back(fd);
    }
    sender_ = std::thread([this] {
      // The first line is the request line and each later one a new header. The empty line that
      // would end the head is never sent, so bytes keep coming while the request stays incomplete.
      for (int line = 0; !done_; ++line) {
        const std::string text = line == 0 ? "GET /status.json HTTP/1.1\r\n"
                                           : "X-Slow-" + std::to_string(line) + ": 1\r\n";
        // The server is expected to close some of these connections. Without MSG_NOSIGNAL, sending
        // on a closed one would raise SIGPIPE and end the whole test process; the error returned
        // instead is ignored.
        for (int fd : fds_) ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  ~Dribblers() {
    // The thread is told to stop and joined before the descriptors are closed; otherwise it could
    // send on a number already closed, or reused for something else. The join may take the rest of
    // one 100 ms pause.
    done_ = true;
    sender_.join();
    for (int fd : fds_) ::close(fd);
  }
  // Connections the server has answered or closed.
  int cut_off() const {
    int n = 0;
    for (std::size_t i = 0; i < fds_.size(); ++i) n += cut(i) ? 1 : 0;
    return n;
  }
  // Whether the i-th connection (in the order they were opened) was answered or closed.
  bool cut(std::size_t i) const {
    // With a timeout of 0 this only looks. A connection counts as readable when an answer has
    // arrived and also when the other side has closed it, and poll reports errors and hang-ups
    // unasked, so a reset counts too.
    pollfd p{fds_.at(i), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  std::vector<int> fds_;
  std::atomic<bool> done_{false};
  std::thread sender_;
};

// Uses the steady clock, which a change of the system time does not move.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Six connections from the requester's own address dribble their headers, more than there are
// serving threads: its complete request is answered while all six are still open, as heads are
// read before they take a thread; then each is cut off at the request deadline although bytes
// keep coming.
TEST(StatusServerLimits, DribblingHeadsHoldNoThreadAndEndAtTheDeadline) {
  testing::FakeClock clock;
  StatusServerLimits limits;
  // Short, so that the test is quick, and still far beyond what answering one request takes.
  limits.request_deadline = 3s;
  StatusPageServer server(parse_status_address("0"), "0.1.1", clock, limits);
  server.start([] { return known_snapshot(); });
  const auto start = std::chrono::steady_clock::now();
  Dribblers slow("127.0.0.1", server.port(), 6);
  // Gives each connection time for a few of its lines, so the server is already reading them when
  // the real request comes.
  std::this_thread::sleep_for(300ms);

  httplib::Client c("127.0.0.1", server.port());
  c.set_read_timeout(10s);
  auto res = c.Get("/status.json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Read right after the answer, well before the 3 s are over: no dribbler had to go first.
  EXPECT_EQ(slow.cut_off(), 0) << "answered only once slow clients were cut off";

  // The fake clock is not moved in this test, so the deadline has to run on real time.
  EXPECT_TRUE(testing::eventually([&] { return slow.cut_off() == 6; }, 10s));
  // Measured from before the connections were opened, so a connection cut off too early would show
  // as less than 3 s.
  EXPECT_GE(seconds_since(start), 3.0);
}

// Past the cap on connections not yet served, the address holding the most of them loses its
// oldest: a flood closes its own connections, not another client's slow head nor a new request.
TEST(StatusServerLimits, PastTheWaitingCapTheBusiestAddressLosesItsOldest) {
  testing::FakeClock clock;
  StatusServerLimits limits;
  limits.request_deadline = 60s;  // far off: here only the cap closes connections
  // Filled exactly by the three and the one opened below.
  limits.waiting_connections = 4;
  StatusPageServer server(parse_status_address("0"), "0.1.1", clock, limits);
  server.start([] { return known_snapshot(); });
  // This address holds three of the four places, and its connections are opened first, so its
  // first one is the oldest.
  Dribblers flood("127.0.0.2", server.port(), 3);
  Dribblers other("127.0.0.3", server.port(), 1);

  // The fifth connection, from a third address, is over the cap.
  httplib::Client c("127.0.0.1", server.port());
  c.set_read_timeout(10s);
  auto res = c.Get("/status.json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(flood.cut(0));
  // One closed connection brings five back to four, so nothing more may be cut.
  EXPECT_FALSE(flood.cut(1));
  EXPECT_FALSE(flood.cut(2));
  EXPECT_FALSE(other.cut(0));
}

// Clients in the middle of their request (the node's own deadline far off) and a stream do not
// hold a stop.
TEST_F(StatusServer, StopEndsWithinTwoSecondsWhateverClientsDo) {
  // The dribblers wait for the head reader, the stream holds a serving thread.
  Dribblers slow("127.0.0.2", server_.port(), 2);
  Dribblers slower("127.0.0.3", server_.port(), 1);
  std::thread stream([&] {
    auto c = client();
    // The receiver asks for more every time, so the client never ends the stream by itself.
    c.Get("/events", [](const char*, std::size_t) { return true; });
  });
  // Lets the stream get under way and the heads begin to arrive, so that the stop meets them all
  // in progress.
  std::this_thread::sleep_for(300ms);
  const auto before_stop = std::chrono::steady_clock::now();
  server_.stop();
  EXPECT_LT(seconds_since(before_stop), 2.0);
  // Joined after the time is taken, so the measured figure is that of stop() alone.
  stream.join();
}

}  // namespace
}  // namespace vtq
