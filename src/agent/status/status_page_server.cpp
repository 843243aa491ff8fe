/*
 * Serves the status page, its live data and the stored runs over HTTP. start() registers the
 * routes, binds the socket and hands listening to a thread of its own; handlers then take a fresh
 * snapshot from the source for each answer, or look runs up in the index before any file is
 * opened. Open event streams sleep on one condition variable and compare a shared generation
 * counter with the one they last sent, so a change notification only has to bump the counter and
 * wake them. stop() wakes the streams first, then closes the server and joins the thread.
 */
#include "agent/status/status_page_server.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agent/platform/process_metrics.h"
#include "agent/platform/thread.h"
#include "agent/status/attempt_tar.h"
#include "agent/status/guarded_http_server.h"
#include "agent/status/metrics_text.h"
#include "agent/status/run_pages.h"
#include "agent/status/status_json.h"
#include "agent/status/status_page_html.h"

namespace vtq {

namespace {

// Every page is self-contained: its own inline script and styles, data and images from this
// server only.
constexpr const char* PAGE_POLICY =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "connect-src 'self'; img-src 'self'";
// Upper bound of one read, so memory per transfer stays small whatever the file size: 150000 bytes
// go out as 65536, 65536 and 18928.
constexpr std::size_t STREAM_CHUNK = 64 * 1024;

void not_found(httplib::Response& res) {
  res.status = 404;
  res.set_content("Not found\n", "text/plain; charset=utf-8");
}

// A file name as a download's name: only characters no browser reads as anything else.
std::string download_name(std::string_view name) {
  // Works byte by byte, so the length is kept and a two-byte UTF-8 character becomes two
  // underscores. Quotes and line breaks are replaced too, which keeps the name inside its quoted
  // header value.
  std::string out(name);
  for (char& c : out) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.';
    if (!plain) c = '_';
  }
  return out;
}

// Empty parts are kept: "a//b" gives "a", "" and "b", and an empty path gives one empty part, so
// the result has at least one element. The parts are views into `path` and must not outlive its
// text.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

// Compares the leading bytes and leaves the stream back at its start. A file shorter than the
// signature fails on the byte count.
bool is_png(std::ifstream& in) {
  static constexpr unsigned char SIGNATURE[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  char head[sizeof SIGNATURE] = {};
  in.read(head, sizeof head);
  const bool png = in.gcount() == static_cast<std::streamsize>(sizeof head) &&
                   std::equal(std::begin(SIGNATURE), std::end(SIGNATURE),
                              reinterpret_cast<const unsigned char*>(head));
  // A short read leaves the stream in a failed state, in which seekg would do nothing, so the
  // flags are cleared first.
  in.clear();
  in.seekg(0);
  return png;
}

// Streams the file at `path` as the kind its name says, within that kind's size limit.
void serve_file(const std::filesystem::path& path, httplib::Response& res) {
  const std::string name = path.filename().string();
  const auto served = served_file(name);
  if (!served) return not_found(res);
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  // Shared because the content provider below runs after this function has returned and must be
  // copyable, which a stream is not.
  auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
  if (ec || !*in) return not_found(res);
  // Checked before the provider is set, while the answer can still become a 403.
  if (size > served->max_bytes) {
    res.status = 403;
    res.set_content("File too large to serve\n", "text/plain; charset=utf-8");
    return;
  }
  // Only a real PNG goes out as an image; anything else with the name is not served at all.
  if (served->kind == "screenshot" && !is_png(*in)) return not_found(res);
  if (served->attachment)
    res.set_header("Content-Disposition", "attachment; filename=\"" + download_name(name) + "\"");
  res.set_content_provider(static_cast<std::size_t>(size), std::string(served->content_type),
                           [in](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             std::vector<char> buffer(std::min(length, STREAM_CHUNK));
                             // An earlier read that reached the end of the file leaves flags that
                             // would make the seek fail.
                             in->clear();
                             in->seekg(static_cast<std::streamoff>(offset));
                             in->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
                             const auto got = static_cast<std::size_t>(in->gcount());
                             // A file cut short since it was measured ends the answer early rather
                             // than pad it.
                             return got != 0 && sink.write(buffer.data(), got);
                           });
}

}  // namespace

// State shared by the public methods, the listening thread and the request handlers. It lives on
// the heap behind impl_, so the handlers' captured pointers to it stay valid until the server is
// destroyed.
struct StatusPageServer::Impl {
  StatusAddress address;
  std::string version;
  // Held by reference: the clock must outlive the server.
  Clock& clock;
  std::chrono::steady_clock::time_point started;
  SnapshotSource source;
  // Not owned; while it is null, the run list and every run address answer 404.
  const RunIndex* runs = nullptr;
  GuardedHttpServer server;
  std::thread thread;
  std::string bound_host;
  int bound_port = 0;
  // Set once the listening thread is past its listen call, so that start() does not wait forever
  // when listening ends at once.
  std::atomic<bool> listen_ended{false};

