#include "agent/cloud/tolvek_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
// The fault servers below keep writing after the client has given up; a write to the closed
// connection must fail rather than raise SIGPIPE in the test process.
#define CPPHTTPLIB_SEND_FLAGS MSG_NOSIGNAL
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/cloud/proxy_route.h"
#include "support/temp_dir.h"

namespace vtq {
namespace {

constexpr const char* kToken = "tok-0123456789-secret";
// What a loaded machine or a sanitizer build may add to a request's time before the test calls
// it too slow: a time bound here catches a client that ignores its limit or a stop, which runs
// to the 30 s phase or 60 s total limit, never a slow machine.
constexpr double kLoadAllowance = 8.0;

struct Seen {
  std::string method;
  std::string path;
  std::string target;
  std::string body;
  std::string token;
  std::string user_agent;
  std::string content_type;
  std::optional<std::string> idempotency_key;
  std::string host;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

// A loopback server that records every request and answers with `reply`.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::unique_ptr<httplib::Server> server = nullptr)
      : server_(server ? std::move(server) : std::make_unique<httplib::Server>()) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Reply r;
      {
        std::lock_guard lock(mutex_);
        seen_.push_back({req.method, req.path, req.target, req.body,
                         req.get_header_value("X-Agent-Token"), req.get_header_value("User-Agent"),
                         req.get_header_value("Content-Type"),
                         req.has_header("Idempotency-Key")
                             ? std::optional(req.get_header_value("Idempotency-Key"))
                             : std::nullopt,
                         req.get_header_value("Host")});
        r = reply_;
      }
      res.status = r.status;
      if (!r.body.empty()) res.set_content(r.body, r.content_type.c_str());
      if (r.status / 100 == 3) res.set_header("Location", "/elsewhere");
    };
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
  }
  ~LoopbackServer() {
    server_->stop();
    thread_.join();
  }

  std::string url(const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
  }
  int port() const { return port_; }
  void answer(Reply r) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(r);
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  Reply reply_;
  std::vector<Seen> seen_;
};

// A port on which nothing listens (bound once, then released).
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(TolvekClientTest, HeartbeatPathFollowsTheServerAddressPath) {
  LoopbackServer server;
  server.answer({200, R"({"poll_interval_seconds": 12})"});
  const struct {
    std::string suffix;
    std::string path;
  } cases[] = {{"/api/", "/api/agent/heartbeat"},
               {"/api", "/api/agent/heartbeat"},
               {"", "/agent/heartbeat"},
               {"///", "/agent/heartbeat"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    TolvekClient client(server.url() + c.suffix, kToken);
    const auto answer = client.heartbeat(Json::object());
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ((*answer)["poll_interval_seconds"], 12);
    EXPECT_EQ(server.seen().back().path, c.path);
    client.close();
  }
}

TEST(TolvekClientTest, EveryRequestCarriesTheHeadersAndOrderedJsonBody) {
  LoopbackServer server;
  TolvekClient client(server.url() + "/api", kToken);
  Json payload = Json::object();
  payload["version"] = "0.1.1";
  payload["platform"] = "linux";
  payload["platform_release"] = "Linux 6";
  payload["devices"] = Json::array();
  payload["last_error"] = nullptr;
  client.heartbeat(payload);
  client.next_task();
  client.push_result("r1", Json{{"device_serial", "S"}}, "out-1");
  client.push_failure("r1", Json{{"error", "坏了"}}, "out-2");

  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& s : seen) {
    SCOPED_TRACE(s.path);
    EXPECT_EQ(s.token, kToken);
    EXPECT_EQ(s.user_agent, "vornelle-tolvek-agent");
  }
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].body,
            R"({"version":"0.1.1","platform":"linux","platform_release":"Linux 6","devices":[],)"
            R"("last_error":null})");
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].path, "/api/agent/tasks/next");
  EXPECT_EQ(seen[2].path, "/api/agent/runs/r1/result");
  EXPECT_EQ(seen[2].idempotency_key, "out-1");
  EXPECT_EQ(seen[3].path, "/api/agent/runs/r1/failed");
  EXPECT_EQ(seen[3].idempotency_key, "out-2");
  EXPECT_FALSE(seen[0].idempotency_key.has_value());
  EXPECT_FALSE(seen[1].idempotency_key.has_value());
  EXPECT_EQ(Json::parse(seen[3].body)["error"], "坏了");
}

