// The runs on the status page's server: addresses that reach nothing outside the runs index, files
// served by kind within their limits, the runs list and a run's page data, and an attempt's
// archive that unpacks into the attempt folder.

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "agent/runner/run_index.h"
#include "agent/status/attempt_tar.h"
#include "agent/status/run_pages.h"
#include "agent/status/status_page_server.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace vtq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const auto T0 = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797382000000));
const std::string PNG = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of a picture";
const std::string SECRET = "TOP-SECRET-OUTSIDE-THE-DATA-DIRECTORY";

void write(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// tar from the system, as an operator unpacks the download.
fs::path system_tar() {
  for (const char* candidate : {"/usr/bin/tar", "/bin/tar"})
    if (access(candidate, X_OK) == 0) return candidate;
  return {};
}

// A data directory with one finished run "r1" (one attempt: a dump whose text holds markup, a
// screenshot, a file that only claims to be one, a note, the journal with a kept pull and a
// failed command, the main price) and one run whose run_id needs escaping, served on loopback.
// A file beside the data directory must never be reached.
class RunPages : public ::testing::Test {
 protected:
  void SetUp() override {
    write(tmp.path() / "secret.txt", SECRET);
    attempt = data / "runs" / "r1" / "attempt_01";
    write(attempt / "detail_snapshot.xml",
          R"(<hierarchy><node text="&lt;script&gt;alert(1)&lt;/script&gt;" )"
          R"(bounds="[0,0][1080,2400]"/></hierarchy>)");
    write(attempt / "detail_snapshot.png", PNG);
    write(attempt / "fake.png", "<html><script>alert(1)</script></html>");
    write(attempt / "detail_open_01.xml.error.txt", "dump failed");
    write(attempt / "unknown.bin", "?");
    write(attempt / "main_price.json",
          R"({"dump":"detail_snapshot.xml","screenshot":"detail_snapshot.png",)"
          R"("bounds":[48,1180,300,1260],"text":"¥899","price":89900,"screen":[1080,2400]})");
    write(attempt / "journal" / "0002_detail_snapshot.xml", "<hierarchy/>");
    write(attempt / "journal.jsonl",
          R"({"t":0.0,"d":0.05,"args":["-s","PH1","shell","input","keyevent","WAKEUP"],)"
          R"("exit":0,"out":"","err":""})"
          "\n"
          R"({"t":0.05,"d":0.4,"args":["-s","PH1","pull","/sdcard/__vtq_ui.xml",")" +
              attempt.string() +
              R"(/detail_snapshot.xml"],"exit":0,"out":"","err":"",)"
              R"("file":"journal/0002_detail_snapshot.xml"})"
              "\n"
              R"({"t":0.5,"d":8.0,"args":["-s","PH1","shell","uiautomator","dump"],"exit":-1,)"
              R"("timed_out":true,"out":"","err":"killed"})"
              "\n");
    // A dump over the size a dump is served up to, without writing its bytes.
    { std::ofstream(attempt / "huge.xml"); }
    fs::resize_file(attempt / "huge.xml", (16ull << 20) + 1);
    index.run_started("r1", "PH1", "晨雾", T0);
    index.run_ended("r1", Json{{"lowest_price", 64900}}, "", T0 + 30s);
    write(data / "runs" / "夜 07" / "attempt_01" / "home_01.xml", "<hierarchy/>");
    index.run_started("夜 07", "PH2", "", T0 + 60s);
    index.run_ended("夜 07", std::nullopt, "未能打开商品详情页", T0 + 70s);
    server.start([] { return RunnerSnapshot{}; }, &index);
  }
  void TearDown() override { server.stop(); }

  httplib::Result get(const std::string& target) {
    httplib::Client client("127.0.0.1", server.port());
    client.set_url_encode(false);  // the targets go out exactly as written
    return client.Get(target.c_str());
  }

  testing::TempDir tmp;
  fs::path data = tmp.path() / "data";
  fs::path attempt;
  RunIndex index{data};
  StatusPageServer server{parse_status_address("0"), "0.1.1"};
};

