#include "agent/status/guarded_http_server.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>

#include "agent/platform/thread.h"

namespace vtq {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The blank line that ends a request head (the library requires CRLF line ends).
constexpr std::string_view HEAD_END = "\r\n\r\n";
// What the head reader reads from one connection at a time.
constexpr std::size_t READ_CHUNK = 4096;

std::chrono::milliseconds until(SteadyClock::time_point deadline) {
  return std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()),
                  std::chrono::milliseconds(0));
}

void drop(SocketHandle socket) {
  shut_down_socket(socket);
  close_socket(socket);
}

// The library's accepting loop passes every connection through its task queue; this one runs
// the task at once on the accepting thread, where it only hands the connection over.
class HandOver : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

// The library's view of one connection: the head already read, then the socket. Reads end at
// the request deadline however the bytes trickle in (the library's own stream restarts its
// time-out on every byte); a write gives up after the write time-out. A shut-down socket fails
// both at once.
class LimitedStream : public httplib::Stream {
 public:
  LimitedStream(socket_t sock, SocketEndpoint peer, std::string head,
                SteadyClock::time_point read_deadline, std::chrono::milliseconds write_timeout)
      : sock_(sock),
        peer_(std::move(peer)),
        read_deadline_(read_deadline),
        write_timeout_(write_timeout),
        buffer_(std::move(head)) {}

  bool is_readable() const override {
    return pos_ < buffer_.size() || (SteadyClock::now() < read_deadline_ &&
                                     wait_socket_readable(handle(), until(read_deadline_)));
  }

  bool is_writable() const override {
    return wait_socket_writable(handle(), write_timeout_) && !socket_peer_gone(handle());
  }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == buffer_.size()) {
      // A byte that arrives after the deadline is not read either.
      if (SteadyClock::now() >= read_deadline_) return -1;
      if (!wait_socket_readable(handle(), until(read_deadline_))) return -1;
      buffer_.resize(READ_CHUNK);
      const std::ptrdiff_t n = receive_from_socket(handle(), buffer_.data(), buffer_.size());
      buffer_.resize(static_cast<std::size_t>(std::max<std::ptrdiff_t>(n, 0)));
      pos_ = 0;
      if (n <= 0) return n;
    }
    const std::size_t n = std::min(size, buffer_.size() - pos_);
    std::memcpy(ptr, buffer_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  // Writes everything or fails: the library writes a response head in one call and does not
  // look at a short count.
  ssize_t write(const char* ptr, size_t size) override {
    const auto deadline = SteadyClock::now() + write_timeout_;
    std::size_t done = 0;
    while (done < size) {
      if (SteadyClock::now() >= deadline || !wait_socket_writable(handle(), until(deadline)))
        return -1;
      const std::ptrdiff_t n = send_to_socket(handle(), ptr + done, size - done);
      if (n < 0) return -1;
      done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = peer_.ip;
    port = peer_.port;
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    const SocketEndpoint local = socket_local(handle());
    ip = local.ip;
    port = local.port;
  }

  socket_t socket() const override { return sock_; }

 private:
  SocketHandle handle() const { return static_cast<SocketHandle>(sock_); }

  socket_t sock_;
  SocketEndpoint peer_;
  SteadyClock::time_point read_deadline_;
  std::chrono::milliseconds write_timeout_;
  std::string buffer_;  // the library reads a request head byte by byte
  std::size_t pos_ = 0;
};

}  // namespace

GuardedHttpServer::GuardedHttpServer(Limits limits) : limits_(limits) {
  new_task_queue = [] { return new HandOver; };
}

GuardedHttpServer::~GuardedHttpServer() {
  stop_serving();
}

void GuardedHttpServer::start_serving() {
  watch_ = std::make_unique<SocketWatch>();
  serving_ = std::make_unique<httplib::ThreadPool>(
      static_cast<std::size_t>(std::max(limits_.serving_threads, 1)));
  {
    std::lock_guard lock(mutex_);
    accepting_ = true;
  }
  try {
    head_reader_ = std::thread([this] {
      name_current_thread("vtq-status-head");
      read_heads();
    });
  } catch (...) {
    stop_serving();
    throw;
  }
}

void GuardedHttpServer::stop_serving() {
  {
    std::lock_guard lock(mutex_);
    accepting_ = false;
    // Every socket in the set is still open: its thread closes it only after leaving the set.
    for (SocketHandle socket : open_) shut_down_socket(socket);
  }
  if (watch_) watch_->wake();
  if (head_reader_.joinable()) head_reader_.join();
  // Only now: the head reader hands no connection over any more. Each thread finishes what it
  // holds, and every one of those sockets is shut.
  if (serving_) {
    serving_->shutdown();
    serving_.reset();
  }
}

bool GuardedHttpServer::process_and_close_socket(socket_t sock) {
  const auto socket = static_cast<SocketHandle>(sock);
  {
    std::lock_guard lock(mutex_);
    if (accepting_) {
      arrived_.push_back({socket, SteadyClock::now()});
      watch_->wake();
      return true;
    }
  }
  drop(socket);
  return true;
}