TEST(TolvekClientTest, IdempotencyKeyIsLeftOutWhenEmptyOrUnsafe) {
  LoopbackServer server;
  TolvekClient client(server.url(), kToken);
  client.push_result("r1", Json::object(), "");
  client.push_failure("r1", Json::object(), "k\r\nX-Admin: 1");
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);  // both postings still go out
  for (const auto& s : seen) EXPECT_FALSE(s.idempotency_key.has_value()) << s.path;
}

TEST(TolvekClientTest, RunIdIsOnePercentEncodedPathSegment) {
  LoopbackServer server;
  TolvekClient client(server.url(), kToken);
  client.push_result("../a b/c?d", Json::object(), "");
  EXPECT_EQ(server.seen().back().target, "/agent/runs/..%2Fa%20b%2Fc%3Fd/result");
}

TEST(TolvekClientTest, PushLogsSendsEntriesAndNothingWhenEmpty) {
  LoopbackServer server;
  TolvekClient client(server.url(), kToken);
  client.push_logs("r1", Json::array());
  EXPECT_TRUE(server.seen().empty());
  client.push_logs("r1", Json::array({Json{{"line", "x"}}}));
  ASSERT_EQ(server.seen().size(), 1u);
  EXPECT_EQ(server.seen()[0].path, "/agent/runs/r1/logs");
  EXPECT_EQ(server.seen()[0].body, R"({"entries":[{"line":"x"}]})");
}

TEST(TolvekClientTest, PostingsIgnoreTheAnswerBodyAndErrorsKeepTheStatus) {
  LoopbackServer server;
  TolvekClient client(server.url(), kToken);
  server.answer({200, "<html>ok</html>", "text/html"});
  EXPECT_NO_THROW(client.push_result("r1", Json::object(), ""));
  EXPECT_NO_THROW(client.push_failure("r1", Json::object(), ""));
  server.answer({404, R"({"detail":"no such run"})"});
  try {
    client.push_result("r1", Json::object(), "");
    ADD_FAILURE() << "no ServerError";
  } catch (const ServerError& e) {
    EXPECT_EQ(e.status(), 404);
    EXPECT_EQ(std::string(e.what()), "404 no such run");
  }
}

enum class Outcome { kAbsent, kValue, kRejected, kServerError, kFormatError };

TEST(TolvekClientTest, StatusMapping) {
  const std::string thousand(1000, 'x');
  std::string long_chinese;
  for (int i = 0; i < 400; ++i) long_chinese += "价";
  std::string chinese_300;
  for (int i = 0; i < 300; ++i) chinese_300 += "价";
  LoopbackServer server;

  const struct {
    Reply reply;
    Outcome outcome;
    std::string message;  // error message, or the answer's dump
  } cases[] = {
      {{401, R"({"detail":"令牌无效"})"}, Outcome::kRejected, "令牌无效"},
      {{403, ""}, Outcome::kRejected, ""},
      {{426, R"({"detail":"请升级"})"}, Outcome::kRejected, "请升级"},
      {{500, R"({"detail":"令牌无效"})"}, Outcome::kServerError, "500 令牌无效"},
      {{502, thousand, "text/html"}, Outcome::kServerError, "502 " + thousand.substr(0, 300)},
      {{400, R"({"error":"x"})"}, Outcome::kServerError, R"(400 {"error":"x"})"},
      {{404, "[1,2]"}, Outcome::kServerError, "404 [1,2]"},
      {{500, R"({"detail":{"code":7}})"}, Outcome::kServerError, R"(500 {"code":7})"},
      {{503, ""}, Outcome::kServerError, "503 "},
      {{500, long_chinese, "text/plain"}, Outcome::kServerError, "500 " + chinese_300},
      {{500,
        "\xff\xfe"
        "ab",
        "text/plain"},
       Outcome::kServerError,
       "500 \uFFFD\uFFFDab"},
      {{204, ""}, Outcome::kAbsent, ""},
      {{200, ""}, Outcome::kAbsent, ""},
      {{200, "null"}, Outcome::kAbsent, ""},
      {{200, R"({"b":1,"a":2})"}, Outcome::kValue, R"({"b":1,"a":2})"},
      {{200, "0"}, Outcome::kValue, "0"},
      {{200, "<html>", "text/html"}, Outcome::kFormatError, ""},
      {{302, ""},
       Outcome::kServerError,
       "302 云端要求转向（" + server.url() + "/elsewhere），节点不跟随转向"},
  };
  TolvekClient client(server.url(), kToken);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.reply.status) + " " + c.reply.body.substr(0, 40));
    server.answer(c.reply);
    switch (c.outcome) {
      case Outcome::kAbsent:
        EXPECT_FALSE(client.next_task().has_value());
        break;
      case Outcome::kValue: {
        const auto answer = client.next_task();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->dump(), c.message);
        break;
      }
      case Outcome::kRejected:
        try {
          client.next_task();
          ADD_FAILURE() << "no AgentRejected";
        } catch (const AgentRejected& e) {
          EXPECT_EQ(e.what(), c.message);
        }
        break;
      case Outcome::kServerError:
        try {
          client.next_task();
          ADD_FAILURE() << "no ServerError";
        } catch (const ServerError& e) {
          EXPECT_EQ(e.what(), c.message);
        }
        break;
      case Outcome::kFormatError:
        EXPECT_THROW(client.next_task(), ResponseFormatError);
        break;
    }
  }
  // The redirect was answered, not followed.
  for (const auto& s : server.seen()) EXPECT_NE(s.path, "/elsewhere");
}

