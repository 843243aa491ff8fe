#pragma once
// cpp-httplib's server with the limits its options lack, put in front of its request handling:
// a connection's request must arrive by a deadline, one client address holds only a few
// connections at once, and closing shuts every open connection so that no client can hold a
// serving thread or a stop. The library still reads, parses and answers every request. Only
// the status page's own files include this header.

#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "agent/platform/connection_socket.h"

namespace vtq {

class GuardedHttpServer : public httplib::Server {
 public:
  struct Limits {
    std::chrono::milliseconds request_deadline;  // from taking a connection to its last header
    std::chrono::milliseconds write_timeout;     // for one write to a client
    int connections_per_client = 1;              // open at once from one address
  };

  explicit GuardedHttpServer(Limits limits);

  // From now on closes new connections unanswered, and shuts every open one so that the
  // threads serving them return at once; idempotent.
  void close_connections();

 private:
  // Serves one request on `sock` through a stream that keeps the limits, then closes it.
  bool process_and_close_socket(socket_t sock) override;
  // Counts a connection from `client` in, unless closing or its address holds enough already.
  bool admit(SocketHandle socket, const std::string& client);
  void release(SocketHandle socket, const std::string& client);

  const Limits limits_;
  std::mutex mutex_;  // guards closing_, open_ and per_client_
  bool closing_ = false;
  std::set<SocketHandle> open_;            // connections being served, not yet closed
  std::map<std::string, int> per_client_;  // open connections by client address
};

}  // namespace vtq
