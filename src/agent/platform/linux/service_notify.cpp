#include "agent/platform/service_notify.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <string>

namespace vtq {
namespace {

// libsystemd reads NOTIFY_SOCKET itself (path or abstract "@" address) on each call and does
// nothing without it; the environment is left as it is (unset_environment = 0) so that every
// later notice reaches the manager too.
class SystemdNotifier : public ServiceNotifier {
 public:
  void ready() override { send("READY=1"); }
  void status(std::string_view text) override {
    std::string line = "STATUS=";
    line += text;
    std::replace(line.begin(), line.end(), '\n', ' ');
    std::replace(line.begin(), line.end(), '\r', ' ');
    send(line);
  }
  void stopping() override { send("STOPPING=1"); }
  void extend_stop(std::chrono::microseconds more) override {
    send("EXTEND_TIMEOUT_USEC=" + std::to_string(more.count()));
  }

 private:
  static void send(const std::string& notice) { (void)sd_notify(0, notice.c_str()); }
};

}  // namespace

std::unique_ptr<ServiceNotifier> service_manager_notifier() {
  return std::make_unique<SystemdNotifier>();
}

}  // namespace vtq