TEST(TolvekClientTest, RedirectsAreNeverFollowedAndDeliverNothing) {
  LoopbackServer server;
  TolvekClient client(server.url(), kToken);
  const Json entries = Json::array({Json{{"line", "x"}}});
  const struct {
    const char* name;
    std::function<void()> call;
  } calls[] = {
      {"heartbeat", [&] { client.heartbeat(Json::object()); }},
      {"next_task", [&] { client.next_task(); }},
      {"push_result", [&] { client.push_result("r1", Json::object(), ""); }},
      {"push_failure", [&] { client.push_failure("r1", Json::object(), ""); }},
      {"push_logs", [&] { client.push_logs("r1", entries); }},
  };
  for (const int status : {301, 302, 303, 307, 308}) {
    for (const std::string& body : {std::string(), std::string(R"({"ok":true})")}) {
      server.answer({status, body});
      for (const auto& c : calls) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(status) + " " + body);
        try {
          c.call();
          ADD_FAILURE() << "no ServerError";
        } catch (const ServerError& e) {
          EXPECT_EQ(e.status(), status);
          EXPECT_EQ(std::string(e.what()).rfind(std::to_string(status) + " 云端要求转向", 0), 0u)
              << e.what();
        }
      }
    }
  }
  for (const auto& s : server.seen()) EXPECT_NE(s.path, "/elsewhere");
}

// A loopback server whose every answer is written by `handler`. Handlers that hold a request
// open wait on release(), which the destructor calls so that the server can stop.
class FaultServer {
 public:
  using Handler = std::function<void(FaultServer&, const httplib::Request&, httplib::Response&)>;

