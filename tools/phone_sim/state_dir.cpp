/*
 * Keeps phones, hubs and a playback position on disk so that separate processes can share them.
 * Each access takes an exclusive lock, loads the saved JSON, hands the state to the caller's
 * callback and saves it afterwards; if the callback throws, nothing is saved. Phones and hubs have
 * a directory and a lock each, so work on different ones runs side by side. Logs are appended
 * under a lock on the log file itself.
 */
#include "state_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "host_side.h"

namespace vtq::sim {
namespace {

using json = nlohmann::ordered_json;

// Phone paths are stored flat, one file each: '%' and '/' are percent-encoded.
std::string encode_path(const std::string& path) {
  std::string out;
  for (const char c : path) {
    // '%' has to be encoded too, or decoding would be ambiguous: "/a%2F" is stored as "%2Fa%252F"
    // and comes back unchanged.
    if (c == '%') {
      out += "%25";
    } else if (c == '/') {
      out += "%2F";
    } else {
      out += c;
    }
  }
  return out;
}

std::string decode_path(const std::string& name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    // The bound admits an escape at the very end: in "a%2F" i is 1, and i + 2 = 3 is still below
    // the size 4.
    if (name[i] == '%' && i + 2 < name.size()) {
      out += static_cast<char>(std::stoi(name.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += name[i];
    }
  }
  return out;
}

// A serial as a directory name: anything but letters, digits, '-', '_', ':' and an inner '.'
// is percent-encoded, so no serial names "..", a path or another serial's directory.
std::string encode_serial(const std::string& serial) {
  // No other serial can encode to a lone "%", since elsewhere two hex digits follow it.
  if (serial.empty()) return "%";
  std::string out;
  for (size_t i = 0; i < serial.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(serial[i]);
    // Encoding a leading dot is enough to defuse the special names: ".." becomes "%2E.".
    if (std::isalnum(c) || c == '-' || c == '_' || c == ':' || (c == '.' && i > 0)) {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// A file that cannot be opened reads as an empty string; with_hub and with_playback take that to
// mean nothing has been saved yet.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Compact output keeps a record on one line, as the logs need. Invalid UTF-8 is replaced, where
// the default handler would throw.
std::string dump_json(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// An open file held under an exclusive flock until destruction.
class LockedFile {
 public:
  LockedFile(const std::filesystem::path& path, int flags) {
    // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor, and with it the
    // lock.
    fd_ = ::open(path.c_str(), flags | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) throw std::runtime_error("cannot open " + path.string() + ": " + strerror(errno));
    // Blocks until the lock is free; a signal merely interrupts the wait, so it is retried.
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        // Saved first because close may overwrite errno. The close is explicit since a throwing
        // constructor runs no destructor.
        const int error = errno;
        ::close(fd_);
        throw std::runtime_error("cannot lock " + path.string() + ": " + strerror(error));
      }
    }
  }
  ~LockedFile() { ::close(fd_); }  // closing drops the flock
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;

  // Writes all of `text` (appended when opened with O_APPEND).
  void write_all(const std::string& text) const {
    for (size_t done = 0; done < text.size();) {
      // write may accept just part of the text, so the loop goes on from where it stopped.
      const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::runtime_error("cannot write log: " + std::string(strerror(errno)));
      done += static_cast<size_t>(n);
    }
  }

 private:
  int fd_ = -1;
};

// Appends under the log's own lock: invocations for different phones write side by side.
void append(const std::filesystem::path& path, const std::string& text) {
  // The temporary lives until the end of the statement, so the lock covers the whole write.
  LockedFile(path, O_WRONLY | O_APPEND).write_all(text);
}

// Without a state.json there is no saved phone, and with_phone starts from initial_state.
std::optional<PhoneState> load(const std::filesystem::path& dir) {
  const auto file = dir / "state.json";
  if (!std::filesystem::exists(file)) return std::nullopt;
  const json j = json::parse(slurp(file));
  PhoneState s;
  s.screen = j.at("screen").get<std::string>();
  s.ime = j.at("ime").get<std::string>();
  s.texts = j.at("texts").get<std::map<std::string, std::string>>();
  s.select_all = j.at("select_all").get<bool>();
  s.fault_seen = j.at("fault_seen").get<std::vector<int>>();
  s.lost = j.at("lost").get<std::string>();
  // The member's presence is itself the saved power_ready flag; save writes it under the same
  // condition.
  if (j.contains("power")) {
    const json& p = j["power"];
    s.power_ready = true;
    s.screen_off = p.value("screen_off", false);
    s.locked = p.value("locked", false);
    s.bouncer = p.value("bouncer", false);
    s.idle_ms = p.value("idle_ms", std::int64_t{0});
    s.last_end_ms = p.value("last_end_ms", std::int64_t{0});
    s.dumps_taken = p.value("dumps_taken", 0);
    for (const auto& w : p.value("late_writes", json::array()))
      s.late_writes.push_back({w.at("path"), w.at("content"), w.at("due_ms")});
  }
  const auto files = dir / "files";
  if (std::filesystem::exists(files)) {
    for (const auto& entry : std::filesystem::directory_iterator(files))
      s.files[decode_path(entry.path().filename().string())] = slurp(entry.path());
  }
  return s;
}

// The caller must hold the phone's lock, as files are truncated and rewritten in place.
void save(const std::filesystem::path& dir, const PhoneState& s) {
  json j = {{"screen", s.screen},         {"ime", s.ime},
            {"texts", s.texts},           {"select_all", s.select_all},
            {"fault_seen", s.fault_seen}, {"lost", s.lost}};
  if (s.power_ready) {
    json late = json::array();
    for (const auto& w : s.late_writes)
      late.push_back({{"path", w.path}, {"content", w.content}, {"due_ms", w.due_ms}});
    j["power"] = {{"screen_off", s.screen_off},   {"locked", s.locked},
                  {"bouncer", s.bouncer},         {"idle_ms", s.idle_ms},
                  {"last_end_ms", s.last_end_ms}, {"dumps_taken", s.dumps_taken},
                  {"late_writes", late}};
  }
  {
    std::ofstream out(dir / "state.json", std::ios::binary | std::ios::trunc);
    out << dump_json(j) << '\n';
    if (!out) throw std::runtime_error("cannot write state.json");
  }
  // Only what changed is written: most commands leave the phone's files as they were, and
  // rewriting them all on every invocation was most of the sim's file-system work.
  const auto files = dir / "files";
  std::filesystem::create_directories(files);
  std::set<std::string> kept;
  for (const auto& [path, content] : s.files) kept.insert(encode_path(path));
  // Collected first and removed afterwards, so the directory does not change while it is being
  // iterated.
  std::vector<std::filesystem::path> stale;
  for (const auto& entry : std::filesystem::directory_iterator(files)) {
    if (!kept.contains(entry.path().filename().string())) stale.push_back(entry.path());
  }
  for (const auto& path : stale) std::filesystem::remove_all(path);
  for (const auto& [path, content] : s.files) {
    const auto file = files / encode_path(path);
    std::error_code ignored;
    // Comparing sizes first spares most reads of changed files. For a missing file file_size
    // returns the largest value, which matches no content, so the file gets written.
    if (std::filesystem::file_size(file, ignored) == content.size() && slurp(file) == content)
      continue;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot store phone file " + path);
  }
}

}  // namespace

StateDir::StateDir(std::filesystem::path dir, const Scenario& scenario)
    : dir_(std::move(dir)), scenario_(scenario) {
  std::filesystem::create_directories(dir_);
}

// The callback must not call with_phone for the same serial: the second flock would wait for the
// first forever.
void StateDir::with_phone(const std::string& serial, const std::function<void(PhoneState&)>& use) {
  const auto phone = dir_ / "phones" / encode_serial(serial);
  std::filesystem::create_directories(phone);
  // Taken before loading and held until after saving; otherwise two commands could start from the
  // same state and one would lose its changes.
  const LockedFile lock(phone / "lock", O_RDWR);
  PhoneState state = load(phone).value_or(initial_state(scenario_));
  // Wall time: each command is its own process, so only a clock they share will do.
  state.now_ms =
      paced_clock_ms(std::chrono::system_clock::now().time_since_epoch(), scenario_.pace);
  // Kept aside because the callback receives the state by reference and may change now_ms.
  const std::int64_t started_ms = state.now_ms;
  use(state);
  // The host's own time on the command (loading and saving the phone, a sanitizer's slowness)
  // is the command's, not the phone's idle time.
  const std::int64_t spent_ms =
      paced_clock_ms(std::chrono::system_clock::now().time_since_epoch(), scenario_.pace) -
      started_ms;
  // Applies when last_end_ms was set at or after this command's start: started at 1000, ended at
  // 1200 and 50 spent gives 1250. An older end time stays, so real idle time is not shortened.
  if (state.power_ready && state.last_end_ms >= started_ms) state.last_end_ms += spent_ms;
  save(phone, state);
}

void StateDir::with_hub(const std::string& name, const std::function<void(HubState&)>& use) {
  const auto hub = dir_ / "hubs" / encode_serial(name);
  std::filesystem::create_directories(hub);
  const LockedFile lock(hub / "lock", O_RDWR);
  HubState s;
  if (const std::string saved = slurp(hub / "state.json"); !saved.empty()) {
    const json j = json::parse(saved);
    s.used = j.at("used").get<bool>();
    s.since_ms = j.at("since_ms").get<std::int64_t>();
    s.away = j.at("away").get<bool>();
    s.commands = j.at("commands").get<int>();
    s.listings = j.at("listings").get<int>();
    s.drops = j.at("drops").get<int>();
  }
  // Plain wall-clock milliseconds, not scaled by the pace as a phone's clock is. It is read afresh
  // on each use and therefore not saved.
  s.now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  use(s);
  const json j = {{"used", s.used},         {"since_ms", s.since_ms}, {"away", s.away},
                  {"commands", s.commands}, {"listings", s.listings}, {"drops", s.drops}};
  std::ofstream out(hub / "state.json", std::ios::binary | std::ios::trunc);
  out << dump_json(j) << '\n';
  if (!out) throw std::runtime_error("cannot write " + (hub / "state.json").string());
}

void StateDir::log_command(const std::vector<std::string>& args) const {
  append(dir_ / "commands.log", command_log_line(args) + "\n");
}

void StateDir::log_shell(const std::string& serial,
                         const std::vector<ShellCommand>& commands) const {
  std::string lines;
  for (size_t i = 0; i < commands.size(); ++i) {
    // "run" is true for the first command of the line: "a; b" logs true for a and false for b.
    json j = {{"argv", commands[i].argv}, {"sep", commands[i].sep}, {"run", i == 0}};
    if (commands[i].expansion) j["expansion"] = true;
    j["serial"] = serial;
    lines += dump_json(j) + "\n";
  }
  // Written in a single append, so the records of one line stay together when other processes log
  // too.
  if (!lines.empty()) append(dir_ / "shell.log", lines);
}

void with_playback(const std::filesystem::path& dir, const std::vector<std::string>& args,
                   const std::function<void(PlaybackState&)>& use) {
  std::filesystem::create_directories(dir);
  // Logged before the playback lock is taken, so the command is on record even if the callback
  // throws.
  append(dir / "commands.log", command_log_line(args) + "\n");
  const LockedFile lock(dir / "playback.lock", O_RDWR);
  PlaybackState state;
  if (const std::string saved = slurp(dir / "playback.json"); !saved.empty())
    state.next = json::parse(saved).at("next").get<std::size_t>();
  use(state);
  std::ofstream(dir / "playback.json", std::ios::trunc) << dump_json(json{{"next", state.next}});
  std::string notes;
  // Notes are not part of the saved JSON. They are appended while the playback lock is still held,
  // which keeps them in the order of the commands that made them.
  for (const auto& note : state.notes) notes += note + "\n";
  if (!notes.empty()) append(dir / "playback.log", notes);
}

}  // namespace vtq::sim