// Whatever a request spells, it reaches only the runs the index holds and the files their
// attempt folders list: every other address answers 404 and shows nothing from outside.
TEST_F(RunPages, AddressesOutsideTheIndexAnswer404AndReadNothing) {
  ASSERT_EQ(get("/runs/r1")->status, 200);
  const char* rows[] = {
      "/runs/..",
      "/runs/../secret.txt",
      "/runs/../../secret.txt",
      "/runs/%2e%2e",
      "/runs/%2E%2E/secret.txt",
      "/runs/%2e%2e%2f%2e%2e%2fsecret.txt",
      "/runs/r1%2F..%2F..%2F..%2Fsecret.txt",
      "/runs/r1%2Fattempt_01",
      "/runs/r1/",
      "/runs/",
      "/runs/r1%00",
      "/runs/%00",
      "/runs/r1%00/detail.json",
      "/runs/r1/files/attempt_01/%00",
      "/runs/r1/files/attempt_01/detail_snapshot.xml%00.png",
      "/runs/r1/files/attempt_01/..%2F..%2F..%2F..%2Fsecret.txt",
      "/runs/r1/files/attempt_01/../../../../secret.txt",
      "/runs/r1/files/attempt_01/%2e%2e",
      "/runs/r1/files/..%2F..%2F..%2F/secret.txt",
      "/runs/r1/files/%2e%2e/%2e%2e",
      "/runs/r1/files/attempt_01/journal/..%2Fjournal.jsonl",
      "/runs/r1/files/attempt_01/journal/%2e%2e/journal.jsonl",
      "/runs/r1/files/attempt_01/journal",
      "/runs/r1/files/attempt_01",
      "/runs/r1/files/attempt_01/run.json",
      "/runs/r1/files/attempt_1/detail_snapshot.xml",
      "/runs/r1/files/attempt_01/unknown.bin",
      "/runs/r1/files/attempt_01/fake.png",
      "/runs/r1/attempt_02.tar",
      "/runs/r1/..%2Fattempt_01.tar",
      "/runs/r1/attempt_01",
      "/runs/r1/detail.json/x",
      "/runs/unknown",
      "/runs/unknown/detail.json",
      "/runs/%E5%A4%9C%2007%2F..%2Fr1",
      "/runs/r1%",
      "/runs/r1%2",
      "/runs/r1%zz",
  };
  for (const char* target : rows) {
    SCOPED_TRACE(target);
    const auto res = get(target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body.find(SECRET), std::string::npos);
    EXPECT_EQ(res->body.find("alert"), std::string::npos);
  }
}

// Dumps and notes go out as plain text to be saved, never to be rendered; only a real PNG goes out
// as a picture; a file beyond its kind's limit is refused; the run page has the main page's
// policy.
TEST_F(RunPages, FilesAreServedByTheirKindWithinTheirLimits) {
  const struct {
    std::string target;
    int status;
    std::string type;
    std::string disposition;  // empty: none
    std::string body;         // empty: not compared
  } rows[] = {
      {"/runs/r1/files/attempt_01/detail_snapshot.xml", 200, "text/plain; charset=utf-8",
       "attachment; filename=\"detail_snapshot.xml\"", read(attempt / "detail_snapshot.xml")},
      {"/runs/r1/files/attempt_01/journal/0002_detail_snapshot.xml", 200,
       "text/plain; charset=utf-8", "attachment; filename=\"0002_detail_snapshot.xml\"",
       "<hierarchy/>"},
      {"/runs/r1/files/attempt_01/journal.jsonl", 200, "text/plain; charset=utf-8",
       "attachment; filename=\"journal.jsonl\"", read(attempt / "journal.jsonl")},
      {"/runs/r1/files/attempt_01/detail_open_01.xml.error.txt", 200, "text/plain; charset=utf-8",
       "attachment; filename=\"detail_open_01.xml.error.txt\"", "dump failed"},
      {"/runs/r1/files/attempt_01/main_price.json", 200, "text/plain; charset=utf-8",
       "attachment; filename=\"main_price.json\"", ""},
      {"/runs/r1/files/attempt_01/detail_snapshot.png", 200, "image/png", "", PNG},
      {"/runs/%E5%A4%9C%2007/files/attempt_01/home_01.xml", 200, "text/plain; charset=utf-8",
       "attachment; filename=\"home_01.xml\"", "<hierarchy/>"},
      {"/runs/r1/files/attempt_01/huge.xml", 403, "text/plain; charset=utf-8", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    const auto res = get(row.target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, row.status);
    EXPECT_EQ(res->get_header_value("Content-Type"), row.type);
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res->get_header_value("Content-Disposition"), row.disposition);
    if (!row.body.empty()) {
      EXPECT_EQ(res->body, row.body);
    }
  }
  httplib::Client client("127.0.0.1", server.port());
  const auto main_page = client.Get("/");
  const auto run_page = get("/runs/r1");
  ASSERT_TRUE(main_page && run_page);
  EXPECT_EQ(run_page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_FALSE(run_page->get_header_value("Content-Security-Policy").empty());
  EXPECT_EQ(run_page->get_header_value("Content-Security-Policy"),
            main_page->get_header_value("Content-Security-Policy"));
  // The page is the same for every run: it carries nothing of the run itself.
  EXPECT_EQ(run_page->body.find("r1"), std::string::npos);
}

// /runs.json: the documented members in their order, newest first, pages cut by their cursor.
TEST_F(RunPages, RunsListIsTheDocumentedDocumentInPages) {
  const auto first = get("/runs.json?limit=1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->get_header_value("Content-Type"), "application/json; charset=utf-8");
  const auto page = nlohmann::ordered_json::parse(first->body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : page.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "complete", "total", "runs", "next"}));
  EXPECT_EQ(page["schema"], 1);
  EXPECT_EQ(page["total"], 2);
  ASSERT_EQ(page["runs"].size(), 1u);
  const auto& run = page["runs"][0];
  keys.clear();
  for (const auto& [key, value] : run.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"run_id", "url", "serial", "title", "started_at",
                                            "started_at_ms", "duration_seconds", "running",
                                            "outcome", "price", "price_text", "error", "attempts",
                                            "delivery", "pruned"}));
  EXPECT_EQ(run["run_id"], "夜 07");
  EXPECT_EQ(run["url"], "runs/%E5%A4%9C%2007");
  EXPECT_EQ(run["duration_seconds"], 10);
  EXPECT_EQ(run["outcome"], "failure");
  EXPECT_EQ(run["error"], "未能打开商品详情页");
  EXPECT_EQ(run["price"], nullptr);
  EXPECT_EQ(run["delivery"], nullptr);
  ASSERT_TRUE(page["next"].is_string());

  const auto second = get("/runs.json?limit=1&before=" + page["next"].get<std::string>());
  ASSERT_TRUE(second);
  const auto older = nlohmann::json::parse(second->body);
  ASSERT_EQ(older["runs"].size(), 1u);
  EXPECT_EQ(older["runs"][0]["run_id"], "r1");
  EXPECT_EQ(older["runs"][0]["price"], 64900);
  EXPECT_EQ(older["runs"][0]["price_text"], "¥649");
  EXPECT_EQ(older["runs"][0]["attempts"], 1);
  EXPECT_EQ(older["next"], nullptr);

  for (const char* bad : {"/runs.json?limit=0", "/runs.json?limit=-1", "/runs.json?limit=ten"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(get(bad)->status, 400);
  }
}