  std::mutex mutex;  // guards generation, stopping and streams
  std::condition_variable changed;
  // Starts at 1 while a new stream's cursor starts at 0, so a stream's first wait ends immediately
  // and it gets a snapshot without any change.
  std::uint64_t generation = 1;  // advanced on every change
  bool stopping = false;
  int streams = 0;  // open /events streams

  // The limits are fractional seconds and are rounded up to whole milliseconds, so a tiny positive
  // one such as 0.0004 s becomes 1 ms and not 0.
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

  // Counted from construction, not from start().
  double uptime() const { return std::chrono::duration<double>(clock.now() - started).count(); }
  std::string json_text(const RunnerSnapshot& snapshot) const {
    return status_json_text(snapshot, version, uptime(),
                            runs ? runs->last_screens() : std::map<std::string, LastScreen>{});
  }

  void routes();
  void serve_events(httplib::Response& res);
  void serve_runs_list(const httplib::Request& req, httplib::Response& res);
  void serve_run(const httplib::Request& req, httplib::Response& res);
  void serve_archive(const std::string& run_id, std::string_view attempt, httplib::Response& res);
};

// Must run before the socket is bound, because the socket options are applied when the library
// creates it.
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
  // Set in one place so that a new route gets these headers too: answers are live data that must
  // not be stored, and browsers must keep to the declared type.
  server.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
  });
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Security-Policy", PAGE_POLICY);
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
  server.Get("/runs.json", [this](const httplib::Request& req, httplib::Response& res) {
    serve_runs_list(req, res);
  });
  // Matched on the decoded path; the handler reads the request's own target, so that an escaped
  // "/" stays inside its part.
  server.Get(R"(/runs/[\s\S]*)",
             [this](const httplib::Request& req, httplib::Response& res) { serve_run(req, res); });
}

void StatusPageServer::Impl::serve_runs_list(const httplib::Request& req, httplib::Response& res) {
  if (!runs) return not_found(res);
  std::optional<std::string> cursor;
  if (req.has_param("before")) cursor = req.get_param_value("before");
  std::size_t limit = RUNS_JSON_DEFAULT_LIMIT;
  if (req.has_param("limit")) {
    const std::string text = req.get_param_value("limit");
    std::size_t value = 0;
    // At most six digits, so the conversion cannot throw or overflow. "", "0", "-5" and "1000000"
    // are answered with 400, while "999999" is accepted and then cut to RUN_PAGE_MAX.
    const bool digits =
        !text.empty() && text.size() <= 6 &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) value = std::stoul(text);
    if (!digits || value == 0) {
      res.status = 400;
      res.set_content("limit must be a whole number from 1\n", "text/plain; charset=utf-8");
      return;
    }
    limit = std::min(value, RUN_PAGE_MAX);
  }
  res.set_content(
      runs_json(runs->page(cursor, limit)).dump(-1, ' ', false, Json::error_handler_t::replace),
      "application/json; charset=utf-8");
}