  explicit FaultServer(Handler handler) : handler_(std::move(handler)) {
    auto route = [this](const httplib::Request& req, httplib::Response& res) {
      handler_(*this, req, res);
    };
    server_.Get(".*", route);
    server_.Post(".*", route);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FaultServer() {
    release();
    server_.stop();
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Blocks until release() or `limit`, whichever comes first.
  void wait_for_release(std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    released_cv_.wait_for(lock, limit, [this] { return released_; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_cv_.notify_all();
  }

 private:
  Handler handler_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;  // guards released_
  std::condition_variable released_cv_;
  bool released_ = false;
};

// A request never answered: the server holds it open until it is torn down.
void never_answer(FaultServer& server, const httplib::Request&, httplib::Response&) {
  server.wait_for_release();
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

constexpr ClientLimits kTestLimits{std::chrono::seconds(1), 1024};

TEST(TolvekClientTest, LimitsEndARequestAsServerErrors) {
  using namespace std::chrono_literals;
  const std::string exactly_at_limit =
      '"' + std::string(kTestLimits.max_answer_bytes - 2, 'a') + '"';
  const struct {
    const char* name;
    FaultServer::Handler handler;
    bool posting;          // push_result instead of next_task
    std::string expected;  // the error message; empty when the request succeeds
  } cases[] = {
      // One byte every 200 ms never stalls the transfer, yet it would take 20 s to finish.
      {"dripping body",
       [](FaultServer&, const httplib::Request&, httplib::Response& res) {
         res.set_content_provider(100, "application/json",
                                  [](size_t, size_t, httplib::DataSink& sink) {
                                    std::this_thread::sleep_for(200ms);
                                    return sink.write(" ", 1);
                                  });
       },
       false, "无法连接云端（timeout）"},
      {"endless chunked body",
       [](FaultServer&, const httplib::Request&, httplib::Response& res) {
         res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
           const std::string chunk(256, ' ');
           return sink.write(chunk.data(), chunk.size());
         });
       },
       false, "无法连接云端（too_large）"},
      {"endless chunked body to a posting",
       [](FaultServer&, const httplib::Request&, httplib::Response& res) {
         res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
           const std::string chunk(256, 'x');
           return sink.write(chunk.data(), chunk.size());
         });
       },
       true, "无法连接云端（too_large）"},
      {"announced length over the limit",
       [](FaultServer&, const httplib::Request&, httplib::Response& res) {
         res.set_content(std::string(kTestLimits.max_answer_bytes + 1, ' '), "application/json");
       },
       false, "无法连接云端（too_large）"},
      {"error answer over the limit",
       [](FaultServer&, const httplib::Request&, httplib::Response& res) {
         res.status = 500;
         res.set_content(std::string(4 * kTestLimits.max_answer_bytes, 'x'), "text/plain");
       },
       true, "无法连接云端（too_large）"},
      {"body exactly at the limit",
       [&](FaultServer&, const httplib::Request&, httplib::Response& res) {
         res.set_content(exactly_at_limit, "application/json");
       },
       false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultServer server(c.handler);
    TolvekClient client(server.url(), kToken, true, kTestLimits);
    const auto start = std::chrono::steady_clock::now();
    try {
      if (c.posting) {
        client.push_result("r1", Json::object(), "");
      } else {
        const auto answer = client.next_task();
        if (c.expected.empty()) {
          ASSERT_TRUE(answer.has_value());
          EXPECT_EQ(answer->get<std::string>().size(), kTestLimits.max_answer_bytes - 2);
        }
      }
      EXPECT_TRUE(c.expected.empty()) << "no ServerError";
    } catch (const ServerError& e) {
      EXPECT_EQ(std::string(e.what()), c.expected);
      EXPECT_FALSE(e.status().has_value());
    }
    EXPECT_LT(seconds_since(start), 2.0 + kLoadAllowance);
  }
}

TEST(TolvekClientTest, StopEndsARequestInFlightAfterItsGrace) {
  FaultServer server(never_answer);
  TolvekClient client(server.url(), kToken);
  std::atomic<bool> stop{false};
  client.set_stop_source([&] { return stop.load(); });
  // Not at 200 ms: curl happens to wake then on its own, which would hide a client that only
  // looks at the stop when curl wakes it.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
  });
  const auto start = std::chrono::steady_clock::now();
  try {
    client.next_task();
    ADD_FAILURE() << "no ServerError";
  } catch (const ServerError& e) {
    EXPECT_EQ(std::string(e.what()), "节点正在停止（stopping）");
    EXPECT_FALSE(e.status().has_value());
  }
  const double elapsed = seconds_since(start);
  stopper.join();
  // The grace runs from the moment the stop was seen, not from the start of the request.
  EXPECT_GE(elapsed, 1.25);
  EXPECT_LT(elapsed, 1.8 + kLoadAllowance);
}

TEST(TolvekClientTest, RequestStartedAfterAStopStillHasItsGrace) {
  using namespace std::chrono_literals;
  // Task requests are never answered; postings are, after a pause shorter than the grace.
  FaultServer server([](FaultServer& self, const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/agent/tasks/next") return self.wait_for_release();
    std::this_thread::sleep_for(400ms);
    res.status = 204;
  });
  TolvekClient client(server.url(), kToken);
  client.set_stop_source([] { return true; });

  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(client.next_task(), ServerError);
  EXPECT_GE(seconds_since(start), 0.9);
  EXPECT_LT(seconds_since(start), 1.5 + kLoadAllowance);

  // The final report after the stop was seen: it gets a grace of its own and arrives.
  start = std::chrono::steady_clock::now();
  EXPECT_NO_THROW(client.push_result("r1", Json::object(), ""));
  EXPECT_GE(seconds_since(start), 0.4);
}

TEST(TolvekClientTest, DetailCutsAtCodePointsNeverInsideASequence) {
  // 299 ASCII characters then a four-byte character: it is the 300th code point and stays whole.
  const std::string body = std::string(299, 'a') + "\xF0\x9F\x98\x80" + "tail";
  const std::string detail = detail::response_detail(body);
  EXPECT_EQ(detail, std::string(299, 'a') + "\xF0\x9F\x98\x80");
  EXPECT_EQ(detail::utf8_prefix("\xE4\xBB", 5), "\uFFFD\uFFFD");  // a truncated sequence
  EXPECT_EQ(detail::utf8_prefix("\xED\xA0\x80", 5).find("\xED\xA0"), std::string::npos);
}

