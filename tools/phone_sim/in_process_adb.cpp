/*
 * Runs adb commands inside the calling process, either against simulated phones or from a
 * recording. A simulated run logs the line, waits out the latency, lets a short-lived AdbServer
 * work on the stored phones, saves a pulled file, and then turns hangs and long commands into
 * timeouts. Phones, hubs, logs and playback state are each guarded by a mutex, so runs may
 * overlap. With a clock given, waiting goes through it rather than through real time.
 */
#include "in_process_adb.h"

#include <stdexcept>
#include <thread>

#include "host_side.h"

namespace vtq::sim {
namespace {

Scenario with_serials(Scenario scenario, const std::vector<std::string>& serials) {
  use_serials(scenario, serials);
  return scenario;
}

}  // namespace

// All slots are created here and the maps are not changed by the lookups below, so finding a slot
// needs no lock; only the state inside it does.
InProcessAdb::Phones::Phones(const Scenario& scenario, vtq::Clock* clock) : clock_(clock) {
  for (const auto& d : scenario.devices) {
    auto slot = std::make_unique<PhoneSlot>();
    slot->state = initial_state(scenario);
    slots_.emplace(d.serial, std::move(slot));
  }
  for (const auto& h : scenario.hubs) hubs_.emplace(h.name, std::make_unique<HubSlot>());
}

std::int64_t InProcessAdb::Phones::now_ms() const {
  // Without a clock, hubs stay at time 0, so a drop or return delay above zero never falls due.
  if (!clock_) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now().time_since_epoch())
      .count();
}

void InProcessAdb::Phones::with_hub(const std::string& name,
                                    const std::function<void(HubState&)>& use) {
  const auto slot = hubs_.find(name);
  if (slot == hubs_.end()) throw std::logic_error("no hub '" + name + "' in the scenario");
  const std::lock_guard lock(slot->second->mutex);
  slot->second->state.now_ms = now_ms();
  use(slot->second->state);
}

void InProcessAdb::Phones::with_phone(const std::string& serial,
                                      const std::function<void(PhoneState&)>& use) {
  const auto slot = slots_.find(serial);
  if (slot == slots_.end()) throw std::logic_error("no phone '" + serial + "' in the scenario");
  const std::lock_guard lock(slot->second->mutex);
  if (clock_) slot->second->state.now_ms = now_ms();
  use(slot->second->state);
}

InProcessAdb::InProcessAdb(Scenario scenario, std::vector<std::string> serials, bool apply_latency,
                           vtq::Clock* clock)
    : scenario_(with_serials(std::move(scenario), serials)),
      apply_latency_(apply_latency),
      clock_(clock),
      phones_(scenario_, clock) {}

ProcessResult InProcessAdb::run(const std::vector<std::string>& argv,
                                std::optional<std::chrono::duration<double>> timeout) {
  // The program name is skipped; the check keeps an empty argv from stepping past its end.
  const std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  const std::string line = command_log_line(args);
  {
    const std::lock_guard lock(log_.mutex);
    // Logged before the command runs, so one that throws or hangs is still listed. The per-serial
    // log is filled only afterwards, once the reply tells which phone answered.
    log_.all.push_back(line);
  }
  if (apply_latency_ && scenario_.latency_ms > 0) {
    const std::chrono::milliseconds latency(scenario_.latency_ms);
    if (clock_) {
      clock_->sleep(latency);
    } else {
      std::this_thread::sleep_for(latency);
    }
  }

  Reply reply;
  try {
    reply = AdbServer(scenario_, phones_).command(args);
    store_pull(reply);
  } catch (const std::exception& e) {  // what the command-line front end would print and exit on
    return ProcessResult{1, {}, "vtq-phone-sim: " + std::string(e.what()) + "\n", false};
  }
  if (!reply.serial.empty()) {
    const std::lock_guard lock(log_.mutex);
    log_.by_serial[reply.serial].push_back(line);
  }
  if (reply.hang) {
    // With no limit a hang could never end, so it is treated as a caller's mistake.
    if (!timeout) throw std::logic_error("a hanging command without a time limit: " + line);
    if (clock_) clock_->sleep(*timeout);
    return ProcessResult{-1, {}, {}, true};
  }
  if (clock_ && reply.took_ms > 0) {
    const std::chrono::duration<double> took = std::chrono::milliseconds(reply.took_ms);
    // A command of 1500 ms under a limit of 1 s sleeps 1 s and times out; one that takes exactly
    // the limit still succeeds.
    if (timeout && took > *timeout) {
      clock_->sleep(*timeout);
      return ProcessResult{-1, {}, {}, true};
    }
    clock_->sleep(took);
  }
  return ProcessResult{reply.exit_code, std::move(reply.out), std::move(reply.err), false};
}

std::vector<std::string> InProcessAdb::commands(std::optional<std::string> serial) const {
  const std::lock_guard lock(log_.mutex);
  if (!serial) return log_.all;
  // A serial with no logged command gives an empty list, not an error.
  const auto lines = log_.by_serial.find(*serial);
  return lines == log_.by_serial.end() ? std::vector<std::string>{} : lines->second;
}

InProcessPlayback::InProcessPlayback(Recording recording) : recording_(std::move(recording)) {}

ProcessResult InProcessPlayback::run(const std::vector<std::string>& argv,
                                     std::optional<std::chrono::duration<double>>) {
  const std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  Reply reply;
  {
    const std::lock_guard lock(mutex_);
    // Playing reads and updates the shared position and notes, so it holds the lock; the reply is
    // local, and its file is stored after release.
    reply = play(recording_, state_, args);
  }
  store_pull(reply);
  // The time limit is ignored here: a recorded hang returns as timed out at once.
  if (reply.hang) return ProcessResult{-1, {}, {}, true};
  return ProcessResult{reply.exit_code, std::move(reply.out), std::move(reply.err), false};
}

std::vector<std::string> InProcessPlayback::notes() const {
  const std::lock_guard lock(mutex_);
  return state_.notes;
}

std::size_t InProcessPlayback::remaining() const {
  const std::lock_guard lock(mutex_);
  return recording_.commands.size() - state_.next;
}

}  // namespace vtq::sim