void StatusPageServer::Impl::serve_run(const httplib::Request& req, httplib::Response& res) {
  if (!runs) return not_found(res);
  std::string_view target = req.target;
  if (const auto query = target.find('?'); query != std::string_view::npos)
    target = target.substr(0, query);
  constexpr std::string_view PREFIX = "/runs/";
  // The route matched the decoded path, so a target such as "/%72uns/x" gets here without the
  // literal prefix; it is answered with 404.
  if (!target.starts_with(PREFIX)) return not_found(res);
  // For "/runs/r1/files/a/x.log" the parts are "r1", "files", "a" and "x.log"; a journal file has
  // "journal" as an extra fourth part. The part counts below tell these forms apart.
  const std::vector<std::string_view> parts = split_path(target.substr(PREFIX.size()));
  // The run must be one the index holds, whatever the request spells.
  const std::optional<std::string> run_id = percent_decode(parts[0]);
  if (!run_id || !run_id_addressable(*run_id)) return not_found(res);
  const std::optional<RunSummary> run = runs->find(*run_id);
  if (!run) return not_found(res);
  if (parts.size() == 1) {
    res.set_header("Content-Security-Policy", PAGE_POLICY);
    res.set_content(std::string(RUN_PAGE_HTML), "text/html; charset=utf-8");
    return;
  }
  if (parts.size() == 2 && parts[1] == "detail.json") {
    res.set_content(
        run_detail_json(*runs, *run).dump(-1, ' ', false, Json::error_handler_t::replace),
        "application/json; charset=utf-8");
    return;
  }
  if (parts.size() == 2 && parts[1].ends_with(".tar"))
    return serve_archive(*run_id, parts[1].substr(0, parts[1].size() - 4), res);
  const bool in_journal = parts.size() == 5 && parts[3] == "journal";
  if (parts.size() >= 4 && parts[1] == "files" && (parts.size() == 4 || in_journal)) {
    // Decoding comes after splitting, so "x%2Fy" arrives as one part and turns into "x/y". Such a
    // name is refused, which leaves the "journal/" added below as the only slash in what the index
    // is asked for.
    const std::optional<std::string> name = percent_decode(parts.back());
    if (!name || name->find('/') != std::string::npos) return not_found(res);
    const auto path =
        runs->file(*run_id, std::string(parts[2]), in_journal ? "journal/" + *name : *name);
    if (!path) return not_found(res);
    return serve_file(*path, res);
  }
  not_found(res);
}

// Called only from serve_run, which has already checked that `runs` is set and that it holds
// run_id.
void StatusPageServer::Impl::serve_archive(const std::string& run_id, std::string_view attempt,
                                           httplib::Response& res) {
  if (!is_attempt_name(attempt)) return not_found(res);
  for (const AttemptListing& listing : runs->attempts(run_id)) {
    if (listing.name != attempt) continue;
    auto archive = std::make_shared<TarStream>(attempt_archive_members(*runs, run_id, listing));
    // The size is known before a byte is sent: it decides the refusal here and is announced as the
    // answer's length below.
    if (archive->size() > ATTEMPT_ARCHIVE_MAX_BYTES) {
      res.status = 403;
      res.set_content("Attempt too large to archive\n", "text/plain; charset=utf-8");
      return;
    }
    res.set_header("Content-Disposition", "attachment; filename=\"" + download_name(run_id) + "_" +
                                              listing.name + ".tar\"");
    // Bytes handed out so far, kept outside the provider so that copies of it share one count.
    auto sent = std::make_shared<std::uint64_t>(0);
    res.set_content_provider(
        static_cast<std::size_t>(archive->size()), "application/x-tar",
        [archive, sent](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          // The archive is made in one pass: only the next bytes can be asked for.
          if (offset != *sent) return false;
          std::vector<char> buffer(std::min(length, STREAM_CHUNK));
          const std::size_t n = archive->read(buffer.data(), buffer.size());
          *sent += n;
          // Running out of bytes before the announced length, or a failed write, ends the
          // transfer.
          return n != 0 && sink.write(buffer.data(), n);
        });
    return;
  }
  not_found(res);
}