// A run's page data: each attempt's timeline from its journal (without the phone's serial or this
// machine's paths), its screenshots, its last dump, its main price and its archive, every address
// relative to the run's page.
TEST_F(RunPages, RunDataHasEachAttemptsTimelineScreensDumpsAndMainPrice) {
  const auto res = get("/runs/r1/detail.json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const auto detail = nlohmann::json::parse(res->body);
  EXPECT_EQ(detail["run"]["run_id"], "r1");
  ASSERT_EQ(detail["attempts"].size(), 1u);
  const auto& a = detail["attempts"][0];
  EXPECT_EQ(a["name"], "attempt_01");
  EXPECT_EQ(a["archive"], "r1/attempt_01.tar");
  ASSERT_EQ(a["steps"].size(), 3u);
  EXPECT_EQ(a["steps"][0], nlohmann::json::parse(R"({"t":0.0,"d":0.05,
      "command":"shell input keyevent WAKEUP","exit":0,"timed_out":false,"err":"","file":null})"));
  EXPECT_EQ(a["steps"][1]["command"], "pull /sdcard/__vtq_ui.xml detail_snapshot.xml");
  EXPECT_EQ(a["steps"][1]["file"]["url"], "r1/files/attempt_01/journal/0002_detail_snapshot.xml");
  EXPECT_EQ(a["steps"][2]["timed_out"], true);
  EXPECT_EQ(a["steps"][2]["err"], "killed");
  EXPECT_EQ(a["steps_left_out"], 0);
  ASSERT_FALSE(a["screenshots"].empty());
  EXPECT_EQ(a["screenshots"][0]["url"], "r1/files/attempt_01/detail_snapshot.png");
  EXPECT_EQ(a["main_price"]["bounds"], nlohmann::json::parse("[48,1180,300,1260]"));
  ASSERT_TRUE(a["last_dump"].is_object());
  std::map<std::string, nlohmann::json> files;
  for (const auto& f : a["files"]) files[f["name"]] = f;
  EXPECT_EQ(files["detail_snapshot.xml"]["kind"], "dump");
  EXPECT_EQ(files["huge.xml"]["url"], nullptr);  // beyond the limit: listed, not linked
  EXPECT_EQ(files["unknown.bin"]["url"], nullptr);
  EXPECT_EQ(files.count("journal"), 0u);

  const auto escaped = nlohmann::json::parse(get("/runs/%E5%A4%9C%2007/detail.json")->body);
  EXPECT_EQ(escaped["error"], "未能打开商品详情页");
  EXPECT_EQ(escaped["attempts"][0]["last_dump"]["url"],
            "%E5%A4%9C%2007/files/attempt_01/home_01.xml");
  EXPECT_TRUE(escaped["attempts"][0]["screenshots"].empty());
}

// The archive of an attempt, unpacked by tar, is the attempt folder byte for byte, its journal's
// folder included; an archive made from files that changed since they were listed keeps the
// size it announced.
TEST_F(RunPages, AttemptArchiveUnpacksIntoTheAttemptFolder) {
  const fs::path tar = system_tar();
  ASSERT_FALSE(tar.empty()) << "tar is not installed";
  fs::remove(attempt / "huge.xml");  // not worth a megabyte of zeros here
  const auto res = get("/runs/r1/attempt_01.tar");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/x-tar");
  EXPECT_EQ(res->get_header_value("Content-Disposition"),
            "attachment; filename=\"r1_attempt_01.tar\"");
  EXPECT_EQ(res->body.size() % 512, 0u);
  const fs::path out = tmp.path() / "unpacked";
  fs::create_directories(out);
  write(tmp.path() / "a.tar", res->body);
  testing::ChildProcess untar(
      {tar.string(), "-xf", (tmp.path() / "a.tar").string(), "-C", out.string()}, {},
      tmp.path() / "tar.log");
  ASSERT_EQ(untar.wait(60s), std::optional<int>(0)) << untar.output();
  std::vector<fs::path> top;
  for (const auto& entry : fs::directory_iterator(out)) top.push_back(entry.path().filename());
  EXPECT_EQ(top, std::vector<fs::path>{"attempt_01"});
  std::vector<std::string> unpacked;
  for (const auto& entry : fs::recursive_directory_iterator(out / "attempt_01")) {
    const auto relative = fs::relative(entry.path(), out / "attempt_01").generic_string();
    unpacked.push_back(relative);
    if (entry.is_regular_file()) {
      EXPECT_EQ(read(entry.path()), read(attempt / relative)) << relative;
    }
  }
  std::sort(unpacked.begin(), unpacked.end());
  std::vector<std::string> original;
  for (const auto& entry : fs::recursive_directory_iterator(attempt))
    original.push_back(fs::relative(entry.path(), attempt).generic_string());
  std::sort(original.begin(), original.end());
  EXPECT_EQ(unpacked, original);

  // Listed at 10 and 3 bytes; now 4 and 8 bytes long.
  write(tmp.path() / "shrunk", "abcd");
  write(tmp.path() / "grown", "12345678");
  // A long path goes in two parts of the header; a name no header can hold is left out.
  const std::string deep = "a/" + std::string(60, 'd') + "/" + std::string(60, 'n');
  TarStream stream({{"a", std::nullopt, 0, 0},
                    {"a/shrunk", tmp.path() / "shrunk", 10, 0},
                    {"a/grown", tmp.path() / "grown", 3, 0},
                    {deep, tmp.path() / "grown", 8, 0},
                    {"a/" + std::string(120, 'x'), tmp.path() / "grown", 8, 0}});
  std::string archive;
  char chunk[700];
  for (std::size_t n; (n = stream.read(chunk, sizeof chunk)) != 0;) archive.append(chunk, n);
  EXPECT_EQ(archive.size(), stream.size());
  write(tmp.path() / "b.tar", archive);
  const fs::path changed = tmp.path() / "changed";
  fs::create_directories(changed);
  testing::ChildProcess untar_changed(
      {tar.string(), "-xf", (tmp.path() / "b.tar").string(), "-C", changed.string()}, {},
      tmp.path() / "tar.log");
  ASSERT_EQ(untar_changed.wait(60s), std::optional<int>(0)) << untar_changed.output();
  EXPECT_EQ(read(changed / "a" / "shrunk"), std::string("abcd") + std::string(6, '\0'));
  EXPECT_EQ(read(changed / "a" / "grown"), "123");
  EXPECT_EQ(read(changed / deep), "12345678");
  EXPECT_FALSE(fs::exists(changed / "a" / std::string(120, 'x')));
}

}  // namespace
}  // namespace vtq
