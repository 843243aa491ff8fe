#include "state_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace vtq::sim {
namespace {

using json = nlohmann::ordered_json;

// Phone paths are stored flat, one file each: '%' and '/' are percent-encoded.
std::string encode_path(const std::string& path) {
  std::string out;
  for (const char c : path) {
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
    if (name[i] == '%' && i + 2 < name.size()) {
      out += static_cast<char>(std::stoi(name.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += name[i];
    }
  }
  return out;
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void append(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string dump_json(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

StateDir::StateDir(std::filesystem::path dir) : dir_(std::move(dir)) {
  std::filesystem::create_directories(dir_);
  lock_fd_ = ::open((dir_ / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock_fd_ < 0)
    throw std::runtime_error("cannot open lock file: " + std::string(strerror(errno)));
  while (::flock(lock_fd_, LOCK_EX) != 0) {
    if (errno != EINTR)
      throw std::runtime_error("cannot lock state: " + std::string(strerror(errno)));
  }
}

StateDir::~StateDir() {
  unlock();
}

void StateDir::unlock() {
  if (lock_fd_ >= 0) ::close(lock_fd_);  // closing drops the flock
  lock_fd_ = -1;
}

std::optional<PhoneState> StateDir::load() const {
  const auto file = dir_ / "state.json";
  if (!std::filesystem::exists(file)) return std::nullopt;
  const json j = json::parse(slurp(file));
  PhoneState s;
  s.screen = j.at("screen").get<std::string>();
  s.ime = j.at("ime").get<std::string>();
  s.texts = j.at("texts").get<std::map<std::string, std::string>>();
  s.select_all = j.at("select_all").get<bool>();
  s.fault_seen = j.at("fault_seen").get<std::vector<int>>();
  s.lost = j.at("lost").get<std::map<std::string, std::string>>();
  const auto phone = dir_ / "phone";
  if (std::filesystem::exists(phone)) {
    for (const auto& entry : std::filesystem::directory_iterator(phone))
      s.files[decode_path(entry.path().filename().string())] = slurp(entry.path());
  }
  return s;
}

void StateDir::save(const PhoneState& s) const {
  const json j = {{"screen", s.screen},         {"ime", s.ime},
                  {"texts", s.texts},           {"select_all", s.select_all},
                  {"fault_seen", s.fault_seen}, {"lost", s.lost}};
  {
    std::ofstream out(dir_ / "state.json", std::ios::binary | std::ios::trunc);
    out << dump_json(j) << '\n';
    if (!out) throw std::runtime_error("cannot write state.json");
  }
  // Only what changed is written: most commands leave the phone's files as they were, and
  // rewriting them all on every invocation was most of the sim's file-system work.
  const auto phone = dir_ / "phone";
  std::filesystem::create_directories(phone);
  std::set<std::string> kept;
  for (const auto& [path, content] : s.files) kept.insert(encode_path(path));
  std::vector<std::filesystem::path> stale;
  for (const auto& entry : std::filesystem::directory_iterator(phone)) {
    if (!kept.contains(entry.path().filename().string())) stale.push_back(entry.path());
  }
  for (const auto& path : stale) std::filesystem::remove_all(path);
  for (const auto& [path, content] : s.files) {
    const auto file = phone / encode_path(path);
    std::error_code ignored;
    if (std::filesystem::file_size(file, ignored) == content.size() && slurp(file) == content)
      continue;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot store phone file " + path);
  }
}

void StateDir::log_command(const std::vector<std::string>& args) const {
  std::string line;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line += ' ';
    for (const char c : args[i]) {
      if (c == '\\') {
        line += "\\\\";
      } else if (c == '\n') {
        line += "\\n";
      } else if (c == '\r') {
        line += "\\r";
      } else {
        line += c;
      }
    }
  }
  append(dir_ / "commands.log", line + "\n");
}

void StateDir::log_shell(const std::vector<ShellCommand>& commands) const {
  std::string lines;
  for (size_t i = 0; i < commands.size(); ++i) {
    json j = {{"argv", commands[i].argv}, {"sep", commands[i].sep}, {"run", i == 0}};
    if (commands[i].expansion) j["expansion"] = true;
    lines += dump_json(j) + "\n";
  }
  if (!lines.empty()) append(dir_ / "shell.log", lines);
}

}  // namespace vtq::sim
