#pragma once
// The phone workers of the parallel mode: one thread for every usable phone, each running that
// phone's task cycles until a stop, a refusal or the phone leaving the list. Loop thread only.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/runner/worker_thread.h"
#include "agent/shell/platform_support.h"

namespace vtq {

class PhoneWorkers {
 public:
  // `body` runs a phone's worker (its serial given); `start_failed` hears a worker that could
  // not start, with the reason.
  PhoneWorkers(std::function<void(const std::string& serial)> body,
               std::function<void(const std::string& serial, const std::string& why)> start_failed);
  // Waits for every worker to end.
  ~PhoneWorkers();
  PhoneWorkers(const PhoneWorkers&) = delete;
  PhoneWorkers& operator=(const PhoneWorkers&) = delete;

  // Reaps the workers that have ended and, unless `stopping`, starts one for every phone of
  // `usable` that has none. A worker that could not start is tried again on the next call.
  void reconcile(const std::vector<DeviceRecord>& usable, bool stopping);
  // Waits for every worker to end (each finishes its running task first).
  void join_all();

 private:
  const std::function<void(const std::string&)> body_;
  const std::function<void(const std::string&, const std::string&)> start_failed_;
  std::map<std::string, std::unique_ptr<WorkerThread>> workers_;  // by phone serial
};

}  // namespace vtq