TEST(TolvekClientTest, TransportFailuresAreServerErrors) {
  const std::string closed = "127.0.0.1:" + std::to_string(closed_port());
  for (const std::string& url : {"http://" + closed + "/api", closed + "/api",
                                 std::string("ftp://127.0.0.1/api"), std::string("http://")}) {
    SCOPED_TRACE(url);
    TolvekClient client(url, kToken);
    try {
      client.heartbeat(Json::object());
      ADD_FAILURE() << "no ServerError";
    } catch (const ServerError& e) {
      const std::string message = e.what();
      EXPECT_EQ(message.rfind("无法连接云端（", 0), 0u) << message;
      EXPECT_TRUE(message.ends_with("）")) << message;
      EXPECT_GT(message.size(), std::string("无法连接云端（）").size());
      EXPECT_EQ(message.find(kToken), std::string::npos);
      EXPECT_FALSE(e.status().has_value());
    }
  }
}

TEST(TolvekClientTest, TokenNeverLeavesThroughErrorsOrHeaders) {
  LoopbackServer server;
  server.answer({401, std::string(R"({"detail":"unknown token )") + kToken + "\"}"});
  TolvekClient client(server.url(), kToken);
  try {
    client.next_task();
    ADD_FAILURE() << "no AgentRejected";
  } catch (const AgentRejected& e) {
    EXPECT_EQ(std::string(e.what()), "unknown token ***");
  }
  // A token that would split the header block is never sent.
  TolvekClient injected(server.url(), "abc\r\nX-Admin: 1");
  EXPECT_THROW(injected.next_task(), AgentRejected);
  EXPECT_EQ(server.seen().size(), 1u);
}

TEST(TolvekClientTest, TokenIsBlankedOutBeforeAnyCutWhereverTheCutFalls) {
  // Error details are cut at 300 code points; a token before the cut, after it or straddling
  // it must leave no piece of itself behind.
  const std::string token = "Tk9mQ2xZ7wPq4RsV8nLb3HcY6dJf5GtA";
  std::mutex mutex;  // guards answer
  std::function<void(httplib::Response&)> answer;
  FaultServer server([&](FaultServer&, const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex);
    answer(res);
  });
  TolvekClient client(server.url(), token);
  const struct {
    const char* name;
    std::string lead;  // what the server puts before the filler in the text that is cut
    std::function<void(httplib::Response&, const std::string& text)> reply;
    std::string before_cut, after_cut;  // what the message holds around the cut text
  } channels[] = {
      {"plain error body", "",
       [](httplib::Response& res, const std::string& text) {
         res.status = 500;
         res.set_content(text, "text/plain");
       },
       "500 ", ""},
      {"detail of a rejection", "",
       [](httplib::Response& res, const std::string& text) {
         res.status = 401;
         res.set_content(Json{{"detail", text}}.dump(), "application/json");
       },
       "", ""},
      {"where a redirect points", "http://elsewhere.test/",
       [](httplib::Response& res, const std::string& text) {
         res.status = 302;
         res.set_header("Location", text);
       },
       "302 云端要求转向（", "），节点不跟随转向"},
  };
  for (const auto& channel : channels) {
    // `before`: the characters ahead of the token in the cut text. Every place the cut can fall
    // in the token, and just outside it on both sides.
    for (std::size_t before = CLIENT_DETAIL_MAX_CHARS - token.size() - 1;
         before <= CLIENT_DETAIL_MAX_CHARS; ++before) {
      SCOPED_TRACE(std::string(channel.name) + ", token after " + std::to_string(before));
      const std::string ahead = channel.lead + std::string(before - channel.lead.size(), '-');
      {
        std::lock_guard lock(mutex);
        answer = [&](httplib::Response& res) { channel.reply(res, ahead + token + "-tail"); };
      }
      const std::string expected = channel.before_cut +
                                   (ahead + "***-tail").substr(0, CLIENT_DETAIL_MAX_CHARS) +
                                   channel.after_cut;
      try {
        client.next_task();
        ADD_FAILURE() << "no error";
      } catch (const std::runtime_error& e) {
        ASSERT_EQ(std::string(e.what()), expected);
      }
    }
  }
}