void GuardedHttpServer::read_heads() {
  for (;;) {
    std::vector<Arrival> arrivals;
    bool stopping;
    {
      std::lock_guard lock(mutex_);
      stopping = !accepting_;
      arrivals.swap(arrived_);
    }
    if (stopping) {
      for (const Arrival& arrival : arrivals) drop(arrival.socket);
      break;
    }
    take_arrivals(std::move(arrivals));
    dispatch();

    // Heads that did not arrive whole in time are closed; the others are waited for.
    const auto now = SteadyClock::now();
    std::vector<SocketHandle> sockets;
    std::vector<std::list<Waiting>::iterator> reading;
    std::optional<SteadyClock::time_point> next_deadline;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      const auto deadline = it->accepted + limits_.request_deadline;
      if (!it->complete && deadline <= now) {
        drop(it->socket);
        it = waiting_.erase(it);
        continue;
      }
      if (!it->complete) {
        sockets.push_back(it->socket);
        reading.push_back(it);
        next_deadline = next_deadline ? std::min(*next_deadline, deadline) : deadline;
      }
      ++it;
    }
    // Woken sooner by a new connection, a serving thread set free or the stop.
    const std::chrono::milliseconds timeout =
        next_deadline ? until(*next_deadline) : limits_.request_deadline;
    const std::vector<bool> readable = watch_->wait_readable(sockets, timeout);
    for (std::size_t i = 0; i < reading.size(); ++i) {
      if (readable[i] && !read_more(*reading[i])) {
        drop(reading[i]->socket);
        waiting_.erase(reading[i]);
      }
    }
  }
  for (const Waiting& connection : waiting_) drop(connection.socket);
  waiting_.clear();
}

void GuardedHttpServer::take_arrivals(std::vector<Arrival> arrivals) {
  for (const Arrival& arrival : arrivals) {
    Waiting connection;
    connection.socket = arrival.socket;
    connection.peer = socket_peer(arrival.socket);
    connection.accepted = arrival.accepted;
    waiting_.push_back(std::move(connection));
    if (waiting_.size() <= static_cast<std::size_t>(std::max(limits_.waiting_connections, 1)))
      continue;
    // The address holding the most waiting connections loses its oldest: a flood from one
    // address closes its own. Between addresses holding as many, the oldest connection goes.
    std::map<std::string, int> held;
    for (const Waiting& w : waiting_) ++held[w.peer.ip];
    auto victim = waiting_.end();
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      if (victim == waiting_.end() || held[it->peer.ip] > held[victim->peer.ip]) victim = it;
    }
    drop(victim->socket);
    waiting_.erase(victim);
  }
}

bool GuardedHttpServer::read_more(Waiting& connection) {
  const std::size_t before = connection.head.size();
  connection.head.resize(before + READ_CHUNK);
  const std::ptrdiff_t n =
      receive_from_socket(connection.socket, connection.head.data() + before, READ_CHUNK);
  connection.head.resize(before + static_cast<std::size_t>(std::max<std::ptrdiff_t>(n, 0)));
  // The blank line may straddle two reads.
  const std::size_t from = before >= HEAD_END.size() - 1 ? before - (HEAD_END.size() - 1) : 0;
  if (n > 0 && connection.head.find(HEAD_END, from) != std::string::npos) {
    connection.complete = true;
    return true;
  }
  // Closed by the peer, failed, or more than any request of the page needs.
  return n > 0 && connection.head.size() <= limits_.max_head_bytes;
}

void GuardedHttpServer::dispatch() {
  std::vector<Waiting> ready;
  {
    std::lock_guard lock(mutex_);
    // Past the stop's shutting of every served socket, none more may be served.
    if (!accepting_) return;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (!it->complete) {
        ++it;
        continue;
      }
      const auto served = per_client_.find(it->peer.ip);
      if (served != per_client_.end() && served->second >= limits_.connections_per_client) {
        ++it;  // waits for one of its address's requests to end
        continue;
      }
      ++per_client_[it->peer.ip];
      open_.insert(it->socket);
      ready.push_back(std::move(*it));
      it = waiting_.erase(it);
    }
  }
  for (Waiting& connection : ready)
    serving_->enqueue([this, connection = std::move(connection)] { serve(connection); });
}

void GuardedHttpServer::serve(const Waiting& connection) {
  LimitedStream stream(static_cast<socket_t>(connection.socket), connection.peer, connection.head,
                       connection.accepted + limits_.request_deadline, limits_.write_timeout);
  bool connection_closed = false;
  // One request per connection, so that an idle browser connection never keeps a thread from
  // the page's own requests.
  process_request(stream, /*close_connection=*/true, connection_closed, {});
  release(connection.socket, connection.peer.ip);
  drop(connection.socket);
}

void GuardedHttpServer::release(SocketHandle socket, const std::string& client) {
  {
    std::lock_guard lock(mutex_);
    open_.erase(socket);
    if (--per_client_[client] == 0) per_client_.erase(client);
  }
  // Its address may have a complete request waiting for this thread.
  watch_->wake();
}

}  // namespace vtq
