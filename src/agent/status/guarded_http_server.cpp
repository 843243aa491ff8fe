#include "agent/status/guarded_http_server.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace vtq {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::chrono::milliseconds until(SteadyClock::time_point deadline) {
  return std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()),
                  std::chrono::milliseconds(0));
}

// The library's view of one connection. Reads end at the request deadline however the bytes
// trickle in (the library's own stream restarts its time-out on every byte); a write gives up
// after the write time-out. A shut-down socket fails both at once.
class LimitedStream : public httplib::Stream {
 public:
  LimitedStream(socket_t sock, SocketEndpoint peer, SteadyClock::time_point read_deadline,
                std::chrono::milliseconds write_timeout)
      : sock_(sock),
        peer_(std::move(peer)),
        read_deadline_(read_deadline),
        write_timeout_(write_timeout) {}

  bool is_readable() const override {
    return pos_ < end_ || (SteadyClock::now() < read_deadline_ &&
                           wait_socket_readable(handle(), until(read_deadline_)));
  }

  bool is_writable() const override {
    return wait_socket_writable(handle(), write_timeout_) && !socket_peer_gone(handle());
  }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == end_) {
      // A byte that arrives after the deadline is not read either.
      if (SteadyClock::now() >= read_deadline_) return -1;
      if (!wait_socket_readable(handle(), until(read_deadline_))) return -1;
      const std::ptrdiff_t n = receive_from_socket(handle(), buffer_.data(), buffer_.size());
      if (n <= 0) return n;
      pos_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const std::size_t n = std::min(size, end_ - pos_);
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
  std::array<char, 4096> buffer_{};  // the library reads a request head byte by byte
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

}  // namespace

GuardedHttpServer::GuardedHttpServer(Limits limits) : limits_(limits) {}

void GuardedHttpServer::close_connections() {
  std::lock_guard lock(mutex_);
  closing_ = true;
  // Every socket in the set is still open: its thread closes it only after leaving the set.
  for (SocketHandle socket : open_) shut_down_socket(socket);
}

bool GuardedHttpServer::process_and_close_socket(socket_t sock) {
  const auto socket = static_cast<SocketHandle>(sock);
  const SocketEndpoint peer = socket_peer(socket);
  if (admit(socket, peer.ip)) {
    LimitedStream stream(sock, peer, SteadyClock::now() + limits_.request_deadline,
                         limits_.write_timeout);
    bool connection_closed = false;
    // One request per connection, so that an idle browser connection never keeps a thread from
    // the page's own requests.
    process_request(stream, /*close_connection=*/true, connection_closed, {});
    release(socket, peer.ip);
  }
  shut_down_socket(socket);
  close_socket(socket);
  return true;
}

bool GuardedHttpServer::admit(SocketHandle socket, const std::string& client) {
  std::lock_guard lock(mutex_);
  int& count = per_client_[client];
  if (closing_ || count >= limits_.connections_per_client) {
    if (count == 0) per_client_.erase(client);
    return false;
  }
  ++count;
  open_.insert(socket);
  return true;
}

void GuardedHttpServer::release(SocketHandle socket, const std::string& client) {
  std::lock_guard lock(mutex_);
  open_.erase(socket);
  if (--per_client_[client] == 0) per_client_.erase(client);
}

}  // namespace vtq
