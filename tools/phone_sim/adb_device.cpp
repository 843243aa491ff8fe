#include "adb_device.h"

#include <chrono>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>

#include "adb_server.h"
#include "adb_wire.h"
#include "phone.h"

namespace vtq::sim {
namespace {

using namespace wire;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* DEVICE_FEATURES = "shell_v2,cmd,stat_v2";
// What a pulled file's stat reports: a regular file, rw-r--r--, a fixed time.
constexpr uint32_t FILE_MODE = 0100644;
constexpr int64_t FILE_MTIME = 1700000000;
constexpr size_t AUTH_TOKEN_SIZE = 20;

enum class StreamKind { shell_v2, shell_raw, exec, sync };

struct Stream {
  uint32_t remote_id = 0;
  StreamKind kind = StreamKind::shell_v2;
  std::deque<std::string> pending;  // WRTE payloads not yet sent
  bool in_flight = false;           // a WRTE waits for the server's OKAY
  bool close_when_sent = false;
  SyncReader sync;
  std::string send_path;  // sync SEND under way: the phone path
  std::string send_bytes;
  std::optional<SteadyClock::time_point> shell_started;  // shell v2: when the OPEN came
  // The phone is still running the command (its profile time): nothing is sent before then.
  std::optional<SteadyClock::time_point> due;
};

struct Connection {
  int fd = -1;
  size_t phone = 0;
  MessageReader reader;
  bool online = false;
  uint32_t max_data = MAX_PAYLOAD;
  uint32_t next_id = 1;
  std::map<uint32_t, Stream> streams;  // by the device's stream id
};

struct Listener {
  int fd = -1;
  uint16_t port = 0;
  bool unplugged = false;  // its hub dropped: it listens again on the same port when back
};

std::string errno_text(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

Listener listen_on(uint16_t port) {
  Listener listener;
  listener.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener.fd < 0) throw std::runtime_error(errno_text("socket"));
  const int one = 1;
  ::setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.fd, 8) != 0) {
    const std::string error = errno_text(("127.0.0.1:" + std::to_string(port)).c_str());
    ::close(listener.fd);
    throw std::runtime_error(error);
  }
  socklen_t length = sizeof address;
  ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length);
  listener.port = ntohs(address.sin_port);
  return listener;
}

std::string random_token() {
  std::random_device random;
  std::string token;
  for (size_t i = 0; i < AUTH_TOKEN_SIZE; ++i) token += static_cast<char>(random() & 0xff);
  return token;
}

// The message of a refused sync RECV, from the phone's answer to the pull.
std::string open_failure(const Reply& reply) {
  return reply.out.find("No such file") != std::string::npos
             ? "open failed: No such file or directory"
             : "open failed: Permission denied";
}

}  // namespace

// The phones of one device process: it is their only user, so they live in memory (and a
// request is served without reading or writing the state directory).
class PhonesInMemory : public PhoneStore {
 public:
  explicit PhonesInMemory(const Scenario& scenario) : scenario_(scenario) {}
  void with_phone(const std::string& serial, const std::function<void(PhoneState&)>& use) override {
    auto found = phones_.find(serial);
    if (found == phones_.end()) found = phones_.emplace(serial, initial_state(scenario_)).first;
    use(found->second);
  }
  void with_hub(const std::string& name, const std::function<void(HubState&)>& use) override {
    HubState& hub = hubs_[name];
    hub.now_ms = now_ms();
    use(hub);
  }
  // The phones' clock, at the scenario's pace.
  std::int64_t now_ms() const {
    return paced_clock_ms(std::chrono::steady_clock::now().time_since_epoch(), scenario_.pace);
  }

 private:
  const Scenario& scenario_;
  std::map<std::string, PhoneState> phones_;
  std::map<std::string, HubState> hubs_;
};

struct AdbDevices::Impl {
  const Scenario& scenario;
  StateDir& logs;  // commands.log and shell.log
  PhonesInMemory phones;
  std::vector<Listener> listeners;        // one per phone; fd -1 once the phone went away
  std::map<int, Connection> connections;  // by socket
  std::function<void(std::chrono::nanoseconds)> shell_served;

  Impl(const Scenario& s, StateDir& l) : scenario(s), logs(l), phones(s) {}

  const DeviceEntry& device(const Connection& c) const { return scenario.devices[c.phone]; }

  void send(Connection& c, const Message& message) {
    const std::string bytes = encode_message(message);
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(c.fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the server went away; the poll loop sees the socket close
      sent += static_cast<size_t>(n);
    }
  }

