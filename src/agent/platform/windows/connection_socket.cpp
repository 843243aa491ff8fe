/*
 * Wraps Winsock calls on connections so that callers see plain counts, flags and endpoints. Reads
 * and writes first make the socket non-blocking, which leaves the waiting to the poll-based
 * functions and their time limits. SocketWatch polls a list of sockets together with a wake socket
 * of its own, and wake() ends a wait_readable call early by making that socket readable. Winsock
 * must have been started with WSAStartup before any of this works.
 */
#include "agent/platform/connection_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <system_error>

namespace vtq {
namespace {

SOCKET handle(SocketHandle socket) {
  return static_cast<SOCKET>(socket);
}

bool wait_for(SocketHandle socket, short events, std::chrono::milliseconds timeout) {
  WSAPOLLFD p{handle(socket), events, 0};
  // WSAPoll waits without limit on a negative time-out, so negative values become 0 and return at
  // once; huge ones are cut to fit an INT.
  const auto ms = std::clamp<std::int64_t>(timeout.count(), 0, INT32_MAX);
  // Errors and hang-ups count as ready too, so the read or write that follows reports them.
  return WSAPoll(&p, 1, static_cast<INT>(ms)) > 0;
}

// recv and send take an int length, so a larger buffer is moved in part and the returned count
// tells how much.
int clamp_size(std::size_t size) {
  return static_cast<int>(std::min<std::size_t>(size, INT32_MAX));
}

SocketEndpoint endpoint(const sockaddr_storage& address, int length) {
  char host[NI_MAXHOST] = {};
  char port[NI_MAXSERV] = {};
  SocketEndpoint out;
  // The numeric flags keep this from doing a name lookup.
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, port,
                  sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    out.ip = host;
    out.port = std::atoi(port);
  }
  return out;
}

// Accepted sockets are blocking; a read or write must not wait past the poll that preceded it.
void set_non_blocking(SocketHandle socket) {
  u_long yes = 1;
  ioctlsocket(handle(socket), FIONBIO, &yes);
}

}  // namespace

bool wait_socket_readable(SocketHandle socket, std::chrono::milliseconds timeout) {
  return wait_for(socket, POLLRDNORM, timeout);
}

bool wait_socket_writable(SocketHandle socket, std::chrono::milliseconds timeout) {
  return wait_for(socket, POLLWRNORM, timeout);
}

std::ptrdiff_t receive_from_socket(SocketHandle socket, char* buffer, std::size_t size) {
  set_non_blocking(socket);
  // 0 means the peer closed its side; -1 covers every error, including that no data has arrived
  // yet.
  const int n = recv(handle(socket), buffer, clamp_size(size), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

std::ptrdiff_t send_to_socket(SocketHandle socket, const char* data, std::size_t size) {
  set_non_blocking(socket);
  const int n = send(handle(socket), data, clamp_size(size), 0);
  if (n != SOCKET_ERROR) return n;
  // 0 says that the send buffer is full: nothing was taken, and the caller can wait for
  // writability and try again.
  return WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
}

bool socket_peer_gone(SocketHandle socket) {
  WSAPOLLFD p{handle(socket), POLLRDNORM, 0};
  const int n = WSAPoll(&p, 1, 0);
  if (n == 0) return false;
  if (n < 0 || (p.revents & (POLLERR | POLLNVAL))) return true;
  set_non_blocking(socket);
  char byte;
  // A hang-up alone does not decide, since unread bytes may remain. Peeking leaves them in place
  // for the next real read.
  const int r = recv(handle(socket), &byte, 1, MSG_PEEK);
  if (r > 0) return false;
  if (r == 0) return true;
  return WSAGetLastError() != WSAEWOULDBLOCK;
}

SocketEndpoint socket_peer(SocketHandle socket) {
  sockaddr_storage address{};
  int length = sizeof address;
  if (getpeername(handle(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  return endpoint(address, length);
}

SocketEndpoint socket_local(SocketHandle socket) {
  sockaddr_storage address{};
  int length = sizeof address;
  if (getsockname(handle(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  return endpoint(address, length);
}

// Ends both directions but keeps the handle, which close_socket still has to release.
void shut_down_socket(SocketHandle socket) {
  shutdown(handle(socket), SD_BOTH);
}

void close_socket(SocketHandle socket) {
  closesocket(handle(socket));
}

// WSAPoll waits on sockets only: a wake is a datagram that a loopback UDP socket sends to itself.
SocketWatch::SocketWatch() {
  const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET)
    throw std::system_error(WSAGetLastError(), std::system_category(), "socket");
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof self;
  // Binding to port 0 lets the system pick a free port; getsockname then fills it into self, so
  // that connect can aim the socket at itself.
  if (bind(s, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&self), &length) != 0 ||
      connect(s, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
    // Saved first, because closesocket may overwrite the last error.
    const int error = WSAGetLastError();
    closesocket(s);
    throw std::system_error(error, std::system_category(), "wake socket");
  }
  wake_in_ = static_cast<SocketHandle>(s);
  // Both names hold the same socket, so the destructor closes it only once.
  wake_out_ = wake_in_;
  set_non_blocking(wake_in_);
}

SocketWatch::~SocketWatch() {
  closesocket(handle(wake_in_));
}

std::vector<bool> SocketWatch::wait_readable(const std::vector<SocketHandle>& sockets,
                                             std::chrono::milliseconds timeout) {
  std::vector<WSAPOLLFD> watched;
  watched.reserve(sockets.size() + 1);
  watched.push_back({handle(wake_in_), POLLRDNORM, 0});
  for (const SocketHandle socket : sockets) watched.push_back({handle(socket), POLLRDNORM, 0});
  const auto ms = std::clamp<std::int64_t>(timeout.count(), 0, INT32_MAX);
  const int n = WSAPoll(watched.data(), static_cast<ULONG>(watched.size()), static_cast<INT>(ms));
  std::vector<bool> readable(sockets.size(), false);
  if (n <= 0) return readable;
  if (watched[0].revents != 0) {
    char drained[64];
    // Takes all pending wakes together, so several of them cause one early return. The loop ends
    // only because the socket is non-blocking.
    while (recv(handle(wake_in_), drained, sizeof drained, 0) > 0) {
    }
  }
  // The wake socket holds slot 0, so sockets[i] sits at watched[i + 1]. A wake alone returns all
  // false.
  for (std::size_t i = 0; i < sockets.size(); ++i) readable[i] = watched[i + 1].revents != 0;
  return readable;
}

void SocketWatch::wake() {
  const char byte = 1;
  // A datagram sent while nobody waits stays queued, so the next wait_readable returns at once and
  // the wake is not lost.
  send(handle(wake_out_), &byte, 1, 0);
}

}  // namespace vtq