// A forward proxy for plain HTTP on 127.0.0.1, with names of its own: it takes requests in
// absolute form ("GET http://cloud.invalid:80/path"), finds the name in `names` (a loopback
// port each) and passes the request on, Host header included. It records every target.
class ForwardProxy {
 public:
  explicit ForwardProxy(std::map<std::string, int> names) : names_(std::move(names)) {
    auto pass_on = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        targets_.push_back(req.target);
      }
      // "http://" host[:port] path
      const std::string prefix = "http://";
      const std::size_t slash = req.target.find('/', prefix.size());
      if (!req.target.starts_with(prefix) || slash == std::string::npos) {
        res.status = 400;
        return;
      }
      const std::string authority = req.target.substr(prefix.size(), slash - prefix.size());
      const auto known = names_.find(authority.substr(0, authority.rfind(':')));
      if (known == names_.end()) {
        res.status = 502;
        return;
      }
      httplib::Headers headers;
      for (const auto& [name, value] : req.headers)
        if (name != "Proxy-Connection" && name != "Content-Length" && name != "Connection")
          headers.emplace(name, value);
      httplib::Client upstream("127.0.0.1", known->second);
      const std::string path = req.target.substr(slash);
      auto answer = req.method == "GET"
                        ? upstream.Get(path.c_str(), headers)
                        : upstream.Post(path.c_str(), headers, req.body,
                                        req.get_header_value("Content-Type").c_str());
      if (!answer) {
        res.status = 502;
        return;
      }
      res.status = answer->status;
      res.set_content(answer->body, answer->get_header_value("Content-Type").c_str());
    };
    server_.Get(".*", pass_on);
    server_.Post(".*", pass_on);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~ForwardProxy() {
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::vector<std::string> targets() {
    std::lock_guard lock(mutex_);
    return targets_;
  }

 private:
  const std::map<std::string, int> names_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;  // guards targets_
  std::vector<std::string> targets_;
};

// A lookup for the client's seam that holds every call until the test releases it; the calls
// keep the gate alive, so it outlives the test whatever the client abandons.
struct LookupGate {
  std::mutex mutex;  // guards open, calls and finished
  std::condition_variable changed;
  bool open = false;
  int calls = 0;
  int finished = 0;

  static HostLookup hanging(const std::shared_ptr<LookupGate>& gate) {
    return [gate](const std::string&) -> std::vector<std::string> {
      std::unique_lock lock(gate->mutex);
      ++gate->calls;
      gate->changed.wait(lock, [&] { return gate->open; });
      ++gate->finished;
      gate->changed.notify_all();
      return {"127.0.0.1"};
    };
  }
  // Lets every held lookup return, and waits (bounded) until they have.
  void release() {
    std::unique_lock lock(mutex);
    open = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(5), [&] { return finished == calls; });
  }
};

