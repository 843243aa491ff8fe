/*
 * Implements the socket calls with poll() and non-blocking recv and send, so that the only
 * blocking happens in waits that carry a time-out. A caller waits for readiness, then reads or
 * writes, and repeats as needed because one transfer may be partial. Polls, reads and writes
 * interrupted by a signal are retried here. SocketWatch adds a pipe of its own to the polled set,
 * which lets another thread end a wait on many sockets.
 */
#include "agent/platform/connection_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <system_error>

namespace vtq {
namespace {

#if defined(MSG_NOSIGNAL)
constexpr int SEND_FLAGS = MSG_NOSIGNAL | MSG_DONTWAIT;
#else
constexpr int SEND_FLAGS = MSG_DONTWAIT;
#endif

int fd(SocketHandle socket) {
  return static_cast<int>(socket);
}

// poll() for `events`, retried on EINTR with what remains of the time-out.
bool wait_for(SocketHandle socket, short events, std::chrono::milliseconds timeout) {
  // Fixed once, so repeated signals cannot stretch the wait: interrupted 30 ms into a 100 ms
  // time-out, the retry polls for about 70 ms.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd(socket), events, 0};
    // A negative time-out would make poll() wait for ever, so a deadline already past becomes 0, a
    // single look.
    const int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    // Also true for POLLHUP and POLLERR, which poll() reports unasked; the read or write that
    // follows then meets the failure.
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// A family other than IPv4 and IPv6 yields an empty ip and port 0.
SocketEndpoint endpoint(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  SocketEndpoint out;
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    if (inet_ntop(AF_INET, &in.sin_addr, text, sizeof text)) out.ip = text;
    out.port = ntohs(in.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text)) out.ip = text;
    out.port = ntohs(in6.sin6_port);
  }
  return out;
}

}  // namespace

bool wait_socket_readable(SocketHandle socket, std::chrono::milliseconds timeout) {
  return wait_for(socket, POLLIN, timeout);
}

bool wait_socket_writable(SocketHandle socket, std::chrono::milliseconds timeout) {
  return wait_for(socket, POLLOUT, timeout);
}

std::ptrdiff_t receive_from_socket(SocketHandle socket, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd(socket), buffer, size, MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno != EINTR) return -1;
  }
}

std::ptrdiff_t send_to_socket(SocketHandle socket, const char* data, std::size_t size) {
#if !defined(MSG_NOSIGNAL) && defined(SO_NOSIGPIPE)
  // Without the send flag, the socket itself must be told not to raise SIGPIPE.
  int yes = 1;
  ::setsockopt(fd(socket), SOL_SOCKET, SO_NOSIGPIPE, &yes, sizeof yes);
#endif
  for (;;) {
    const ssize_t n = ::send(fd(socket), data, size, SEND_FLAGS);
    if (n >= 0) return n;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    if (errno != EINTR) return -1;
  }
}

bool socket_peer_gone(SocketHandle socket) {
  pollfd p{fd(socket), POLLIN, 0};
  int n;
  while ((n = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  if (n == 0) return false;
  // POLLHUP alone does not count as gone, since unread data may remain; the peek below decides.
  if (n < 0 || (p.revents & (POLLERR | POLLNVAL))) return true;
  char byte;
  for (;;) {
    // MSG_PEEK leaves the byte queued for the next real read. While data is unread the peer counts
    // as present, even if it has already closed behind that data.
    const ssize_t r = ::recv(fd(socket), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r > 0) return false;
    if (r == 0) return true;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return true;
  }
}

SocketEndpoint socket_peer(SocketHandle socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  return endpoint(address);
}

SocketEndpoint socket_local(SocketHandle socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  return endpoint(address);
}

// Unlike a close, this keeps the descriptor number taken, so a thread still waiting on it cannot
// land on an unrelated socket that reused the number.
void shut_down_socket(SocketHandle socket) {
  ::shutdown(fd(socket), SHUT_RDWR);
}

void close_socket(SocketHandle socket) {
  ::close(fd(socket));
}

// A pipe: a wake writes a byte, a wait drains them. Both ends never block, so a wake whose
// byte finds the pipe full is not lost (a byte is already waiting).
SocketWatch::SocketWatch() {
  int ends[2];
  if (::pipe(ends) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  for (const int end : ends) {
    ::fcntl(end, F_SETFD, FD_CLOEXEC);
    ::fcntl(end, F_SETFL, ::fcntl(end, F_GETFL) | O_NONBLOCK);
  }
  wake_in_ = ends[0];
  wake_out_ = ends[1];
}

SocketWatch::~SocketWatch() {
  ::close(fd(wake_in_));
  ::close(fd(wake_out_));
}

std::vector<bool> SocketWatch::wait_readable(const std::vector<SocketHandle>& sockets,
                                             std::chrono::milliseconds timeout) {
  std::vector<pollfd> watched;
  watched.reserve(sockets.size() + 1);
  // The wake pipe takes slot 0, so sockets[i] is polled at watched[i + 1].
  watched.push_back({fd(wake_in_), POLLIN, 0});
  for (const SocketHandle socket : sockets) watched.push_back({fd(socket), POLLIN, 0});
  const auto started = std::chrono::steady_clock::now();
  int n;
  for (;;) {
    const auto left = timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - started);
    const auto ms = std::clamp<std::int64_t>(left.count(), 0, INT_MAX);
    n = ::poll(watched.data(), watched.size(), static_cast<int>(ms));
    if (n >= 0 || errno != EINTR) break;
  }
  std::vector<bool> readable(sockets.size(), false);
  // A time-out and a failed poll look the same to the caller: no socket is flagged.
  if (n <= 0) return readable;
  if (watched[0].revents != 0) {
    char drained[64];
    // Several wakes since the last wait collapse into one. The loop ends when the non-blocking
    // read finds the pipe empty; a byte left behind would end the next wait at once.
    while (::read(fd(wake_in_), drained, sizeof drained) > 0) {
    }
  }
  for (std::size_t i = 0; i < sockets.size(); ++i) readable[i] = watched[i + 1].revents != 0;
  return readable;
}

void SocketWatch::wake() {
  const char byte = 1;
  ssize_t n;
  do {
    n = ::write(fd(wake_out_), &byte, 1);
  } while (n < 0 && errno == EINTR);
}

}  // namespace vtq