  // Sends the stream's next WRTE when none is in flight, or closes it once all were taken.
  void pump(Connection& c, uint32_t id) {
    auto found = c.streams.find(id);
    if (found == c.streams.end()) return;
    Stream& s = found->second;
    if (s.in_flight || (s.due && *s.due > SteadyClock::now())) return;
    if (!s.pending.empty()) {
      send(c, Message{A_WRTE, id, s.remote_id, std::move(s.pending.front())});
      s.pending.pop_front();
      s.in_flight = true;
      if (s.pending.empty() && s.shell_started && shell_served) {
        shell_served(SteadyClock::now() - *s.shell_started);
        s.shell_started.reset();
      }
      return;
    }
    if (s.close_when_sent) {
      send(c, Message{A_CLSE, id, s.remote_id, {}});
      c.streams.erase(found);
    }
  }

  // Queues `pieces` packed into as few WRTEs as the server's maximum allows.
  void queue(Connection& c, Stream& s, const std::vector<std::string>& pieces) {
    for (const auto& piece : pieces) {
      if (s.pending.empty() || s.pending.back().size() + piece.size() > c.max_data) {
        for (const auto& part : chunks(piece, c.max_data)) s.pending.push_back(part);
      } else {
        s.pending.back() += piece;
      }
    }
  }

  // Runs one command on the connection's phone; false when the phone went away doing it.
  bool on_phone(Connection& c, const std::vector<std::string>& words, Reply& reply) {
    const DeviceEntry& d = device(c);
    std::vector<std::string> logged{"-s", d.serial};
    logged.insert(logged.end(), words.begin(), words.end());
    logs.log_command(logged);
    if (!hub_reaches(scenario, phones, d.serial)) {
      // The hub dropped: the phone is unplugged, and the command never reaches it.
      listeners[c.phone].unplugged = true;
      reply.exit_code = 1;
      reply.err = device_not_found(d.serial);
      return false;
    }
    std::string status;
    phones.with_phone(d.serial, [&](PhoneState& state) {
      state.now_ms = phones.now_ms();
      Phone phone(scenario, d, state);
      reply = phone.command(words);
      status = phone.status();
    });
    return status == "device";
  }

  // Holds the stream's answer back for the command's profile time. The poll loop sends it when
  // that time is up, so one phone's slow command never holds up the others.
  void take_time(Stream& s, int took_ms) {
    if (took_ms <= 0) return;
    const auto from = std::max(SteadyClock::now(), s.due.value_or(SteadyClock::time_point{}));
    s.due = from + paced_duration(took_ms, scenario.pace);
  }

