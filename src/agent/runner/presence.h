#pragma once
// The node's presence: which phones are attached and fit (the listing, held for a while when
// adb fails to answer), and the heartbeat that tells the cloud, with what its answer sets (the
// poll interval). The loop thread drives it; every thread reads its findings.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/cloud/cloud_link.h"
#include "agent/platform/clock.h"
#include "agent/runner/observable_state.h"
#include "agent/runner/phone_care.h"
#include "agent/runner/phone_fitness.h"
#include "agent/screen/display_facts.h"
#include "agent/shell/platform_support.h"

namespace vtq {

// Heartbeats go out on the first pass and then at least this far apart (in the default mode
// also a poll interval apart, since the loop waits a whole one when it has no task).
inline constexpr Clock::Seconds RUNNER_HEARTBEAT_INTERVAL{30.0};
inline constexpr double RUNNER_DEFAULT_POLL_SECONDS = 10.0;
inline constexpr double RUNNER_MIN_POLL_SECONDS = 5.0;
// A longer poll interval is an answer the node cannot use (seconds, not milliseconds): the
// interval stays as it was.
inline constexpr double RUNNER_MAX_POLL_SECONDS = 3600.0;
// A listing that failed leaves the last list in use, marked stale, for at most this long.
inline constexpr Clock::Seconds RUNNER_STALE_LIST_LIMIT{120.0};
// What the log and the page say, once, when a listing failed and the last list stays in use.
inline constexpr const char* RUNNER_STALE_LIST_TEXT = "phone list stale";

// What presence is built with.
struct PresenceSetup {
  std::string adb_path;
  std::string agent_version;
  std::vector<ScreenSize> screen_sizes;
  // Lists the attached phones; nothing (or a throw) when the listing failed.
  std::function<std::optional<std::vector<DeviceRecord>>(const std::string& adb_path)> list_devices;
  // Reads a listed phone's display.
  std::function<PhoneDisplay(const std::string& adb_path, const std::string& serial)> read_display;
  // The cloud refused the node (a heartbeat answered so).
  std::function<void(const AgentRejected&)> rejected;
  // True once the node was refused: the headline then stays the refusal's.
  std::function<bool()> refused;
  // The headline of a node at rest, after an accepted heartbeat.
  std::function<std::string()> resting_headline;
};

class Presence {
 public:
  // `care` hears every listing; `log` gets the lines about the list and the phones' fitness.
  Presence(PresenceSetup setup, Clock& clock, ObservableState& state, PhoneCare& care,
           PhoneLog log);

  // Forgets everything of an earlier life of the loop: the list, the fitness readings, the poll
  // interval and the first beat. Loop thread only, before its first listing.
  void reset();

  // A listing of the phones: the list the workers, fitness and phone care go by, and whether adb
  // answered it (the heartbeat reports only what adb listed).
  struct Listing {
    std::vector<DeviceRecord> devices;
    bool answered = true;
  };
  // Lists the phones again, reviews their fitness and makes the list the known one, and the
  // phone rows; answers it. A listing that failed keeps the last list, marked stale, for at most
  // RUNNER_STALE_LIST_LIMIT after the last one that worked. Called by each heartbeat, and by a
  // task cycle as soon as adb lost its phone, so that no further task goes to a phone that is
  // gone. Any thread.
  Listing refresh();
  // Lists the phones and sends the heartbeat; false when the cloud refused the node. A failed
  // heartbeat shows the error state; an unusable answer is thrown after it is counted. Loop
  // thread only.
  bool heartbeat(CloudLink& client);

  // When the last heartbeat went out: after its listing, as its request began; nothing when the
  // last call sent none. Loop thread only.
  std::optional<std::chrono::steady_clock::time_point> sent_at() const { return sent_at_; }

  // The poll interval the cloud's last answer set. Any thread.
  Clock::Seconds poll_interval() const;
  // The list in use. Any thread.
  std::vector<DeviceRecord> known_devices() const;

 private:
  const PresenceSetup setup_;
  Clock& clock_;
  ObservableState& state_;
  PhoneCare& care_;
  const PhoneLog log_;

  std::mutex listing_mutex_;  // one listing and its review at a time; guards the next three
  std::unique_ptr<PhoneFitness> fitness_;
  // When adb last answered a listing, and whether the list in use is an older one.
  std::optional<std::chrono::steady_clock::time_point> listed_at_;
  bool list_stale_ = false;

  mutable std::mutex known_mutex_;  // guards poll_interval_ and known_devices_
  Clock::Seconds poll_interval_{RUNNER_DEFAULT_POLL_SECONDS};
  std::vector<DeviceRecord> known_devices_;

  // The heartbeat's own, on the loop thread.
  std::optional<std::string> last_heartbeat_error_;
  std::optional<double> warned_poll_seconds_;  // the unusable poll interval last warned about
  bool first_beat_ = true;
  std::optional<std::chrono::steady_clock::time_point> sent_at_;
};

namespace detail {

// The new poll interval from a heartbeat answer: max(5, trunc(poll_interval_seconds)), or
// max(5, trunc(current)) when the answer is not an object or the member is not a number, or
// when it is above RUNNER_MAX_POLL_SECONDS.
Clock::Seconds poll_interval_from(const std::optional<Json>& answer, Clock::Seconds current);

// The answer's poll_interval_seconds when it is a number above RUNNER_MAX_POLL_SECONDS.
std::optional<double> unusable_poll_interval(const std::optional<Json>& answer);

// A device record as the cloud receives it: serial, connection_status, model (or null),
// is_emulator.
Json device_json(const DeviceRecord& device);

// True for a phone that can collect: online, not an emulator, and fit.
bool is_usable(const DeviceRecord& device);

}  // namespace detail

}  // namespace vtq
