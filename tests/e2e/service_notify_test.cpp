// The built node tells a service manager listening on NOTIFY_SOCKET that it is ready, what its
// headline is, and that it is stopping; both a socket file and an abstract address reach it.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/node_run.h"
#include "support/temp_dir.h"

namespace vtq {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::NodeRun;
using testing::NodeSetup;
using namespace std::chrono_literals;

const fs::path kScenario = fs::path(VTQ_TEST_DATA_DIR) / "dewu";

// A datagram socket standing in for the service manager's notification socket.
class NotifyListener {
 public:
  // `address` is a file path, or an abstract name written with a leading '@'.
  explicit NotifyListener(const std::string& address) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (address.size() >= sizeof(addr.sun_path)) throw std::runtime_error("address too long");
    std::memcpy(addr.sun_path, address.data(), address.size());
    socklen_t len = offsetof(sockaddr_un, sun_path) + address.size();
    if (address[0] == '@') {
      addr.sun_path[0] = '\0';  // abstract: no file, the name's length is the address's
    } else {
      ++len;  // the terminating NUL of a path
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0)
      throw std::runtime_error(std::string("bind ") + address + ": " + std::strerror(errno));
  }
  ~NotifyListener() { ::close(fd_); }
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;

  // Reads notices until one holds the line `wanted` or `limit` passes; every line read is kept.
  bool wait_for(const std::string& wanted, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      for (const auto& line : lines)
        if (line == wanted) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd p{fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      std::string text(buf, static_cast<std::size_t>(n));
      for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) lines.push_back(text.substr(start, end - start));
        start = end + 1;
      }
    }
  }

  std::vector<std::string> lines;  // every notice line received, in order

 private:
  int fd_ = -1;
};

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(ServiceNotify, ReadyStatusAndStoppingReachTheManagersSocket) {
  ASSERT_TRUE(testing::node_run_programs_built());
  std::random_device rd;
  const std::string abstract_name =
      "@vtq-notify-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd() % 1000000);

  for (const bool abstract : {false, true}) {
    SCOPED_TRACE(abstract ? "abstract address" : "socket file");
    testing::TempDir tmp;
    const fs::path dir = tmp.path();
    const std::string address = abstract ? abstract_name : (dir / "notify.sock").string();
    NotifyListener manager(address);

    NodeSetup setup;
    setup.extra_environment["NOTIFY_SOCKET"] = address;
    NodeRun run(dir, nlohmann::ordered_json::array(), /*failing_result_posts=*/0, kScenario, setup);
    ChildProcess& node = run.node();
    // The cloud wrote its port (the run waited for it); without one the node has no server.
    ASSERT_TRUE(fs::exists(dir / "port") && fs::file_size(dir / "port") > 0) << run.cloud_output();

    ASSERT_TRUE(manager.wait_for("READY=1", 20s))
        << "notices: " << joined(manager.lines) << "node: " << node.output();
    // Ready comes with the first heartbeat answered, so the resting headline is out by now.
    ASSERT_TRUE(manager.wait_for("STATUS=正在待命", 5s)) << joined(manager.lines);
    EXPECT_EQ(manager.lines.front(), "STATUS=正在连接…");

    node.signal(SIGTERM);
    EXPECT_TRUE(manager.wait_for("STOPPING=1", 10s)) << joined(manager.lines);
    EXPECT_EQ(node.wait(20s), 0) << node.output();
    EXPECT_TRUE(manager.wait_for("STATUS=已停止", 2s)) << joined(manager.lines);
  }
}

}  // namespace
}  // namespace vtq
