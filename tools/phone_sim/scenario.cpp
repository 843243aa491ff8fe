/*
 * Turns a scenario's JSON into a Scenario, filling defaults for what it leaves out and refusing
 * names that lead nowhere. load_scenario reads the common sections first, then each phone's
 * section, whose transitions, faults and own hub go into the same lists as the common ones. Once
 * everything is read it checks that the screens, hubs and effects referred to exist. JSON errors
 * come out as ScenarioError. use_serials can then swap the listed devices for others, and the pace
 * helpers convert between real time and the phones' faster time.
 */
#include "scenario.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

namespace vtq::sim {
namespace {

using nlohmann::json;

// Splits on runs of whitespace, so extra blanks make no empty words and blank text gives an empty
// list.
std::vector<std::string> split_words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Null gives an empty list, which a transition's `from` reads as "any screen". A value that is
// neither a string nor a list of strings throws a JSON exception, which load_scenario turns into
// ScenarioError.
std::vector<std::string> string_or_list(const json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return {value.get<std::string>()};
  return value.get<std::vector<std::string>>();
}

// An empty name must stay empty: joined to `dir` it would become the directory itself, and a
// screen without a screenshot could no longer be told apart.
std::filesystem::path relative_to(const std::filesystem::path& dir, const std::string& file) {
  if (file.empty()) return {};
  const std::filesystem::path p(file);
  return p.is_absolute() ? p : dir / p;
}

// Adds `step` to the number ending each match of `pattern` (its last group).
std::string count_on(const std::string& attributes, const std::regex& pattern, size_t step) {
  // Copies the text between matches unchanged and rewrites just the digits: "usb:1-1" with step 2
  // becomes "usb:1-3". Without a match the whole string is returned as it was.
  std::string out;
  auto last = attributes.cbegin();
  for (std::sregex_iterator it(attributes.begin(), attributes.end(), pattern), end; it != end;
       ++it) {
    const auto& number = (*it)[(*it).size() - 1];
    out.append(last, number.first);
    // Both patterns passed in cap the number at nine digits, so stoull cannot overflow.
    out += std::to_string(std::stoull(number.str()) + step);
    last = number.second;
  }
  out.append(last, attributes.cend());
  return out;
}

// The optional "health" object; each member left out keeps its healthy default.
PhoneHealth read_health(const json& j) {
  PhoneHealth h;
  // A "health" value that is not an object counts as absent instead of being an error.
  if (!j.is_object()) return h;
  h.android_release = j.value("android_release", h.android_release);
  if (j.contains("packages")) {
    // A given list replaces the default package instead of adding to it, so an empty object means
    // no packages.
    h.packages.clear();
    for (const auto& [name, version] : j["packages"].items())
      h.packages.emplace_back(name, version.get<std::string>());
  }
  if (j.contains("enabled_imes"))
    h.enabled_imes = j["enabled_imes"].get<std::vector<std::string>>();
  h.density = j.value("density", h.density);
  h.font_scale = j.value("font_scale", h.font_scale);
  h.lock_disabled = j.value("lock_disabled", h.lock_disabled);
  h.stay_awake = j.value("stay_awake", h.stay_awake);
  h.battery_level = j.value("battery_level", h.battery_level);
  h.battery_temperature = j.value("battery_temperature", h.battery_temperature);
  h.data_size_kb = j.value("data_size_kb", h.data_size_kb);
  h.data_free_kb = j.value("data_free_kb", h.data_free_kb);
  // The three states are strings; a JSON boolean here already fails in value() above with a type
  // error.
  if (h.lock_disabled != "true" && h.lock_disabled != "false" && h.lock_disabled != "missing")
    throw ScenarioError("health.lock_disabled must be \"true\", \"false\" or \"missing\"");
  return h;
}

Hub read_hub(const std::string& name, const json& j) {
  Hub h;
  h.name = name;
  h.serials = j.value("serials", std::vector<std::string>{});
  if (j.contains("drop_after_commands"))
    h.drop_after_commands = j["drop_after_commands"].get<int>();
  if (j.contains("drop_after_ms")) h.drop_after_ms = j["drop_after_ms"].get<int>();
  if (j.contains("back_after_listings"))
    h.back_after_listings = j["back_after_listings"].get<int>();
  if (j.contains("back_after_ms")) h.back_after_ms = j["back_after_ms"].get<int>();
  h.times = j.value("times", 1);
  // At least one trigger is required, as neither has a default; the two return settings may both
  // be left out.
  if (!h.drop_after_commands && !h.drop_after_ms)
    throw ScenarioError("hub '" + name + "' needs drop_after_commands or drop_after_ms");
  return h;
}

// Every member is optional, so an empty object still gives the phone an AppVersion, with the
// default package and no renames.
AppVersion read_app(const json& j) {
  AppVersion app;
  app.package = j.value("package", app.package);
  app.version = j.value("version", "");
  app.id_suffix = j.value("id_suffix", "");
  app.id_renames = j.value("id_renames", std::map<std::string, std::string>{});
  return app;
}

}  // namespace

// A hub that lists the serial itself wins over the hub named in the phone's quirks. The pointer
// leads into `hubs` and is invalid once that vector grows.
const Hub* Scenario::hub_of(const std::string& serial) const {
  for (const auto& h : hubs)
    if (std::find(h.serials.begin(), h.serials.end(), serial) != h.serials.end()) return &h;
  const std::string& name = quirks_for(phones, serial).hub;
  if (name.empty()) return nullptr;
  for (const auto& h : hubs)
    if (h.name == name) return &h;
  return nullptr;
}

// load_scenario also calls this purely as an existence check, relying on the throw. The reference
// is into `screens`, so adding a screen invalidates it.
const Screen& Scenario::screen(const std::string& name) const {
  for (const auto& s : screens)
    if (s.name == name) return s;
  throw ScenarioError("unknown screen '" + name + "'");
}

std::string normalise_key(const std::string& key) {
  static const std::map<std::string, std::string> codes = {
      {"3", "HOME"}, {"4", "BACK"},  {"26", "POWER"},  {"29", "A"},          {"66", "ENTER"},
      {"67", "DEL"}, {"82", "MENU"}, {"84", "SEARCH"}, {"113", "CTRL_LEFT"}, {"224", "WAKEUP"}};
  std::string name = key;
  // The prefix goes before the lookup, so "KEYCODE_4" becomes "4" and then "BACK", while
  // "KEYCODE_HOME" becomes "HOME", which is no code and is returned as it is.
  if (name.rfind("KEYCODE_", 0) == 0) name = name.substr(8);
  const auto it = codes.find(name);
  return it == codes.end() ? name : it->second;
}

std::vector<std::string> split_serials(std::string_view list) {
  std::vector<std::string> serials;
  size_t start = 0;
  // With `<=` a trailing comma or an empty list gets one more, empty piece, which is dropped. For
  // " A ,B" (size 5) the comma at 3 yields "A", start becomes 4, the missing comma is clamped to 5
  // and yields "B", and start 6 ends the loop.
  while (start <= list.size()) {
    const size_t comma = std::min(list.find(',', start), list.size());
    std::string_view serial = list.substr(start, comma - start);
    // The cast matters: isspace is undefined for a negative char, which a non-ASCII byte can be.
    while (!serial.empty() && std::isspace(static_cast<unsigned char>(serial.front())))
      serial.remove_prefix(1);
    while (!serial.empty() && std::isspace(static_cast<unsigned char>(serial.back())))
      serial.remove_suffix(1);
    if (!serial.empty()) serials.emplace_back(serial);
    start = comma + 1;
  }
  return serials;
}

void use_serials(Scenario& scenario, const std::vector<std::string>& serials) {
  if (serials.empty()) return;
  const std::string base = scenario.devices.empty()
                               ? "usb:1-1 product:sim model:SIM_PHONE device:sim transport_id:1"
                               : scenario.devices.front().attributes;
  // Real phones never share a transport or a port; the first phone keeps the listed ones.
  static const std::regex transport(R"((^|\s)transport_id:(\d{1,9})(?=\s|$))");
  // The hyphen separates the bus, which stays, from the port, which is counted on.
  static const std::regex usb(R"((^|\s)usb:\d+-(\d{1,9})(?=\s|$))");
  std::vector<DeviceEntry> devices;
  for (size_t i = 0; i < serials.size(); ++i) {
    // A throw here leaves the scenario untouched, because the new list is moved in after the loop.
    for (const auto& d : devices)
      if (d.serial == serials[i]) throw ScenarioError("serial '" + serials[i] + "' given twice");
    // The index is the step: the first phone adds 0, and the third turns "usb:1-1 transport_id:1"
    // into "usb:1-3 transport_id:3".
    devices.push_back({serials[i], "device", count_on(count_on(base, transport, i), usb, i)});
  }
  scenario.devices = std::move(devices);
}

// Scales before rounding so that fractions of a millisecond count: 1.5 ms at pace 10 gives 15,
// where rounding down first would give 10.
std::int64_t paced_clock_ms(std::chrono::nanoseconds since_epoch, double pace) {
  return std::llround(std::chrono::duration<double, std::milli>(since_epoch).count() * pace);
}

// Works in microseconds to keep short commands distinct at a high pace: 100 ms at pace 3 lasts
// 33333 us. `pace` must not be 0; load_scenario demands at least 1.
std::chrono::microseconds paced_duration(int took_ms, double pace) {
  return std::chrono::microseconds(std::llround(took_ms * 1000.0 / pace));
}

Scenario load_scenario(const std::filesystem::path& where) {
  const std::filesystem::path file =
      std::filesystem::is_directory(where) ? where / "scenario.json" : where;
  // Relative dump and screenshot paths are resolved against the scenario file's directory, not the
  // working directory.
  const std::filesystem::path dir = file.parent_path();
  std::ifstream in(file);
  if (!in) throw ScenarioError("cannot read scenario " + file.string());
  Scenario s;
  try {
    const json j = json::parse(in);
    // An empty "devices" array is kept and means no phones; the default phone appears when the
    // member is absent.
    if (j.contains("devices")) {
      for (const auto& d : j.at("devices"))
        s.devices.push_back({d.at("serial").get<std::string>(), d.value("state", "device"),
                             d.value("attributes", "")});
    } else {
      s.devices.push_back({"SIM001", "device", "product:sim model:Sim_Phone device:sim"});
    }
    if (j.contains("display")) {
      s.physical_size = j["display"].value("physical", s.physical_size);
      s.override_size = j["display"].value("override", "");
    }
    s.keyboard_ime = j.value("keyboard_ime", s.keyboard_ime);
    // Must follow the line above, since the default list is the keyboard just read.
    s.imes = j.contains("imes") ? j["imes"].get<std::vector<std::string>>()
                                : std::vector<std::string>{s.keyboard_ime};
    // "start" and "screens" are read with at(), so leaving either out is an error.
    s.start = j.at("start").get<std::string>();
    for (const auto& [name, sc] : j.at("screens").items()) {
      s.screens.push_back({name, relative_to(dir, sc.at("dump").get<std::string>()),
                           sc.value("activity", ""), sc.value("input", ""),
                           relative_to(dir, sc.value("screenshot", ""))});
    }
    const auto read_transition = [&](const json& t) {
      Transition tr;
      tr.on = t.at("on").get<std::string>();
      tr.from = string_or_list(t.value("from", json()));
      tr.to = t.at("to").get<std::string>();
      tr.package = t.value("package", "");
      tr.pattern = t.value("pattern", "");
      try {
        // Compiled just to report a bad pattern at load time; the text is what gets stored. An
        // empty pattern compiles, so the other kinds of transition pass.
        std::regex check(tr.pattern);
      } catch (const std::regex_error&) {
        throw ScenarioError("bad deeplink pattern '" + tr.pattern + "'");
      }
      if (t.contains("rect")) tr.rect = t["rect"].get<std::array<int, 4>>();
      tr.key = normalise_key(t.value("key", ""));
      return tr;
    };
    const auto read_fault = [&](const json& f) {
      Fault fault;
      const std::string match = f.at("match").get<std::string>();
      // "*" leaves the list empty, which matches every command; "shell input" becomes the prefix
      // {"shell", "input"}.
      if (match != "*") fault.match = split_words(match);
      fault.effect = f.at("effect").get<std::string>();
      fault.skip = f.value("skip", 0);
      if (f.contains("times")) fault.times = f["times"].get<int>();
      fault.screen = f.value("screen", "");
      fault.exit_code = f.value("exit", 1);
      if (f.contains("stdout")) fault.out = f["stdout"].get<std::string>();
      if (f.contains("stderr")) fault.err = f["stderr"].get<std::string>();
      return fault;
    };
    for (const auto& t : j.value("transitions", json::array()))
      s.transitions.push_back(read_transition(t));
    for (const auto& f : j.value("faults", json::array())) s.faults.push_back(read_fault(f));
    s.latency_ms = j.value("latency_ms", 0);
    s.pace = j.value("pace", 1.0);
    // Written as a negated comparison so that a NaN would be refused too.
    if (!(s.pace >= 1)) throw ScenarioError("pace must be a number of at least 1");
    if (j.contains("health")) s.health = read_health(j["health"]);
    s.devices_banner = j.value("devices_banner", std::vector<std::string>{});
    s.duplicate_serials_refused = j.value("duplicate_serials_refused", false);
    // Held in a named variable because items() keeps a reference: on a temporary it would dangle
    // during the loop. The same goes for `phones` and `screens` below.
    const json hubs = j.value("hubs", json::object());
    for (const auto& [name, h] : hubs.items()) s.hubs.push_back(read_hub(name, h));
    // A phone's own transitions come first, so they win over the common ones.
    std::vector<Transition> own_transitions;
    const json phones = j.value("phones", json::object());
    for (const auto& [serial, p] : phones.items()) {
      PhoneQuirks q;
      if (p.contains("display")) {
        if (p["display"].contains("physical")) q.physical_size = p["display"]["physical"];
        if (p["display"].contains("override")) q.override_size = p["display"]["override"];
      }
      q.density = p.value("density", q.density);
      q.font_scale = p.value("font_scale", q.font_scale);
      q.lock = p.value("lock", q.lock);
      if (q.lock != "none" && q.lock != "swipe" && q.lock != "pin")
        throw ScenarioError("unknown lock '" + q.lock + "'");
      // Naming a lock is enough to start locked: "pin" alone gives true, and "locked": false
      // overrides it.
      q.locked = p.value("locked", q.lock != "none");
      q.screen_off = p.value("screen_off", false);
      q.screen_off_after_ms = p.value("screen_off_after_ms", 0);
      q.missing_packages = p.value("missing_packages", std::vector<std::string>{});
      if (p.contains("imes")) q.imes = p["imes"].get<std::vector<std::string>>();
      q.timing = timing_profile(p.value("profile", ""));
      if (p.contains("app_version")) q.app = read_app(p["app_version"]);
      if (p.contains("hub") && p["hub"].is_object()) {
        // A hub of the phone's own: it drops alone.
        q.hub = "phone " + serial;
        // Joins the shared hubs under the generated name, through which hub_of finds it.
        s.hubs.push_back(read_hub(q.hub, p["hub"]));
      } else if (p.contains("hub")) {
        q.hub = p["hub"].get<std::string>();
      }
      const json screens = p.value("screens", json::object());
      for (const auto& [name, dump] : screens.items())
        q.screen_dumps[name] = relative_to(dir, dump.get<std::string>());
      // An empty list stands for every phone, so entries under "*" carry no limit.
      const std::vector<std::string> only =
          serial == "*" ? std::vector<std::string>{} : std::vector<std::string>{serial};
      for (const auto& t : p.value("transitions", json::array())) {
        own_transitions.push_back(read_transition(t));
        own_transitions.back().serials = only;
      }
      // Phone faults are appended after the common ones, unlike transitions, which go in front.
      for (const auto& f : p.value("faults", json::array())) {
        s.faults.push_back(read_fault(f));
        s.faults.back().serials = only;
      }
      s.phones[serial] = std::move(q);
    }
    // Inserted as one block, which keeps the order in which the phones' transitions were read.
    s.transitions.insert(s.transitions.begin(), own_transitions.begin(), own_transitions.end());
  } catch (const json::exception& e) {
    // A ScenarioError thrown inside the block is no JSON exception and passes through with its own
    // text.
    throw ScenarioError(file.string() + ": " + e.what());
  }
  // A misspelt name would otherwise silently do nothing.
  const std::set<std::string> ons = {"launch", "force_stop", "deeplink", "tap", "key"};
  const std::set<std::string> effects = {"idle_state", "null_root", "empty_dump", "malformed_dump",
                                         "fail",       "hang",      "gone",       "offline",
                                         "registered", "exit"};
  // Called for its exception; the result is dropped, as in the screen checks below.
  s.screen(s.start);
  for (const auto& t : s.transitions) {
    if (!ons.count(t.on)) throw ScenarioError("unknown transition '" + t.on + "'");
    s.screen(t.to);
    for (const auto& from : t.from) s.screen(from);
  }
  for (const auto& [serial, q] : s.phones)
    for (const auto& [name, dump] : q.screen_dumps) s.screen(name);
  for (const auto& [serial, q] : s.phones) {
    // Runs after all phones are read, when `hubs` also holds the phones' own hubs.
    const bool known = q.hub.empty() || std::any_of(s.hubs.begin(), s.hubs.end(),
                                                    [&](const Hub& h) { return h.name == q.hub; });
    if (!known) throw ScenarioError("unknown hub '" + q.hub + "'");
  }
  for (const auto& f : s.faults)
    if (!effects.count(f.effect)) throw ScenarioError("unknown fault effect '" + f.effect + "'");
  return s;
}

}  // namespace vtq::sim
