#pragma once
// cpp-httplib's server with the limits its options lack, put in front of its request handling.
// A thread of its own reads every connection's request head, many at once, before the
// connection takes a serving thread: a client that dribbles its headers holds only a socket,
// until the request deadline. Serving threads take complete requests only, a few at once per
// client address (the others wait their turn, unrefused), and closing shuts every connection so
// that no client can hold a stop. The library still parses and answers every request. Only the
// status page's own files include this header.

#include <httplib.h>

#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/platform/connection_socket.h"

namespace vtq {

class GuardedHttpServer : public httplib::Server {
 public:
  struct Limits {
    std::chrono::milliseconds request_deadline;  // from accepting a connection to its last header
    std::chrono::milliseconds write_timeout;     // for one write to a client
    std::size_t max_head_bytes = 0;              // a longer request head is closed unanswered
    int serving_threads = 1;                     // threads answering complete requests
    int connections_per_client = 1;              // served at once for one address
    // Connections not yet served, in all; past this the address holding most of them loses its
    // oldest, so that a flood from one address closes its own connections, not others'.
    int waiting_connections = 1;
  };

  explicit GuardedHttpServer(Limits limits);
  // Stops serving.
  ~GuardedHttpServer() override;

  // Starts the head reader and the serving threads; call once, before listening. Throws
  // std::system_error when one cannot be started. Until then connections are closed unanswered.
  void start_serving();
  // From now on closes new connections unanswered, shuts every open one so that the threads
  // serving them return at once, and joins the head reader and the serving threads; idempotent.
  // Not from a serving thread.
  void stop_serving();

 private:
  // A connection whose request head is not complete yet, or complete and waiting for a serving
  // thread.
  struct Waiting {
    SocketHandle socket = 0;
    SocketEndpoint peer;
    std::chrono::steady_clock::time_point accepted;
    std::string head;  // the bytes read so far
    bool complete = false;
  };
  struct Arrival {
    SocketHandle socket;
    std::chrono::steady_clock::time_point accepted;
  };

  // The library's accepting thread hands each connection over here; it goes to the head reader.
  bool process_and_close_socket(socket_t sock) override;
  // The head reader's loop, until stop_serving.
  void read_heads();
  void take_arrivals(std::vector<Arrival> arrivals);
  // Reads what arrived on a connection whose head is not complete; false when it is to be closed.
  bool read_more(Waiting& connection);
  void dispatch();
  // On a serving thread: the library answers the request, then the connection is closed.
  void serve(const Waiting& connection);
  void release(SocketHandle socket, const std::string& client);

  const Limits limits_;
  std::unique_ptr<SocketWatch> watch_;            // the head reader's wait; woken by others
  std::unique_ptr<httplib::ThreadPool> serving_;  // the serving threads
  std::thread head_reader_;                       // started and joined by this class only
  std::list<Waiting> waiting_;                    // the head reader's own, oldest first

  std::mutex mutex_;  // guards accepting_, arrived_, open_ and per_client_
  bool accepting_ = false;
  std::vector<Arrival> arrived_;           // accepted, not yet taken by the head reader
  std::set<SocketHandle> open_;            // handed to serving threads, not yet closed
  std::map<std::string, int> per_client_;  // of those, by client address
};

}  // namespace vtq
