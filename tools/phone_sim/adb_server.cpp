/*
 * Turns an adb command line into a Reply without a real adb server. Leading options are stripped
 * first; then `version` and `devices` are answered here, while `shell` and `pull` go to a single
 * phone. All state lives in the PhoneStore: each question about a hub or phone is one callback on
 * its stored state, and results leave the callback through captured locals. Hubs are asked before
 * the phone runs a command, so a dropped hub hides its phones whatever state they are in.
 */
#include "adb_server.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace vtq::sim {
namespace {

Reply failure(std::string err) {
  Reply reply;
  reply.exit_code = 1;
  reply.err = std::move(err);
  return reply;
}

}  // namespace

bool hub_reaches(const Scenario& scenario, PhoneStore& store, const std::string& serial) {
  const Hub* hub = scenario.hub_of(serial);
  if (!hub) return true;
  bool passes = true;
  // The answer is copied out of the callback, so the hub's state is released before the caller
  // goes on to use the phone's.
  store.with_hub(hub->name, [&](HubState& s) { passes = hub_passes_command(*hub, s); });
  return passes;
}

bool hub_unplugged(const Scenario& scenario, PhoneStore& store, const std::string& serial) {
  const Hub* hub = scenario.hub_of(serial);
  if (!hub) return false;
  bool away = false;
  store.with_hub(hub->name, [&](HubState& s) { away = hub_away(*hub, s); });
  return away;
}

AdbServer::AdbServer(const Scenario& scenario, PhoneStore& phones)
    : scenario_(scenario), phones_(phones) {}

Reply AdbServer::command(const std::vector<std::string>& args) {
  std::optional<std::string> serial;
  size_t i = 0;
  // Only words longer than one character that start with '-' are options, so a lone "-" is taken
  // as the command. A repeated -s keeps the last serial, and a -s with nothing after it is refused
  // like an unknown option.
  while (i < args.size() && args[i].size() > 1 && args[i][0] == '-') {
    if (args[i] != "-s" || i + 1 >= args.size())
      return failure("adb: option " + args[i] + " is not simulated\n");
    serial = args[i + 1];
    i += 2;
  }
  const std::vector<std::string> words(args.begin() + static_cast<long>(i), args.end());
  if (words.empty()) return failure("adb: usage: no command given\n");
  const std::string& verb = words[0];
  if (verb == "version") {
    Reply reply;
    reply.out = "Android Debug Bridge version 1.0.41\nVersion 29.0.6-debian\n";
    return reply;
  }
  if (verb == "devices") return devices(words);
  if (verb != "shell" && verb != "pull") return failure("adb: unknown command " + verb + "\n");
  return on_phone(serial, words);
}

Reply AdbServer::devices(const std::vector<std::string>& words) {
  const bool long_form = std::find(words.begin(), words.end(), "-l") != words.end();
  bool hang = false;
  std::string out;
  for (const auto& line : scenario_.devices_banner) out += line + "\n";
  out += "List of devices attached\n";
  // Each hub counts the listing once, whatever number of its phones are listed.
  std::map<std::string, bool> hub_listed_now;
  for (const auto& hub : scenario_.hubs)
    phones_.with_hub(hub.name, [&](HubState& s) { hub_listed_now[hub.name] = hub_listed(hub, s); });
  // Every phone sees the listing, so a fault on `devices` or `*` counts it on each phone.
  for (const auto& d : scenario_.devices) {
    std::string state;
    phones_.with_phone(d.serial, [&](PhoneState& s) {
      Phone phone(scenario_, d, s);
      // The call stands left of || so that it runs for each phone even after an earlier one has
      // hung; the other way round, later phones would miss counting this listing.
      hang = phone.see_devices(words) || hang;
      state = phone.status();
    });
    if (state.empty()) continue;
    // Tested after the phone has seen the listing, so phones behind an absent hub still count it
    // and can still make it hang.
    if (const Hub* hub = scenario_.hub_of(d.serial); hub && !hub_listed_now[hub->name]) continue;
    if (long_form) {
      char serial[64];
      std::snprintf(serial, sizeof serial, "%-22s", d.serial.c_str());
      out += std::string(serial) + " " + state;
      if (!d.attributes.empty() && state != "offline") out += " " + d.attributes;
      out += "\n";
    } else {
      out += d.serial + "\t" + state + "\n";
    }
  }
  Reply reply;
  reply.hang = hang;
  if (!hang) reply.out = out + "\n";
  return reply;
}

Reply AdbServer::on_phone(const std::optional<std::string>& serial,
                          const std::vector<std::string>& words) {
  const DeviceEntry* chosen = nullptr;
  // An empty serial, as from `-s ""`, counts as no serial at all.
  const bool named = serial && !serial->empty();
  if (named) {
    int listed = 0;
    for (const auto& d : scenario_.devices) {
      if (d.serial != *serial) continue;
      ++listed;
      if (!chosen) chosen = &d;
    }
    if (!chosen) return failure(device_not_found(*serial));
    // Two phones that report one serial: adb cannot tell which one is meant.
    if (listed > 1 && scenario_.duplicate_serials_refused)
      return failure("error: more than one device/emulator\n");
  } else if (scenario_.devices.size() == 1) {
    chosen = &scenario_.devices.front();  // whether it is still there is seen below
  } else {
    std::vector<const DeviceEntry*> present;
    for (const auto& d : scenario_.devices) {
      // hub_unplugged counts nothing, so looking for candidates does not use up a hub's command
      // allowance; only the phone finally chosen is charged, by hub_reaches below.
      if (hub_unplugged(scenario_, phones_, d.serial)) continue;
      phones_.with_phone(d.serial, [&](PhoneState& s) {
        if (!Phone(scenario_, d, s).status().empty()) present.push_back(&d);
      });
    }
    if (present.size() > 1) return failure("error: more than one device/emulator\n");
    if (!present.empty()) chosen = present.front();
  }
  // Prepared as the default answer: it stands when no phone is present, and also when an unnamed
  // choice turns out to be gone.
  Reply reply = failure("error: no devices/emulators found\n");
  if (!chosen) return reply;
  // A phone behind a hub that dropped is not there for adb: the phone never sees the command.
  if (!hub_reaches(scenario_, phones_, chosen->serial))
    return named ? failure(device_not_found(chosen->serial)) : reply;
  phones_.with_phone(chosen->serial, [&](PhoneState& s) {
    Phone phone(scenario_, *chosen, s);
    // Without -s, a phone that went away since it was picked leaves no phone at all.
    if (named || !phone.status().empty()) reply = phone.command(words);
  });
  return reply;
}

}  // namespace vtq::sim
