#include "agent/status/status_page_server.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "agent/platform/process_metrics.h"
#include "agent/platform/thread.h"
#include "agent/status/guarded_http_server.h"
#include "agent/status/metrics_text.h"
#include "agent/status/status_json.h"
#include "agent/status/status_page_html.h"

namespace vtq {

struct StatusPageServer::Impl {
  StatusAddress address;
  std::string version;
  Clock& clock;
  std::chrono::steady_clock::time_point started;
  SnapshotSource source;
  GuardedHttpServer server;
  std::thread thread;
  std::string bound_host;
  int bound_port = 0;
  std::atomic<bool> listen_ended{false};

  std::mutex mutex;  // guards generation, stopping and streams
  std::condition_variable changed;
  std::uint64_t generation = 1;  // advanced on every change
  bool stopping = false;
  int streams = 0;  // open /events streams

  Impl(StatusAddress a, std::string v, Clock& c, const StatusServerLimits& limits)
      : address(std::move(a)),
        version(std::move(v)),
        clock(c),
        started(c.now()),
        server(GuardedHttpServer::Limits{
            std::chrono::ceil<std::chrono::milliseconds>(limits.request_deadline),
            std::chrono::ceil<std::chrono::milliseconds>(STATUS_WRITE_TIMEOUT),
            STATUS_MAX_REQUEST_HEAD, STATUS_SERVER_THREADS, limits.connections_per_client,
            limits.waiting_connections}) {}

  double uptime() const { return std::chrono::duration<double>(clock.now() - started).count(); }
  std::string json_text(const RunnerSnapshot& snapshot) const {
    return status_json_text(snapshot, version, uptime());
  }

  void routes();
  void serve_events(httplib::Response& res);
};

void StatusPageServer::Impl::routes() {
  // Address reuse only: the library's default also shares the port with any other listener,
  // which would hide a port that is already taken.
  server.set_socket_options([](auto sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof(yes));
  });
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // A page elsewhere that resolves its own name to this address (DNS rebinding) sends its own
    // name as Host, and is refused.
    if (host_header_allowed(req.get_header_value("Host"), bound_host, bound_port))
      return httplib::Server::HandlerResponse::Unhandled;
    res.status = 403;
    res.set_content("Host not allowed\n", "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  });
  server.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
  });
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                   "connect-src 'self'; img-src 'self'");
    res.set_content(std::string(STATUS_PAGE_HTML), "text/html; charset=utf-8");
  });
  server.Get("/status.json", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(json_text(source()), "application/json; charset=utf-8");
  });
  server.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(metrics_text(source(), read_process_metrics(), version),
                    std::string(METRICS_CONTENT_TYPE));
  });
  server.Get("/events",
             [this](const httplib::Request&, httplib::Response& res) { serve_events(res); });
}

void StatusPageServer::Impl::serve_events(httplib::Response& res) {
  {
    std::lock_guard lock(mutex);
    if (stopping || streams >= STATUS_MAX_STREAMS) {
      res.status = 503;
      res.set_content("too many streams\n", "text/plain; charset=utf-8");
      return;
    }
    ++streams;
  }
  struct Cursor {
    std::uint64_t sent = 0;  // the generation last sent; 0 before the first
    std::optional<std::chrono::steady_clock::time_point> sent_at;
    bool busy = false;  // the last snapshot sent had a busy phone
  };
  auto cursor = std::make_shared<Cursor>();
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, cursor](std::size_t, httplib::DataSink& sink) {
        std::unique_lock lock(mutex);
        // Never more than one snapshot per interval, however often the state changes.
        if (cursor->sent_at) {
          changed.wait_until(lock, *cursor->sent_at + STATUS_MIN_PUSH_INTERVAL,
                             [this] { return stopping; });
        }
        // A busy phone's progress and elapsed time move without any change being notified.
        const Clock::Seconds wait =
            cursor->busy ? STATUS_PROGRESS_INTERVAL : STATUS_KEEPALIVE_INTERVAL;
        const bool notified =
            changed.wait_for(lock, wait, [&] { return stopping || generation != cursor->sent; });
        if (stopping) {
          lock.unlock();
          sink.done();
          return false;
        }
        const bool fresh = notified || cursor->busy;
        cursor->sent = generation;
        lock.unlock();
        std::string chunk = ": keep-alive\n\n";
        if (fresh) {
          const RunnerSnapshot snapshot = source();
          cursor->busy = std::any_of(snapshot.devices.begin(), snapshot.devices.end(),
                                     [](const DeviceSnapshot& d) { return d.state == "busy"; });
          chunk = "data: " + json_text(snapshot) + "\n\n";
          cursor->sent_at = std::chrono::steady_clock::now();
        }
        return sink.write(chunk.data(), chunk.size());
      },
      [this](bool) {
        std::lock_guard lock(mutex);
        --streams;
      });
}

StatusPageServer::StatusPageServer(StatusAddress address, std::string version, Clock& clock,
                                   StatusServerLimits limits)
    : impl_(std::make_unique<Impl>(std::move(address), std::move(version), clock, limits)) {}

StatusPageServer::~StatusPageServer() {
  stop();
}

void StatusPageServer::start(SnapshotSource source) {
  Impl& s = *impl_;
  s.source = std::move(source);
  s.routes();
  const std::string& host = s.address.host;
  int port = s.address.port;
  if (port == 0) {
    port = s.server.bind_to_any_port(host);
  } else if (!s.server.bind_to_port(host, port)) {
    port = -1;
  }
  if (port < 0)
    throw StatusPageError("状态页无法监听 " + host_and_port(host, s.address.port) +
                          "：端口已被占用，或这台机器没有这个地址");
  s.bound_host = host;
  s.bound_port = port;
  s.server.start_serving();
  s.thread = std::thread([&s] {
    name_current_thread("vtq-status");
    s.server.listen_after_bind();
    s.listen_ended = true;
  });
  // The library marks itself running only inside listen_after_bind, and a stop before that
  // would be lost; the socket is already bound, so this takes microseconds.
  while (!s.server.is_running() && !s.listen_ended) std::this_thread::yield();
}

void StatusPageServer::stop() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mutex);
    s.stopping = true;
  }
  s.changed.notify_all();
  // Connections first: a client that never finishes its request or never reads its answer would
  // otherwise keep its serving thread, and the pool's join, for as long as it likes.
  s.server.stop_serving();
  s.server.stop();
  if (s.thread.joinable()) s.thread.join();
}

void StatusPageServer::notify_change() {
  {
    std::lock_guard lock(impl_->mutex);
    ++impl_->generation;
  }
  impl_->changed.notify_all();
}

const std::string& StatusPageServer::host() const {
  return impl_->bound_host;
}

int StatusPageServer::port() const {
  return impl_->bound_port;
}

std::string StatusPageServer::url() const {
  return "http://" + host_and_port(impl_->bound_host, impl_->bound_port) + "/";
}

}  // namespace vtq
