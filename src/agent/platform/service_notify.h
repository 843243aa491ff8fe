#pragma once
// Notices to the service manager that started this process: start-up done, a one-line status,
// stop begun. Linux speaks systemd's notification protocol; other systems have no such channel
// and get a notifier that does nothing.

#include <chrono>
#include <memory>
#include <string_view>

namespace vtq {

// Where the process's service notices go.
class ServiceNotifier {
 public:
  virtual ~ServiceNotifier() = default;
  // Start-up is over: the service is running.
  virtual void ready() = 0;
  // A one-line description of what the service is doing now (line breaks become spaces).
  virtual void status(std::string_view text) = 0;
  // The process has begun to stop.
  virtual void stopping() = 0;
  // The stop needs `more` time from now (the manager moves its stop time-out accordingly).
  virtual void extend_stop(std::chrono::microseconds more) = 0;
};

// The notifier of the service manager that started this process. Every notice is dropped when
// there is none listening (no NOTIFY_SOCKET) and when sending fails: notices never hold up or end
// the node.
std::unique_ptr<ServiceNotifier> service_manager_notifier();

}  // namespace vtq
