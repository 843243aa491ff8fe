/*
 * Keeps one thread per phone serial in a map: reconcile() first drops the entries whose thread is
 * done, then fills the gaps from the usable list, and the destructor joins whatever is left.
 */
#include "agent/runner/phone_workers.h"

#include <exception>
#include <utility>

namespace vtq {

PhoneWorkers::PhoneWorkers(
    std::function<void(const std::string& serial)> body,
    std::function<void(const std::string& serial, const std::string& why)> start_failed)
    : body_(std::move(body)), start_failed_(std::move(start_failed)) {}

PhoneWorkers::~PhoneWorkers() {
  join_all();
}

void PhoneWorkers::reconcile(const std::vector<DeviceRecord>& usable, bool stopping) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->second->done()) {
      it->second->join_for(Clock::Seconds(0));
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  if (stopping) return;
  for (const auto& device : usable) {
    if (workers_.count(device.serial) != 0) continue;
    // The thread outlives this loop, so the lambda owns a copy of the serial instead of a
    // reference into usable.
    const std::string serial = device.serial;
    try {
      workers_.emplace(
          serial, std::make_unique<WorkerThread>("vtq-phone", [this, serial] { body_(serial); }));
    } catch (const std::exception& e) {
      start_failed_(serial, e.what());
    }
  }
}

void PhoneWorkers::join_all() {
  for (auto& [serial, worker] : workers_) {
    while (!worker->join_for(RUNNER_JOIN_SLICE)) {
    }
  }
  workers_.clear();
}

}  // namespace vtq
