#include "agent/platform/service_notify.h"

namespace vtq {
namespace {

// Systems without a notification channel for services (launchd, the Windows service control
// manager through this program's plain console start) learn nothing from the node.
class SilentNotifier : public ServiceNotifier {
 public:
  void ready() override {}
  void status(std::string_view) override {}
  void stopping() override {}
  void extend_stop(std::chrono::microseconds) override {}
};

}  // namespace

std::unique_ptr<ServiceNotifier> service_manager_notifier() {
  return std::make_unique<SilentNotifier>();
}

}  // namespace vtq
