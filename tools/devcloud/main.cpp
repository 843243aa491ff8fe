// vtq-devcloud: a local implementation of the node API for development, tests and the demo.
//
//   VTQ_DEVCLOUD_TOKEN=<token> vtq-devcloud --tasks tasks.json --store DIR
//       [--host 127.0.0.1] [--port 8765] [--port-file FILE] [--poll-interval 5]
//       [--fail-results N]
//
// The node token is taken from the environment only, so it never shows in a process listing.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "cloud_state.h"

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
};

int usage(const std::string& error) {
  std::cerr << "usage: vtq-devcloud --tasks FILE [--store DIR] [--host H] [--port N] "
               "[--port-file FILE] [--poll-interval S] [--fail-results N]\n"
            << "vtq-devcloud: error: " << error << "\n";
  return 2;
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

  httplib::Server server;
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
                ordered_json body;
                if (body_of(req, res, body)) reply(res, 200, state.heartbeat(body));
              }));
  server.Get("/api/agent/tasks/next", guarded([&](const httplib::Request&, httplib::Response& res) {
               if (auto task = state.next_task()) return reply(res, 200, *task);
               res.status = 204;
             }));
  // The run id arrives as one percent-encoded segment; httplib hands it over decoded, so it may
  // hold "/" and the pattern takes everything up to the last segment.
  server.Post(R"(/api/agent/runs/(.+)/result)",
              guarded([&](const httplib::Request& req, httplib::Response& res) {
                ordered_json body;
                if (!body_of(req, res, body)) return;
                if (!state.result(req.matches[1], body))
                  return reply(res, 500, {{"detail", "结果暂存失败（模拟故障）"}});
                reply(res, 200, {{"ok", true}});
              }));
  server.Post(R"(/api/agent/runs/(.+)/failed)",
              guarded([&](const httplib::Request& req, httplib::Response& res) {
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
