#pragma once
// An accepted TCP connection's socket as a server library hands it over: waits bounded by a
// time-out, reads and writes that never block past them, the peer's address, and a shutdown that
// wakes whoever waits on the socket.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vtq {

// A socket as the system numbers it (a descriptor, or a SOCKET value).
using SocketHandle = std::intptr_t;

// One end of a connection.
struct SocketEndpoint {
  std::string ip;  // numeric; IPv6 without brackets
  int port = 0;
};

// Waits at most `timeout` until `socket` has data, its peer closed or it was shut down. True
// when a read will not block.
bool wait_socket_readable(SocketHandle socket, std::chrono::milliseconds timeout);

// Waits at most `timeout` until a write to `socket` will not block (also true once it failed or
// was shut down, so that the write reports it).
bool wait_socket_writable(SocketHandle socket, std::chrono::milliseconds timeout);

// Reads up to `size` bytes without blocking: the count read, 0 when the peer closed, -1 on an
// error or when nothing is there yet.
std::ptrdiff_t receive_from_socket(SocketHandle socket, char* buffer, std::size_t size);

// Writes up to `size` bytes without blocking and without a broken-pipe signal: the count
// written (0 when the buffer is full), -1 on an error.
std::ptrdiff_t send_to_socket(SocketHandle socket, const char* data, std::size_t size);

// True when the peer has closed or the connection failed, looked at without waiting.
bool socket_peer_gone(SocketHandle socket);

// The two ends of the connection; an empty ip when the system cannot tell.
SocketEndpoint socket_peer(SocketHandle socket);
SocketEndpoint socket_local(SocketHandle socket);

// Shuts both directions: every wait on `socket` returns and later reads and writes fail. The
// socket stays open until close_socket.
void shut_down_socket(SocketHandle socket);

// Releases the socket.
void close_socket(SocketHandle socket);

// One thread's wait on many sockets at once, which another thread can end.
class SocketWatch {
 public:
  // Throws std::system_error when the system gives no means to end a wait.
  SocketWatch();
  ~SocketWatch();
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;

  // Waits at most `timeout` until one of `sockets` has data, its peer closed or it failed, or
  // until wake() is called (a call since the previous wait counts). One flag per socket, true
  // when a read from it will not block.
  std::vector<bool> wait_readable(const std::vector<SocketHandle>& sockets,
                                  std::chrono::milliseconds timeout);

  // Ends the wait under way, or else the next one; from any thread.
  void wake();

 private:
  SocketHandle wake_in_;   // readable once woken
  SocketHandle wake_out_;  // written to wake
};

}  // namespace vtq