void StatusPageServer::Impl::serve_events(httplib::Response& res) {
  {
    // Testing and counting under one lock keeps two simultaneous requests from both taking the
    // last free stream.
    std::lock_guard lock(mutex);
    if (stopping || streams >= STATUS_MAX_STREAMS) {
      res.status = 503;
      res.set_content("too many streams\n", "text/plain; charset=utf-8");
      return;
    }
    ++streams;
  }
  // What one stream remembers between calls of its provider; each call sends at most one chunk.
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
          // The predicate ignores changes, so a notification cannot cut this pause short. With a
          // snapshot sent at 0 s and changes at 0.05 s and 0.10 s, one snapshot goes out at about
          // 0.25 s and covers both.
          changed.wait_until(lock, *cursor->sent_at + STATUS_MIN_PUSH_INTERVAL,
                             [this] { return stopping; });
        }
        // A busy phone's progress and elapsed time move without any change being notified.
        const Clock::Seconds wait =
            cursor->busy ? STATUS_PROGRESS_INTERVAL : STATUS_KEEPALIVE_INTERVAL;
        // Returns true at once if the generation already moved during the pause above, and false
        // when the interval ran out without a change.
        const bool notified =
            changed.wait_for(lock, wait, [&] { return stopping || generation != cursor->sent; });
        if (stopping) {
          lock.unlock();
          sink.done();
          return false;
        }
        const bool fresh = notified || cursor->busy;
        // Recorded before the snapshot is taken: a change in between causes one extra send,
        // whereas recording it afterwards could lose that change.
        cursor->sent = generation;
        // Taking the snapshot and writing to the client happen unlocked; otherwise a slow client
        // would block notify_change on the caller's thread.
        lock.unlock();
        // A line starting with a colon is a comment in an event stream, which browsers ignore; the
        // blank line ends it.
        std::string chunk = ": keep-alive\n\n";
        if (fresh) {
          const RunnerSnapshot snapshot = source();
          cursor->busy = std::any_of(snapshot.devices.begin(), snapshot.devices.end(),
                                     [](const DeviceSnapshot& d) { return d.state == "busy"; });
          chunk = "data: " + json_text(snapshot) + "\n\n";
          // Only snapshots restart the pause, not keep-alives. It is read from the steady clock,
          // not from `clock`, because wait_until above measures against it.
          cursor->sent_at = std::chrono::steady_clock::now();
        }
        return sink.write(chunk.data(), chunk.size());
      },
      [this](bool) {
        // Gives back the place taken by ++streams above once the library is done with this answer.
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

void StatusPageServer::start(SnapshotSource source, const RunIndex* runs) {
  Impl& s = *impl_;
  s.source = std::move(source);
  s.runs = runs;
  s.routes();
  const std::string& host = s.address.host;
  int port = s.address.port;
  // Port 0 lets the system pick a free port; both branches leave a negative value on failure.
  if (port == 0) {
    port = s.server.bind_to_any_port(host);
  } else if (!s.server.bind_to_port(host, port)) {
    port = -1;
  }
  if (port < 0)
    throw StatusPageError("状态页无法监听 " + host_and_port(host, s.address.port) +
                          "：端口已被占用，或这台机器没有这个地址");
  // Written before the listening thread exists, so the Host check can read both without a lock.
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
    // Set under the lock so that a stream cannot test the flag, miss the wake-up and sleep out its
    // full interval. It is not reset, so /events stays refused afterwards.
    s.stopping = true;
  }
  s.changed.notify_all();
  // Connections first: a client that never finishes its request or never reads its answer would
  // otherwise keep its serving thread, and the pool's join, for as long as it likes.
  s.server.stop_serving();
  s.server.stop();
  // A second call finds the thread already joined and skips this.
  if (s.thread.joinable()) s.thread.join();
}

void StatusPageServer::notify_change() {
  {
    std::lock_guard lock(impl_->mutex);
    // Several changes before a stream's next send merge into one, since the stream only compares
    // for inequality.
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