  // How long the poll may wait: until a held-back answer is due, and a hub that is away is looked
  // at again soon (-1: no limit).
  int poll_timeout_ms() const {
    const bool hub_away = std::any_of(listeners.begin(), listeners.end(),
                                      [](const Listener& l) { return l.unplugged; });
    const int hub_ms = hub_away ? 200 : -1;
    std::optional<SteadyClock::time_point> next;
    for (const auto& [fd, c] : connections)
      for (const auto& [id, s] : c.streams)
        if (s.due && (!next || *s.due < *next)) next = s.due;
    if (!next) return hub_ms;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - SteadyClock::now());
    const int answer_ms =
        static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
    return hub_away ? std::min(answer_ms, hub_ms) : answer_ms;
  }

  // Sends the held-back answers whose time is up.
  void send_due() {
    const auto now = SteadyClock::now();
    std::vector<std::pair<int, uint32_t>> ready;
    for (auto& [fd, c] : connections) {
      for (auto& [id, s] : c.streams) {
        if (s.due && *s.due <= now) {
          s.due.reset();
          ready.emplace_back(fd, id);
        }
      }
    }
    for (const auto& [fd, id] : ready) {
      const auto c = connections.find(fd);
      if (c != connections.end()) pump(c->second, id);
    }
  }

  // The shell log is written once the answer is on its way, outside the time a request takes.
  void log_shell(const Reply& reply) { logs.log_shell(reply.serial, reply.shell_commands); }

  std::string phone_status(const Connection& c) {
    std::string status;
    phones.with_phone(device(c).serial, [&](PhoneState& state) {
      status = Phone(scenario, device(c), state).status();
    });
    return status;
  }

  // The phone left: its connections close and it stops listening, so the server sees it go.
  void lose_phone(size_t phone) {
    for (auto it = connections.begin(); it != connections.end();) {
      if (it->second.phone == phone) {
        ::close(it->first);
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
    if (listeners[phone].fd >= 0) ::close(listeners[phone].fd);
    listeners[phone].fd = -1;
  }

  void open(Connection& c, const Message& m) {
    const Service service = parse_service(m.data);
    StreamKind kind;
    bool v2 = false;
    for (const auto& option : service.options) v2 = v2 || option == "v2";
    if (service.name == "shell") {
      kind = v2 ? StreamKind::shell_v2 : StreamKind::shell_raw;
    } else if (service.name == "exec") {
      kind = StreamKind::exec;
    } else if (service.name == "sync") {
      kind = StreamKind::sync;
    } else {
      send(c, Message{A_CLSE, 0, m.arg0, {}});
      return;
    }
    const uint32_t id = c.next_id++;
    Stream& s = c.streams[id];
    s.remote_id = m.arg0;
    s.kind = kind;
    if (kind == StreamKind::shell_v2) s.shell_started = SteadyClock::now();
    send(c, Message{A_OKAY, id, m.arg0, {}});
    if (kind == StreamKind::sync) return;

    Reply reply;
    if (service.argument.empty()) {
      reply.exit_code = 1;
      reply.err = "vtq-phone-sim: an interactive shell is not simulated\n";
    } else if (!on_phone(c, {"shell", service.argument}, reply)) {
      log_shell(reply);
      lose_phone(c.phone);
      return;
    }
    if (reply.hang) {  // the stream stays open until the server closes it
      log_shell(reply);
      return;
    }
    if (kind == StreamKind::shell_v2) {
      queue(c, s, shell_v2_reply(reply.out, reply.err, reply.exit_code, c.max_data - 5));
    } else {
      queue(c, s, chunks(kind == StreamKind::exec ? reply.out : reply.out + reply.err, c.max_data));
    }
    s.close_when_sent = true;
    take_time(s, reply.took_ms);
    pump(c, id);
    log_shell(reply);
  }

  // Answers one sync request; false when the phone went away.
  bool sync_request(Connection& c, Stream& s, const SyncRequest& r) {
    const DeviceEntry& d = device(c);
    if (r.id == "STAT" || r.id == "STA2" || r.id == "LST2") {
      std::optional<std::string> bytes;
      phones.with_phone(d.serial,
                        [&](PhoneState& state) { bytes = Phone(scenario, d, state).file(r.text); });
      const FileStat stat{bytes.has_value(), FILE_MODE, bytes ? bytes->size() : 0, FILE_MTIME};
      queue(c, s, {r.id == "STAT" ? sync_stat_v1(stat) : sync_stat_v2(r.id, stat)});
    } else if (r.id == "RECV") {
      Reply reply;
      if (!on_phone(c, {"pull", r.text, ""}, reply)) return false;
      if (reply.hang) return true;
      take_time(s, reply.took_ms);
      queue(c, s, {reply.pulled ? sync_file(reply.pulled->bytes) : sync_fail(open_failure(reply))});
    } else if (r.id == "SEND") {
      s.send_path = r.text.substr(0, r.text.rfind(','));
      s.send_bytes.clear();
    } else if (r.id == "DATA") {
      s.send_bytes += r.text;
    } else if (r.id == "DONE") {
      bool stored = false;
      logs.log_command({"-s", d.serial, "push", s.send_path});
      phones.with_phone(d.serial, [&](PhoneState& state) {
        stored = Phone(scenario, d, state).put_file(s.send_path, std::move(s.send_bytes));
      });
      queue(c, s, {stored ? sync_okay() : sync_fail("couldn't create file: Is a directory")});
    } else if (r.id == "QUIT") {
      s.close_when_sent = true;
    } else {
      queue(c, s, {sync_fail("unsupported sync request " + r.id)});
    }
    return true;
  }

  void write(Connection& c, const Message& m) {
    auto found = c.streams.find(m.arg1);
    if (found == c.streams.end()) return;
    Stream& s = found->second;
    send(c, Message{A_OKAY, m.arg1, m.arg0, {}});
    if (s.kind != StreamKind::sync) return;  // shell input is not simulated
    s.sync.feed(m.data);
    while (auto request = s.sync.next()) {
      if (!sync_request(c, s, *request)) {
        lose_phone(c.phone);
        return;
      }
    }
    pump(c, m.arg1);
  }

  void handshake(Connection& c, const Message& m) {
    const DeviceEntry& d = device(c);
    if (m.command == A_CNXN) c.max_data = std::min(m.arg1, MAX_PAYLOAD);
    if (d.state == "unauthorized") {
      // Asks for a signature and accepts none: a phone whose owner never confirmed the key.
      if (m.command == A_CNXN || (m.command == A_AUTH && m.arg0 == 2))
        send(c, Message{A_AUTH, AUTH_TOKEN, 0, random_token()});
      return;
    }
    if (m.command != A_CNXN) return;
    c.online = true;
    const std::string banner = device_banner(
        {{"ro.product.name", "sim"}, {"ro.product.model", model(d)}, {"ro.product.device", "sim"}},
        DEVICE_FEATURES);
    send(c, Message{A_CNXN, A_VERSION, MAX_PAYLOAD, banner});
  }

  static std::string model(const DeviceEntry& d) {
    const size_t at = d.attributes.find("model:");
    if (at == std::string::npos) return "SIM_PHONE";
    const size_t end = d.attributes.find(' ', at);
    return d.attributes.substr(at + 6, end == std::string::npos ? end : end - at - 6);
  }

  // Handles one message; false when the connection is to be dropped.
  bool handle(Connection& c, const Message& m) {
    if (!c.online) {
      handshake(c, m);
      return true;
    }
    switch (m.command) {
      case A_CNXN:  // the server starts over
        c.streams.clear();
        c.online = false;
        handshake(c, m);
        return true;
      case A_OPEN:
        open(c, m);
        return true;
      case A_WRTE:
        write(c, m);
        return true;
      case A_OKAY: {
        auto found = c.streams.find(m.arg1);
        if (found != c.streams.end()) {
          found->second.in_flight = false;
          pump(c, m.arg1);
        }
        return true;
      }
      case A_CLSE:
        if (c.streams.erase(m.arg1) > 0) send(c, Message{A_CLSE, m.arg1, m.arg0, {}});
        return true;
      default:
        return true;
    }
  }

  void accept(size_t phone) {
    const int fd = ::accept4(listeners[phone].fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Connection& c = connections[fd];
    c.fd = fd;
    c.phone = phone;
  }

  void read(int fd) {
    char buffer[64 * 1024];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) return;
    auto found = connections.find(fd);
    if (n <= 0) {
      ::close(fd);
      connections.erase(found);
      return;
    }
    Connection& c = found->second;
    // A phone that is offline in the scenario takes the connection and never answers.
    if (device(c).state == "offline") return;
    c.reader.feed(std::string_view(buffer, static_cast<size_t>(n)));
    const size_t phone = c.phone;
    try {
      while (auto message = c.reader.next()) {
        handle(c, *message);
        if (connections.count(fd) == 0 || listeners[phone].fd < 0) return;  // phone lost
      }
    } catch (const WireError&) {
      ::close(fd);
      connections.erase(fd);
    }
  }

  // Phones whose hub came back listen again, so the server's reconnection finds them.
  void replug() {
    for (size_t i = 0; i < listeners.size(); ++i) {
      if (!listeners[i].unplugged || hub_unplugged(scenario, phones, scenario.devices[i].serial))
        continue;
      try {
        const uint16_t port = listeners[i].port;
        listeners[i] = listen_on(port);
      } catch (const std::runtime_error&) {
        // The port is still held; tried again on the next round.
      }
    }
  }

  void run() {
    for (;;) {
      replug();
      std::vector<pollfd> fds;
      std::vector<std::pair<bool, size_t>> what;  // listener?, phone index or socket
      for (size_t i = 0; i < listeners.size(); ++i) {
        if (listeners[i].fd < 0) continue;
        fds.push_back(pollfd{listeners[i].fd, POLLIN, 0});
        what.emplace_back(true, i);
      }
      for (const auto& [fd, c] : connections) {
        fds.push_back(pollfd{fd, POLLIN, 0});
        what.emplace_back(false, static_cast<size_t>(fd));
      }
      if (::poll(fds.data(), fds.size(), poll_timeout_ms()) < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error(errno_text("poll"));
      }
      for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        if (what[i].first) {
          if (listeners[what[i].second].fd == fds[i].fd) accept(what[i].second);
        } else if (connections.count(fds[i].fd) > 0) {
          read(fds[i].fd);
        }
      }
      send_due();
    }
  }
};

AdbDevices::AdbDevices(const Scenario& scenario, StateDir& logs, uint16_t first_port)
    : impl_(std::make_unique<Impl>(scenario, logs)) {
  for (size_t i = 0; i < scenario.devices.size(); ++i) {
    const uint16_t port = first_port == 0 ? 0 : static_cast<uint16_t>(first_port + i);
    impl_->listeners.push_back(listen_on(port));
  }
}

AdbDevices::~AdbDevices() {
  for (const auto& l : impl_->listeners)
    if (l.fd >= 0) ::close(l.fd);
  for (const auto& [fd, c] : impl_->connections) ::close(fd);
}

std::vector<uint16_t> AdbDevices::ports() const {
  std::vector<uint16_t> ports;
  for (const auto& l : impl_->listeners) ports.push_back(l.port);
  return ports;
}

void AdbDevices::on_shell_served(std::function<void(std::chrono::nanoseconds)> report) {
  impl_->shell_served = std::move(report);
}

void AdbDevices::run() {
  impl_->run();
}

}  // namespace vtq::sim