TEST(TolvekClientTest, NameLookupsKeepTheRequestLimitAndTheStop) {
  using namespace std::chrono_literals;
  LoopbackServer server;
  server.answer({200, R"({"ok":true})"});
  const std::string named_url = "http://cloud.test:" + std::to_string(server.port());
  // Only the proxy knows the cloud's name; the node knows only the proxy's.
  const std::string hidden_url = "http://cloud.invalid:" + std::to_string(server.port());
  ForwardProxy proxy({{"cloud.invalid", server.port()}, {"cloud.test", server.port()}});
  const std::string proxy_url = "http://proxy.test:" + std::to_string(proxy.port());
  auto gate = std::make_shared<LookupGate>();
  std::vector<std::string> looked_up;
  const HostLookup recording = [&looked_up](const std::string& host) {
    looked_up.push_back(host);
    return std::vector<std::string>{"127.0.0.1"};
  };
  const HostLookup only_the_proxy = [&looked_up](const std::string& host) {
    looked_up.push_back(host);
    return host == "proxy.test" ? std::vector<std::string>{"127.0.0.1"}
                                : std::vector<std::string>{};
  };
  const struct {
    const char* name;
    std::string url;
    HostLookup lookup;
    std::optional<std::chrono::milliseconds> stop_after;
    std::string expected;  // the error; empty when the answer arrives
    double min_seconds, max_seconds;
    std::vector<std::string> lookups;  // names the recording lookup saw
    ProxySettings proxy_settings = {};
    std::vector<std::string> proxied = {};  // the targets the proxy saw
  } cases[] = {
      {"a name is sent to the address found, under its own name",
       named_url,
       recording,
       std::nullopt,
       "",
       0,
       1,
       {"cloud.test"}},
      {"the system's resolver by default",
       "http://localhost:" + std::to_string(server.port()),
       HostLookup{},
       std::nullopt,
       "",
       0,
       1,
       {}},
      {"an IP literal is never looked up",
       server.url(),
       LookupGate::hanging(gate),
       std::nullopt,
       "",
       0,
       1,
       {}},
      {"a name that does not resolve",
       named_url,
       [](const std::string&) { return std::vector<std::string>{}; },
       std::nullopt,
       "无法连接云端（dns）",
       0,
       1,
       {}},
      {"a lookup that fails",
       named_url,
       [](const std::string&) -> std::vector<std::string> { throw std::runtime_error("boom"); },
       std::nullopt,
       "无法连接云端（dns）",
       0,
       1,
       {}},
      {"a lookup that never returns ends at the request's limit",
       named_url,
       LookupGate::hanging(gate),
       std::nullopt,
       "无法连接云端（dns_timeout）",
       1.0,
       1.6,
       {}},
      // Stopped at 300 ms, off curl's own wake-ups; the limit is far away.
      {"a lookup that never returns ends a second after a stop",
       named_url,
       LookupGate::hanging(gate),
       300ms,
       "节点正在停止（stopping）",
       1.25,
       1.8,
       {}},
      {"through a proxy only the proxy's name is looked up",
       hidden_url,
       only_the_proxy,
       std::nullopt,
       "",
       0,
       1,
       {"proxy.test"},
       {.http_proxy = proxy_url, .https_proxy = "http://wrong.test:1"},
       {hidden_url + "/agent/tasks/next"}},
      {"a name NO_PROXY exempts goes direct",
       named_url,
       recording,
       std::nullopt,
       "",
       0,
       1,
       {"cloud.test"},
       {.http_proxy = proxy_url, .no_proxy = "localhost, .cloud.test"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    looked_up.clear();
    const auto before = server.seen().size();
    ClientLimits limits;
    if (!c.stop_after) limits.total_timeout = 1s;
    const auto proxied_before = proxy.targets().size();
    TolvekClient client(c.url, kToken, true, limits, std::make_shared<HostResolver>(c.lookup),
                        c.proxy_settings);
    std::atomic<bool> stop{false};
    client.set_stop_source([&] { return stop.load(); });
    std::thread stopper([&] {
      if (!c.stop_after) return;
      std::this_thread::sleep_for(*c.stop_after);
      stop = true;
    });
    const auto start = std::chrono::steady_clock::now();
    try {
      const auto answer = client.next_task();
      EXPECT_TRUE(c.expected.empty()) << "no error";
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ((*answer)["ok"], true);
      ASSERT_EQ(server.seen().size(), before + 1);
      // The name travels in the Host header (and in TLS, to check the certificate).
      EXPECT_EQ(server.seen().back().host, c.url.substr(std::string("http://").size()));
    } catch (const ServerError& e) {
      EXPECT_EQ(std::string(e.what()), c.expected);
      EXPECT_FALSE(e.status().has_value());
    }
    const double elapsed = seconds_since(start);
    stopper.join();
    EXPECT_GE(elapsed, c.min_seconds);
    EXPECT_LT(elapsed, c.max_seconds + kLoadAllowance);
    EXPECT_EQ(looked_up, c.lookups);
    const auto targets = proxy.targets();
    EXPECT_EQ(std::vector<std::string>(targets.begin() + proxied_before, targets.end()), c.proxied);
  }
  // The abandoned lookups return into state the client no longer holds.
  gate->release();
  std::lock_guard lock(gate->mutex);
  EXPECT_EQ(gate->calls, 2);
  EXPECT_EQ(gate->finished, gate->calls);
}

TEST(TolvekClientTest, SessionsShareOneLookupPerNameAndNoneStartsPastTheCap) {
  using namespace std::chrono_literals;
  auto gate = std::make_shared<LookupGate>();
  const auto resolver = std::make_shared<HostResolver>(LookupGate::hanging(gate));
  const auto ask = [&resolver](const std::string& host, std::chrono::milliseconds limit) {
    TolvekClient client("http://" + host + ":9/api", kToken, true, {limit, 1024}, resolver);
    try {
      client.next_task();
      return std::string("no error");
    } catch (const ServerError& e) {
      return std::string(e.what());
    }
  };
  const auto lookups_started = [&gate] {
    std::lock_guard lock(gate->mutex);
    return gate->calls;
  };

  // Sessions on twenty threads, as the loop, the workers and the posting thread hold them, ask
  // for one name whose lookup never returns; later ones find it still running.
  std::vector<std::string> errors(20);
  std::vector<std::thread> sessions;
  for (std::size_t i = 0; i < errors.size(); ++i)
    sessions.emplace_back([&, i] { errors[i] = ask("cloud.test", 1s); });
  for (auto& t : sessions) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "无法连接云端（dns_timeout）");
  EXPECT_EQ(lookups_started(), 1);
  EXPECT_EQ(ask("cloud.test", 100ms), "无法连接云端（dns_timeout）");
  EXPECT_EQ(lookups_started(), 1);

  // Lookups stay counted after every request gave up; once the cap is reached a new name
  // fails at once, far inside its own time.
  for (std::size_t i = 1; i < RESOLVER_MAX_LOOKUPS; ++i)
    EXPECT_EQ(ask("other-" + std::to_string(i) + ".test", 100ms), "无法连接云端（dns_timeout）");
  EXPECT_EQ(lookups_started(), static_cast<int>(RESOLVER_MAX_LOOKUPS));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ask("one-too-many.test", 60s), "无法连接云端（dns_timeout）");
  EXPECT_LT(seconds_since(start), 30.0);
  EXPECT_EQ(lookups_started(), static_cast<int>(RESOLVER_MAX_LOOKUPS));

  gate->release();
  std::lock_guard lock(gate->mutex);
  EXPECT_EQ(gate->finished, gate->calls);
}

