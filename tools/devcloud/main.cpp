// vtq-devcloud: a local implementation of the node API for development, tests and the demo.
//
//   VTQ_DEVCLOUD_TOKEN=<token> vtq-devcloud --tasks tasks.json --store DIR
//       [--host 127.0.0.1] [--port 8765] [--port-file FILE] [--poll-interval 5]
//       [--fail-results N] [--fail-posts N] [--fail-run RUN_ID] [--redirect-posts N]
//       [--stall-posts N] [--drip-posts N] [--garbage-polls N] [--reject-posts-after K]
//
// The node token is taken from the environment only, so it never shows in a process listing.
// Every posting received, refused ones included, is recorded with its Idempotency-Key in
// STORE/attempts.jsonl; the fault options script how the cloud misbehaves (see usage()).

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>
#include <thread>

#include "cloud_state.h"
#include "fault_script.h"

namespace {

using nlohmann::ordered_json;

std::atomic<bool> g_stop_requested{false};

extern "C" void on_stop_signal(int) {
  g_stop_requested = true;
}

struct Options {
  std::string host = "127.0.0.1";
  int port = 8765;
  std::string port_file;
  std::string tasks_file;
  std::string store_dir = "devcloud-store";
  int poll_interval = 5;
  int fail_results = 0;
  vtq::devcloud::FaultOptions faults;
};

// A stalled or dripping answer checks for the cloud's stop this often.
constexpr std::chrono::milliseconds STALL_POLL{100};
// A dripping answer sends one byte this often.
constexpr std::chrono::seconds DRIP_INTERVAL{1};
// Marks an answer that was scripted never to complete; it is recorded when it starts.
constexpr const char* FAULT_HEADER = "X-Devcloud-Fault";

int usage(const std::string& error) {
  std::cerr
      << "usage: vtq-devcloud --tasks FILE [--store DIR] [--host H] [--port N] "
         "[--port-file FILE] [--poll-interval S] [--fail-results N]\n"
         "                    [--fail-posts N] [--fail-run RUN_ID] [--redirect-posts N] "
         "[--stall-posts N]\n"
         "                    [--drip-posts N] [--garbage-polls N] [--reject-posts-after K]\n"
         "Every posting (result, failure, logs) is recorded in STORE/attempts.jsonl with its\n"
         "Idempotency-Key and the status answered. Scripted faults, postings being results and\n"
         "failures counted in arrival order:\n"
         "  --fail-results N        the first N result postings get 500\n"
         "  --fail-posts N          the first N postings get 500\n"
         "  --fail-run RUN_ID       every posting for RUN_ID gets 500\n"
         "  --redirect-posts N      the first N postings get 307\n"
         "  --stall-posts N         the first N postings are read and never answered\n"
         "  --drip-posts N          the first N postings get a 200 head, then one byte a second\n"
         "  --garbage-polls N       the first N heartbeat or task requests get a 200 without JSON\n"
         "  --reject-posts-after K  postings after the first K get 401\n"
      << "vtq-devcloud: error: " << error << "\n";
  return 2;
}

// The run and kind of a posting's path ("/api/agent/runs/<run_id>/result"); false for others.
bool posting_of(const std::string& path, std::string& run_id, std::string& kind) {
  static const std::regex pattern(R"(^/api/agent/runs/(.+)/(result|failed|logs)$)");
  std::smatch match;
  if (!std::regex_match(path, match, pattern)) return false;
  run_id = match[1];
  kind = match[2] == "failed" ? "failure" : match[2].str();
  return true;
}

std::optional<std::string> idempotency_key(const httplib::Request& req) {
  if (!req.has_header("Idempotency-Key")) return std::nullopt;
  return req.get_header_value("Idempotency-Key");
}

bool token_ok(const httplib::Request& req, const std::string& token) {
  const std::string given = req.get_header_value("X-Agent-Token");
  if (given.size() != token.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < token.size(); ++i) diff |= given[i] ^ token[i];
  return diff == 0;
}

void reply(httplib::Response& res, int status, const ordered_json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) return nullptr;
      (void)name;
      return argv[++i];
    };
    const char* v = nullptr;
    if (arg == "--host" && (v = value("--host")))
      opt.host = v;
    else if (arg == "--port" && (v = value("--port")))
      opt.port = std::atoi(v);
    else if (arg == "--port-file" && (v = value("--port-file")))
      opt.port_file = v;
    else if (arg == "--tasks" && (v = value("--tasks")))
      opt.tasks_file = v;
    else if (arg == "--store" && (v = value("--store")))
      opt.store_dir = v;
    else if (arg == "--poll-interval" && (v = value("--poll-interval")))
      opt.poll_interval = std::atoi(v);
    else if (arg == "--fail-results" && (v = value("--fail-results")))
      opt.fail_results = std::atoi(v);
    else if (arg == "--fail-posts" && (v = value("--fail-posts")))
      opt.faults.fail_posts = std::atoi(v);
    else if (arg == "--fail-run" && (v = value("--fail-run")))
      opt.faults.fail_run = v;
    else if (arg == "--redirect-posts" && (v = value("--redirect-posts")))
      opt.faults.redirect_posts = std::atoi(v);
    else if (arg == "--stall-posts" && (v = value("--stall-posts")))
      opt.faults.stall_posts = std::atoi(v);
    else if (arg == "--drip-posts" && (v = value("--drip-posts")))
      opt.faults.drip_posts = std::atoi(v);
    else if (arg == "--garbage-polls" && (v = value("--garbage-polls")))
      opt.faults.garbage_polls = std::atoi(v);
    else if (arg == "--reject-posts-after" && (v = value("--reject-posts-after")))
      opt.faults.reject_posts_after = std::atoi(v);
    else
      return usage("unknown or incomplete option: " + arg);
  }
  const char* token_env = std::getenv("VTQ_DEVCLOUD_TOKEN");
  if (!token_env || !*token_env) return usage("set VTQ_DEVCLOUD_TOKEN to the node token to accept");
  const std::string token = token_env;

  ordered_json tasks = ordered_json::array();
  if (!opt.tasks_file.empty()) {
    std::ifstream in(opt.tasks_file);
    if (!in) return usage("cannot read " + opt.tasks_file);
    tasks = ordered_json::parse(in, nullptr, false);
    if (!tasks.is_array()) return usage(opt.tasks_file + " must hold a JSON array of tasks");
  }
  vtq::devcloud::CloudState state(tasks, opt.store_dir, opt.poll_interval, opt.fail_results);
  vtq::devcloud::FaultScript faults(opt.faults);

  httplib::Server server;
  // Answered postings are recorded once their answer has gone out, so a record means the node
  // could have read it; scripted answers that never complete are recorded as they start.
  server.set_logger([&](const httplib::Request& req, const httplib::Response& res) {
    std::string run_id, kind;
    if (!posting_of(req.path, run_id, kind) || res.has_header(FAULT_HEADER)) return;
    state.attempt(run_id, kind, idempotency_key(req), res.status);
  });
  // Answers a posting as scripted; false when it is to be handled normally.
  auto scripted_post = [&](const httplib::Request& req, httplib::Response& res) {
    std::string run_id, kind;
    if (!posting_of(req.path, run_id, kind)) return false;
    const vtq::devcloud::PostFault fault = faults.next_post(run_id);
    switch (fault) {
      case vtq::devcloud::PostFault::kNone:
        return false;
      case vtq::devcloud::PostFault::kReject:
        reply(res, 401, {{"detail", "节点令牌已吊销（模拟故障）"}});
        return true;
      case vtq::devcloud::PostFault::kFail:
        reply(res, 500, {{"detail", "上报暂存失败（模拟故障）"}});
        return true;
      case vtq::devcloud::PostFault::kRedirect:
        res.set_redirect("/moved" + req.path, 307);
        return true;
      case vtq::devcloud::PostFault::kStall:
      case vtq::devcloud::PostFault::kDrip:
        break;
    }
    state.attempt(run_id, kind, idempotency_key(req), vtq::devcloud::fault_name(fault));
    res.set_header(FAULT_HEADER, vtq::devcloud::fault_name(fault));
    if (fault == vtq::devcloud::PostFault::kStall) {
      // Holds the connection without a byte of answer until the cloud itself stops.
      while (!g_stop_requested) std::this_thread::sleep_for(STALL_POLL);
      reply(res, 503, {{"detail", "云端正在停止"}});
      return true;
    }
    // The head goes out at once; the body never ends while the node listens.
    res.status = 200;
    res.set_chunked_content_provider("application/json", [](std::size_t, httplib::DataSink& sink) {
      for (auto waited = std::chrono::milliseconds(0); waited < DRIP_INTERVAL;
           waited += STALL_POLL) {
        if (g_stop_requested) return false;
        std::this_thread::sleep_for(STALL_POLL);
      }
      return sink.write(" ", 1);
    });
    return true;
  };
  // A 200 whose body is no JSON, as a proxy's maintenance page would be.
  auto scripted_poll = [&](httplib::Response& res) {
    if (!faults.next_poll_is_garbage()) return false;
    res.status = 200;
    res.set_content("<html><body>down for maintenance</body></html>", "text/html");
    return true;
  };
  auto guarded = [&](auto handler) {
    return [&, handler](const httplib::Request& req, httplib::Response& res) {
      if (!token_ok(req, token)) return reply(res, 401, {{"detail", "节点令牌无效"}});
      handler(req, res);
    };
  };
  auto body_of = [](const httplib::Request& req, httplib::Response& res, ordered_json& out) {
    out = ordered_json::parse(req.body, nullptr, false);
    if (out.is_discarded() || !out.is_object()) {
      reply(res, 400, {{"detail", "请求体不是 JSON 对象"}});
      return false;
    }
    return true;
  };

  server.Post("/api/agent/heartbeat",
              guarded([&](const httplib::Request& req, httplib::Response& res) {
                if (scripted_poll(res)) return;
                ordered_json body;
                if (body_of(req, res, body)) reply(res, 200, state.heartbeat(body));
              }));
  server.Get("/api/agent/tasks/next", guarded([&](const httplib::Request&, httplib::Response& res) {
               if (scripted_poll(res)) return;
               if (auto task = state.next_task()) return reply(res, 200, *task);
               res.status = 204;
             }));
  // The run id arrives as one percent-encoded segment; httplib hands it over decoded, so it may
  // hold "/" and the pattern takes everything up to the last segment.
  server.Post(R"(/api/agent/runs/(.+)/result)",
              guarded([&](const httplib::Request& req, httplib::Response& res) {
                if (scripted_post(req, res)) return;
                ordered_json body;
                if (!body_of(req, res, body)) return;
                if (!state.result(req.matches[1], body))
                  return reply(res, 500, {{"detail", "结果暂存失败（模拟故障）"}});
                reply(res, 200, {{"ok", true}});
              }));
  server.Post(R"(/api/agent/runs/(.+)/failed)",
              guarded([&](const httplib::Request& req, httplib::Response& res) {
                if (scripted_post(req, res)) return;
                ordered_json body;
                if (!body_of(req, res, body)) return;
                state.failure(req.matches[1], body);
                reply(res, 200, {{"ok", true}});
              }));
  server.Post(R"(/api/agent/runs/(.+)/logs)",
              guarded([&](const httplib::Request& req, httplib::Response& res) {
                ordered_json body;
                if (!body_of(req, res, body)) return;
                state.logs(req.matches[1], body);
                reply(res, 200, {{"ok", true}});
              }));

  int port = opt.port;
  if (port == 0) {
    port = server.bind_to_any_port(opt.host);
  } else if (!server.bind_to_port(opt.host, port)) {
    port = -1;
  }
  if (port < 0) {
    std::cerr << "vtq-devcloud: cannot listen on " << opt.host << ":" << opt.port << "\n";
    return 1;
  }
  if (!opt.port_file.empty()) std::ofstream(opt.port_file) << port << "\n";
  std::printf("vtq-devcloud listening on http://%s:%d/api\n", opt.host.c_str(), port);
  std::fflush(stdout);

  std::signal(SIGTERM, on_stop_signal);
  std::signal(SIGINT, on_stop_signal);
  std::thread watcher([&] {
    while (!g_stop_requested) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server.stop();
  });
  server.listen_after_bind();
  g_stop_requested = true;
  watcher.join();
  return 0;
}
