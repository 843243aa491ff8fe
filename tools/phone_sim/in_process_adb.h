#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adb_server.h"
#include "agent/platform/clock.h"
#include "agent/platform/process.h"
#include "phone.h"
#include "playback.h"
#include "scenario.h"

namespace vtq::sim {

// The simulated phones answering adb command lines inside the calling process, for tests that
// want the phones without child processes. Each phone's state sits behind its own mutex, so
// commands for different phones run in parallel and those for one phone one after the other.
class InProcessAdb : public vtq::ProcessRunner {
 public:
  // `serials`, when not empty, replaces the scenario's phones as VTQ_SIM_SERIALS does. The
  // scenario's latency_ms is slept on each command only when `apply_latency` is set (on
  // `clock` when there is one). With `clock`, the phones keep its time and every command takes its
  // timing profile's time through it (a command longer than its limit returns timed out once the
  // limit has passed).
  explicit InProcessAdb(Scenario scenario, std::vector<std::string> serials = {},
                        bool apply_latency = false, vtq::Clock* clock = nullptr);

  // Answers `argv` as vtq-phone-sim would (argv[0], the program, is ignored), writing a pull's
  // local file the same way. A scripted hang returns at once as timed out (exit code -1) when
  // `timeout` is given; without one it throws std::logic_error, since it would never return.
  ProcessResult run(const std::vector<std::string>& argv,
                    std::optional<std::chrono::duration<double>> timeout) override;

  // The command lines run so far, in order, written as commands.log writes them; with a serial,
  // only those that ran on that phone.
  std::vector<std::string> commands(std::optional<std::string> serial = {}) const;

 private:
  // One phone's state and the mutex that guards it.
  struct PhoneSlot {
    std::mutex mutex;
    PhoneState state;  // guarded by mutex
  };

  // One hub's state and the mutex that guards it.
  struct HubSlot {
    std::mutex mutex;
    HubState state;  // guarded by mutex
  };

  // The phones by serial and the hubs by name; both maps are filled by the constructor and
  // never change.
  class Phones : public PhoneStore {
   public:
    Phones(const Scenario& scenario, vtq::Clock* clock);
    void with_phone(const std::string& serial,
                    const std::function<void(PhoneState&)>& use) override;
    void with_hub(const std::string& name, const std::function<void(HubState&)>& use) override;

   private:
    std::int64_t now_ms() const;

    std::map<std::string, std::unique_ptr<PhoneSlot>> slots_;
    std::map<std::string, std::unique_ptr<HubSlot>> hubs_;
    vtq::Clock* clock_;
  };

  // The command log, with the mutex that guards both lists.
  struct CommandLog {
    mutable std::mutex mutex;
    std::vector<std::string> all;                               // guarded by mutex
    std::map<std::string, std::vector<std::string>> by_serial;  // guarded by mutex
  };

  const Scenario scenario_;
  const bool apply_latency_;
  vtq::Clock* const clock_;
  Phones phones_;
  CommandLog log_;
};

// A recorded attempt (playback.h) answering adb command lines inside the calling process: the
// in-process front end of playback. Safe to call from several threads (one command at a time).
class InProcessPlayback : public vtq::ProcessRunner {
 public:
  explicit InProcessPlayback(Recording recording);

  // Answers `argv` (argv[0] ignored) from the recording, writing a pull's local file as the
  // binary does. A recorded time-out returns timed out (exit code -1).
  ProcessResult run(const std::vector<std::string>& argv,
                    std::optional<std::chrono::duration<double>> timeout) override;

  // The node's taps and where its commands left the recording, in order.
  std::vector<std::string> notes() const;
  // Recorded commands not yet answered or skipped.
  std::size_t remaining() const;

 private:
  const Recording recording_;
  mutable std::mutex mutex_;
  PlaybackState state_;  // guarded by mutex_
};

}  // namespace vtq::sim