TEST(TolvekClientTest, ProxyIsChosenAsLibcurlChoosesIt) {
  const ProxySettings every{.http_proxy = "http://h.test:1",
                            .https_proxy = "http://s.test:1",
                            .all_proxy = "socks5h://a.test:1",
                            .no_proxy = std::nullopt};
  const struct {
    const char* name;
    std::string url;
    ProxySettings settings;
    std::optional<std::string> expected;
  } choices[] = {
      {"http takes http_proxy", "http://cloud.test/api", every, "http://h.test:1"},
      {"https takes https_proxy", "HTTPS://cloud.test/api", every, "http://s.test:1"},
      {"all_proxy when the scheme has none",
       "https://cloud.test",
       {.http_proxy = "http://h.test:1", .all_proxy = "socks5h://a.test:1"},
       "socks5h://a.test:1"},
      {"an empty value means none, all_proxy unread",
       "https://cloud.test",
       {.https_proxy = "", .all_proxy = "socks5h://a.test:1"},
       std::nullopt},
      {"no_proxy \"*\"",
       "http://cloud.test",
       {.http_proxy = "http://h.test:1", .no_proxy = "*"},
       std::nullopt},
  };
  for (const auto& c : choices) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(proxy_for(c.url, c.settings), c.expected);
  }

  const struct {
    const char* host;
    const char* no_proxy;
    bool exempt;
  } exemptions[] = {
      {"cloud.test", "cloud.test", true},
      {"api.cloud.test", "cloud.test", true},
      {"notcloud.test", "cloud.test", false},
      {"cloud.test", "api.cloud.test", false},
      {"Cloud.Test.", ".cloud.test.", true},
      {"cloud.test", "a.test,,b.test  cloud.test", true},
      {"cloud.test", " *", false},
      {"10.1.2.3", "10.0.0.0/8", true},
      {"11.1.2.3", "10.0.0.0/8", false},
      {"10.1.2.3", "10.1.2.4", false},
      {"10.1.2.3", "cloud.test,10.1.2.3", true},
      {"[2001:db8::1]", "2001:db8::/32", true},
      {"[2001:db8::1]", "2001:db9::/32", false},
      {"[::1]", "0:0::1", true},
      {"[::ffff:10.1.2.3]", "::ffff:10.1.0.0/112", true},
  };
  for (const auto& e : exemptions) {
    SCOPED_TRACE(std::string(e.host) + " in " + e.no_proxy);
    EXPECT_EQ(no_proxy_exempts(e.host, e.no_proxy), e.exempt);
  }

  // Shown as it is connected to, never with its user name and password.
  const struct {
    const char* proxy;
    const char* shown;
  } shown[] = {
      {"http://user:secret@proxy.test:3128/", "http://proxy.test:3128"},
      {"proxy.test", "http://proxy.test:1080"},
      {"HTTPS://user@proxy.test", "https://proxy.test:443"},
      {"socks://[2001:db8::1]:9", "socks4://[2001:db8::1]:9"},
      {"gopher://user:secret@proxy.test", "（无法识别的代理地址）"},
  };
  for (const auto& s : shown) EXPECT_EQ(shown_proxy(s.proxy), s.shown) << s.proxy;
}

TEST(TolvekClientTest, CertificateIsVerifiedUnlessSwitchedOff) {
  testing::TempDir dir;
  const auto cert = (dir.path() / "cert.pem").string();
  const auto key = (dir.path() / "key.pem").string();
  const std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
      "-keyout '" +
      key + "' -out '" + cert + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "the openssl command is not available";

  LoopbackServer server(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str()));
  server.answer({200, R"({"ok":true})"});

  TolvekClient verifying(server.url("https"), kToken, true);
  try {
    verifying.next_task();
    ADD_FAILURE() << "a self-signed certificate was accepted";
  } catch (const ServerError& e) {
    EXPECT_EQ(std::string(e.what()), "无法连接云端（tls）");
  }

  TolvekClient trusting(server.url("https"), kToken, false);
  const auto answer = trusting.next_task();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["ok"], true);
}

}  // namespace
}  // namespace vtq
