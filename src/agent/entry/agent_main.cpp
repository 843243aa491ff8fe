#include "agent/entry/agent_main.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "agent/cloud/proxy_route.h"
#include "agent/entry/doctor_command.h"
#include "agent/entry/real_seams.h"
#include "agent/entry/service_status.h"
#include "agent/platform/console.h"
#include "agent/platform/environment.h"
#include "agent/platform/service_notify.h"
#include "agent/platform/signals.h"
#include "agent/runner/runner.h"
#include "agent/shell/logging.h"
#include "agent/shell/options.h"
#include "agent/shell/platform_support.h"
#include "agent/sources/replay.h"
#include "agent/status/status_page_server.h"

namespace vtq {
namespace {

void error_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  write_whole(stderr, line);
}

// Waits for the loop thread in half-second slices; a stop signal (recorded by the handler)
// is turned into a stop request here, on the main thread, which goes on telling the service
// manager how the stop is going.
int wait_for_runner(Runner& runner, ServiceStatus& service_status, std::uint64_t seen) {
  while (runner.is_running()) {
    const std::uint64_t now = wait_for_stop_request(seen, RUNNER_JOIN_SLICE);
    if (now != seen) {
      seen = now;
      runner.stop(0.0);
    }
    service_status.tick();
  }
  return runner.wait();
}

}  // namespace

int agent_main(const std::vector<std::string>& args, const AgentHost& host) {
  // 1-2: console and log.
  force_utf8_output();
  ignore_broken_pipes();
  // `doctor` first: the set-up checks instead of the node.
  if (!args.empty() && args.front() == "doctor")
    return doctor_command(std::vector<std::string>(args.begin() + 1, args.end()));
  // `replay`: extraction over saved dumps, with no token, phone or cloud.
  if (!args.empty() && args.front() == REPLAY_COMMAND) {
    const ReplayOutcome replay = replay_command({args.begin() + 1, args.end()});
    write_whole(stdout, replay.out);
    write_whole(stderr, replay.err);
    return replay.exit_status;
  }
  configure_logging(host.env("LOG_LEVEL"));
  Logger& log = agent_logger();

  // 3: options (help and --version end here).
  const ParseOutcome parsed = OptionParser(host.env).parse(args);
  if (!parsed.options) {
    write_whole(stdout, parsed.out);
    write_whole(stderr, parsed.err);
    return parsed.exit_status;
  }
  const AgentOptions& options = *parsed.options;

  // 4: a token is required; nothing else happens without one.
  if (!options.token || options.token->empty()) {
    error_line("需要 --token（或环境变量 VTQ_AGENT_TOKEN）。");
    error_line("令牌在管理后台的「采集节点」页签发。");
    error_line("服务器默认是 " + options.server + "，私有部署用 --server 覆盖。");
    return 1;
  }

  // 5: adb, as given (unchecked) or as found.
  std::string adb_path = options.adb.value_or("");
  if (adb_path.empty()) {
    if (auto found = adb_executable_among(host.env, host.adb_locations)) adb_path = found->string();
  }
  if (adb_path.empty()) {
    error_line("未找到 adb。请安装 Android Platform Tools，或用 --adb 指定路径。");
    error_line("  macOS:   brew install --cask android-platform-tools");
    error_line("  Windows: 下载 platform-tools 解压后用 --adb 指向 adb.exe");
    return 1;
  }

  // 6: data directory; a given one is used as it is and created only when a run needs it.
  std::filesystem::path data;
  if (options.data_dir) {
    data = *options.data_dir;
  } else {
    try {
      data = data_dir();
    } catch (const std::exception& e) {
      error_line(std::string("无法创建数据目录：") + e.what());
      return 1;
    }
  }

  // The status page's address is checked before anything starts.
  std::optional<StatusPageServer> status_page;
  if (options.status) {
    try {
      status_page.emplace(parse_status_address(*options.status), std::string(AGENT_VERSION));
    } catch (const StatusAddressError& e) {
      error_line(e.what());
      return 1;
    }
  }

  // 7: the start line.
  log.info("节点启动 v" + std::string(AGENT_VERSION) + " | 平台 " + platform_release() + " | adb " +
           adb_path + " | 数据目录 " + data.string());
  log.info("adb 程序：" + adb_path + " · " + adb_version_text(adb_path));
  if (const auto proxy = proxy_for(options.server, options.proxy))
    log.info("云端经代理 " + shown_proxy(*proxy));

  // 8-10: the runner, stop signals, and the wait.
  RunnerOptions runner_options;
  runner_options.server = options.server;
  runner_options.token = *options.token;
  runner_options.adb_path = adb_path;
  runner_options.output_root = data;
  runner_options.ime = options.ime;
  runner_options.agent_version = std::string(AGENT_VERSION);
  runner_options.insecure = options.insecure;
  runner_options.parallel = options.parallel;
  runner_options.screen_sizes = options.screen_sizes;
  runner_options.data_limits = {options.max_data_size, options.min_free_space};
  runner_options.on_data_log = [&log](bool warning, const std::string& line) {
    if (warning) {
      log.warning(line);
    } else {
      log.info(line);
    }
  };
  runner_options.on_phone_log = [&log](bool warning, const std::string& serial,
                                       const std::string& line) {
    const std::string text = serial.empty() ? line : "[" + serial + "] " + line;
    if (warning) {
      log.warning(text);
    } else {
      log.info(text);
    }
  };
  runner_options.on_outcomes_pending = [&log](std::size_t waiting) {
    log.info("待上报结果：" + std::to_string(waiting) + " 条");
  };
  // Readiness, headline and stop for a service manager (systemd's Type=notify); the loop
  // starts after `watched` is set, and the callback only fires from the loop on.
  const std::unique_ptr<ServiceNotifier> notifier = service_manager_notifier();
  const Runner* watched = nullptr;
  ServiceStatus service_status(*notifier, [&watched] { return watched->snapshot(); });
  runner_options.on_change = [&service_status] { service_status.changed(); };
  if (status_page) {
    // The page only learns that something changed; it reads the snapshot on its own threads.
    runner_options.on_change = [previous = std::move(runner_options.on_change),
                                page = &*status_page] {
      if (previous) previous();
      page->notify_change();
    };
  }
  RunnerSeams seams = with_real_seams(runner_options, options.proxy, host.runner_seams);
  Runner runner(std::move(runner_options), std::move(seams));
  watched = &runner;
  if (status_page) {
    try {
      status_page->start([&runner] { return runner.snapshot(); }, &runner.run_index());
    } catch (const std::exception& e) {
      error_line(e.what());
      return 1;
    }
    log.info("状态页 " + status_page->url());
    if (!is_loopback_host(status_page->host()))
      log.warning("状态页监听 " + status_page->host() + "，同一网络里的其他机器也能打开它");
  }

  const std::uint64_t seen = stop_request_count();
  install_stop_signal_handlers();
  int status = 1;
  try {
    runner.start();
    status = wait_for_runner(runner, service_status, seen);
  } catch (const std::exception& e) {
    log.error(std::string("运行出错：") + e.what());
  }
  if (status_page) status_page->stop();  // before the runner it reads from goes away
  log.info("节点已退出");
  return status;
}

int agent_main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return agent_main(args);
}

}  // namespace vtq
