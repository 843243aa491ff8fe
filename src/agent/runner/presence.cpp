/*
 * Lists the attached phones, judges their fitness and reports them to the cloud in a heartbeat
 * whose answer sets the poll interval. heartbeat() calls refresh(), which publishes the list under
 * known_mutex_ and then hands it to phone care and the observable state. Listings run one at a
 * time under listing_mutex_; where both locks are held, listing_mutex_ is taken first. reset() has
 * to come before the first refresh(), since it creates the fitness object that refresh() uses.
 */
#include "agent/runner/presence.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "agent/platform/environment.h"

namespace vtq {

namespace detail {

std::optional<double> unusable_poll_interval(const std::optional<Json>& answer) {
  if (!answer || !answer->is_object()) return std::nullopt;
  const auto it = answer->find("poll_interval_seconds");
  if (it == answer->end() || !it->is_number()) return std::nullopt;
  const double seconds = it->get<double>();
  // NaN needs its own test, as it compares false with the limit. 3600 still passes as usable,
  // while 3600.5 is handed back as unusable.
  if (std::isnan(seconds) || seconds > RUNNER_MAX_POLL_SECONDS) return seconds;
  return std::nullopt;
}

Clock::Seconds poll_interval_from(const std::optional<Json>& answer, Clock::Seconds current) {
  double seconds = current.count();
  if (answer && answer->is_object() && !unusable_poll_interval(answer)) {
    const auto it = answer->find("poll_interval_seconds");
    if (it != answer->end() && it->is_number()) seconds = it->get<double>();
  }
  // The fraction is cut before the minimum applies: 12.9 gives 12, while 3.7, 0 and negative
  // numbers give 5.
  return Clock::Seconds(std::max(RUNNER_MIN_POLL_SECONDS, std::trunc(seconds)));
}

Json device_json(const DeviceRecord& device) {
  Json out = Json::object();
  out["serial"] = device.serial;
  out["connection_status"] = device.connection_status;
  out["model"] = device.model ? Json(*device.model) : Json(nullptr);
  out["is_emulator"] = device.is_emulator;
  return out;
}

bool is_usable(const DeviceRecord& device) {
  return device.connection_status == "online" && !device.is_emulator && device.unfit.empty();
}

}  // namespace detail

Presence::Presence(PresenceSetup setup, Clock& clock, ObservableState& state, PhoneCare& care,
                   PhoneLog log)
    : setup_(std::move(setup)), clock_(clock), state_(state), care_(care), log_(std::move(log)) {}

void Presence::reset() {
  {
    std::lock_guard listing(listing_mutex_);
    fitness_ = std::make_unique<PhoneFitness>(
        setup_.screen_sizes,
        [this](const std::string& serial) { return setup_.read_display(setup_.adb_path, serial); });
    // With no listing time, a listing that fails right after a reset yields no phones.
    listed_at_.reset();
    list_stale_ = false;
  }
  {
    std::lock_guard lock(known_mutex_);
    poll_interval_ = Clock::Seconds(RUNNER_DEFAULT_POLL_SECONDS);
    known_devices_.clear();
  }
  last_heartbeat_error_.reset();
  warned_poll_seconds_.reset();
  first_beat_ = true;
  sent_at_.reset();
}

Clock::Seconds Presence::poll_interval() const {
  std::lock_guard lock(known_mutex_);
  return poll_interval_;
}

std::vector<DeviceRecord> Presence::known_devices() const {
  std::lock_guard lock(known_mutex_);
  return known_devices_;
}

Presence::Listing Presence::refresh() {
  std::lock_guard listing(listing_mutex_);
  std::optional<std::vector<DeviceRecord>> listed;
  std::string why;
  try {
    listed = setup_.list_devices(setup_.adb_path);
  } catch (const std::exception& e) {
    why = e.what();
  }
  // Read after the call, so the time a failing listing took counts towards the age of the old
  // list.
  const auto now = clock_.now();
  Listing result;
  if (listed) {
    listed_at_ = now;
    list_stale_ = false;
    result.devices = std::move(*listed);
  } else {
    result.answered = false;
    // A failure 119 seconds after the last good listing reuses the list, one at 120 seconds does
    // not. listed_at_ stays put here, so repeated failures cannot stretch the limit.
    if (listed_at_ && now - *listed_at_ < RUNNER_STALE_LIST_LIMIT) {
      result.devices = known_devices();
      if (!list_stale_) {
        list_stale_ = true;
        log_("warn",
             std::string(RUNNER_STALE_LIST_TEXT) + "：adb 没有列出手机" +
                 (why.empty() ? "" : "（" + why + "）") + "，沿用上次的手机列表",
             "");
      }
    } else {
      // Too long without a listing: no phones, as adb said nothing.
      list_stale_ = false;
    }
  }
  std::vector<DeviceRecord>& devices = result.devices;
  // Runs before the list is published, so known_devices() hands out the records as they stand
  // after it.
  for (const auto& note : fitness_->review(devices)) log_(note.level, note.message, note.serial);
  {
    std::lock_guard lock(known_mutex_);
    known_devices_ = devices;
  }
  care_.seen(devices);
  // The rows and the per-phone metrics follow every listing, whatever the cloud answers.
  state_.sync_devices(devices);
  return result;
}

bool Presence::heartbeat(CloudLink& client) {
  // Cleared first, so leaving before the request begins does not show the previous beat's time.
  sent_at_.reset();
  const Listing listing = refresh();
  const std::vector<DeviceRecord>& devices = listing.devices;

  Json payload = Json::object();
  payload["version"] = setup_.agent_version;
  payload["platform"] = platform_name();
  payload["platform_release"] = platform_release();
  Json listed = Json::array();
  // The cloud hears what adb listed: nothing when the listing failed.
  for (const auto& d : devices) {
    // Phones marked local_only stay in the known list but are not reported.
    if (listing.answered && !d.local_only) listed.push_back(detail::device_json(d));
  }
  payload["devices"] = std::move(listed);
  payload["last_error"] = last_heartbeat_error_ ? Json(*last_heartbeat_error_) : Json(nullptr);

  // Every attempt that ends, in whatever way, is counted together with what it showed, so a
  // host can tell exactly when the first one is over.
  const auto count_failed = [](RunnerState& s) {
    ++s.counters.heartbeats_sent;
    ++s.counters.heartbeats_failed;
  };
  std::optional<Json> answer;
  // The spacing of heartbeats counts from here: a slow listing must not bring the next one
  // closer to this one.
  sent_at_ = clock_.now();
  try {
    answer = client.heartbeat(payload);
  } catch (const AgentRejected& e) {
    // Counted before the refusal is passed on, so whoever acts on it already sees this attempt.
    state_.update(count_failed);
    setup_.rejected(e);
    return false;
  } catch (const ServerError& e) {
    const std::string message = e.what();
    // Goes out as last_error in the next payload and is dropped only by an accepted heartbeat or a
    // reset.
    last_heartbeat_error_ = message;
    state_.update([&](RunnerState& s) {
      count_failed(s);
      s.connection = "error";
      s.headline = "连不上服务器";
      s.last_error = message;
    });
    state_.emit("warn", "心跳失败，稍后重试：" + message);
    return true;
  } catch (...) {
    // An unusable answer; the loop reports it.
    state_.update(count_failed);
    throw;
  }
  if (const auto unusable = detail::unusable_poll_interval(answer)) {
    // An empty optional differs from any number, so the first bad value warns, the same one
    // repeated stays quiet, and another one warns again.
    if (warned_poll_seconds_ != *unusable) {
      state_.emit("warn", "云端给的轮询间隔 " + Json(*unusable).dump() + " 秒超过 " +
                              std::to_string(static_cast<int>(RUNNER_MAX_POLL_SECONDS)) +
                              " 秒，无法使用，沿用原来的间隔");
    }
    warned_poll_seconds_ = *unusable;
  } else {
    warned_poll_seconds_.reset();
  }
  {
    std::lock_guard lock(known_mutex_);
    poll_interval_ = detail::poll_interval_from(answer, poll_interval_);
  }
  last_heartbeat_error_.reset();
  const std::string headline = setup_.resting_headline();
  state_.update([&](RunnerState& s) {
    ++s.counters.heartbeats_sent;
    if (setup_.refused()) return;  // a worker's refusal has the last word
    s.connection = "online";
    s.headline = headline;
    s.last_error.clear();
  });
  if (first_beat_) {
    // Counts over the list in use, so phones of a reused list and local_only ones are included,
    // unlike in the payload.
    const auto ready = std::count_if(devices.begin(), devices.end(), detail::is_usable);
    state_.emit("ok", "已连接 · " + std::to_string(ready) + " 台手机就绪");
    first_beat_ = false;
  }
  return true;
}

}  // namespace vtq
