/*
 * Checks the machine the node runs on, turning each finding into a result with a detail and, where
 * needed, a fix. The two adb checks run the program through a controller with no phone selected
 * and read its exit code, output and error text. The phones found by the server check are in the
 * shape the cloud check takes for its heartbeat. The directory check probes for writing before it
 * measures space, and the clock check judges a time handed in by the caller. Exceptions from
 * running adb, measuring space or contacting the cloud become results instead of leaving these
 * functions.
 */
#include "agent/doctor/node_checks.h"

#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>
#include <system_error>

#include "agent/adb/adb_controller.h"
#include "agent/cloud/proxy_route.h"
#include "agent/doctor/phone_checks.h"
#include "agent/platform/clock.h"
#include "agent/platform/environment.h"

namespace vtq {
namespace {

namespace fs = std::filesystem;

// Without a newline find gives npos, and substr then returns the whole text. Used to keep error
// messages to one line of the report.
std::string first_line(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

// The value after `prefix` on the first line that starts with it.
std::optional<std::string> line_value(const std::string& text, std::string_view prefix) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  return std::nullopt;
}

const std::string FIX_INSTALL_ADB =
    "安装 adb（Debian/Ubuntu: apt install adb），或用 --adb / ADB_PATH 指定 adb 的路径";

}  // namespace

CheckResult check_adb(ProcessRunner& processes, const std::optional<std::string>& adb_program) {
  // An empty path is treated like an absent one, so no attempt is made to start a program without
  // a name.
  if (!adb_program || adb_program->empty())
    return check_failure(CHECK_ADB, "未找到 adb", FIX_INSTALL_ADB);
  ADBController adb(std::string(), std::nullopt, false, system_clock(), *adb_program, processes);
  CommandResult result;
  try {
    result = adb.run({"version"}, false, Clock::Seconds(DOCTOR_ADB_VERSION_TIMEOUT));
  } catch (const std::exception& e) {
    return check_failure(CHECK_ADB, *adb_program + " 无法启动：" + first_line(e.what()),
                         FIX_INSTALL_ADB);
  }
  const auto version = line_value(result.stdout_text, "Android Debug Bridge version ");
  // The exit code alone is not enough: a program that ignores its arguments and exits with 0 lacks
  // the version line and still fails here.
  if (result.returncode != 0 || !version)
    return check_failure(CHECK_ADB, *adb_program + " 不像 adb：" + first_line(result.stderr_text),
                         FIX_INSTALL_ADB);
  std::string detail = *adb_program + " · " + *version;
  // The match is case-sensitive and anchored at the line start, so the "Android Debug Bridge
  // version" line cannot be taken for this one. A missing build line just leaves the brackets out.
  if (const auto build = line_value(result.stdout_text, "Version ")) detail += " (" + *build + ")";
  return check_ok(CHECK_ADB, detail);
}

AdbServerCheck check_adb_server(ProcessRunner& processes, const std::string& adb_program) {
  ADBController adb(std::string(), std::nullopt, false, system_clock(), adb_program, processes);
  CommandResult result;
  try {
    result = adb.run({"devices", "-l"}, false, Clock::Seconds(LIST_DEVICES_TIMEOUT_SECONDS));
  } catch (const std::exception& e) {
    return {
        check_failure(CHECK_ADB_SERVER, "adb 无法启动：" + first_line(e.what()), FIX_INSTALL_ADB),
        {}};
  }
  // On -1, the code the phone checks read as a time limit passed, the message comes from stderr
  // alone. For other codes stdout is appended, so its text can still supply the first line when
  // stderr is empty.
  if (result.returncode != 0)
    return {check_failure(
                CHECK_ADB_SERVER,
                "adb 服务没有应答：" + first_line(result.returncode == -1
                                                      ? result.stderr_text
                                                      : result.stderr_text + result.stdout_text),
                "运行 adb kill-server 后重试；仍不行就拔掉所有手机再试"),
            {}};
  std::vector<DeviceRecord> devices = parse_device_lines(result.stdout_text);
  // Local-only phones are appended after the usable ones and count in the number shown. The cloud
  // check skips them later by their flag.
  for (auto& d : parse_local_only_device_lines(result.stdout_text)) devices.push_back(std::move(d));
  const std::string listed = "列出 " + std::to_string(devices.size()) + " 台手机";
  // adb prints these on stderr when it had to replace or start the server.
  if (result.stderr_text.find("doesn't match this client") != std::string::npos)
    return {
        // The version conflict is looked for before the "daemon not running" text, so output
        // holding both is a failure and not the milder warning. The devices are still returned,
        // since the listing itself succeeded.
        check_failure(
            CHECK_ADB_SERVER,
            "两个版本不同的 adb 在争用同一个服务端口：" + first_line(result.stderr_text),
            "只留一个 adb：卸掉或停用另一个（如 Android Studio 自带的），或让两边用同一个 --adb"),
        std::move(devices)};
  if (result.stderr_text.find("daemon not running") != std::string::npos)
    return {
        check_warning(CHECK_ADB_SERVER, "原先没有 adb 服务在运行，这次检查启动了一个；" + listed,
                      "正常：节点运行时会用同一个 adb 服务；若节点应该在运行，检查它的服务状态"),
        std::move(devices)};
  return {check_ok(CHECK_ADB_SERVER, "adb 服务在应答，" + listed), std::move(devices)};
}

CheckResult check_data_dir(const fs::path& dir, const DataLimits& limits,
                           const DiskSpaceFunction& space) {
  const std::string fix_write =
      "让运行节点的用户能写这个目录（chown / chmod），或用 --data-dir 换一个目录";
  // With an error code argument the filesystem calls report trouble through it instead of
  // throwing.
  std::error_code ec;
  fs::path measured = dir;
  std::string where = dir.string();
  const bool exists = fs::exists(dir, ec);
  if (exists && !fs::is_directory(dir, ec))
    return check_failure(CHECK_DATA_DIR, where + " 不是目录",
                         "删掉或改名这个文件，或用 --data-dir 换一个目录");
  if (!exists) {
    // The nearest existing parent holds the space the directory will use.
    measured = dir.parent_path();
    // Climbs until something exists: for /srv/vtq/data with just /srv present it tries /srv/vtq,
    // then stops at /srv. A root is its own parent, which ends the loop there; a relative name
    // such as data ends with an empty path, replaced by "." below.
    while (!measured.empty() && !fs::exists(measured, ec) && measured != measured.parent_path())
      measured = measured.parent_path();
  } else {
    // Writing a real file tests what permission bits alone may not show, such as a read-only
    // mount. An existing file of this name is truncated and then removed.
    const fs::path probe = dir / std::string(DOCTOR_PROBE_FILE);
    bool written = false;
    {
      std::ofstream out(probe, std::ios::binary | std::ios::trunc);
      // The stream buffers, so the write may seem to succeed until flush passes it to the system;
      // both must work. The enclosing block closes the file before it is removed, which Windows
      // needs.
      written = static_cast<bool>(out << "probe") && static_cast<bool>(out.flush());
    }
    fs::remove(probe, ec);
    if (!written) return check_failure(CHECK_DATA_DIR, where + " 不可写", fix_write);
  }
  DiskSpace room;
  try {
    // An empty function selects the real disk_space; a caller can pass its own to supply other
    // numbers.
    room = (space ? space : DiskSpaceFunction(disk_space))(measured.empty() ? fs::path(".")
                                                                            : measured);
  } catch (const std::exception& e) {
    return check_warning(CHECK_DATA_DIR, where + "：读不出剩余空间（" + first_line(e.what()) + "）",
                         "确认磁盘已挂载");
  }
  // The node's own limits on this file system, so that the doctor fails exactly where the node
  // would take no task.
  const std::uint64_t floor = floor_for(limits, room.capacity);
  const std::uint64_t budget = budget_for(limits, room.capacity);
  const double free = double(room.available);
  std::string state = "剩余 " + detail::human_bytes(free) + "（";
  state += floor != 0 ? "节点至少留 " + detail::human_bytes(double(floor)) : "不设剩余空间下限";
  state +=
      budget != 0 ? "，运行数据上限 " + detail::human_bytes(double(budget)) : "，运行数据不设上限";
  state += "）";
  const std::string fix_room =
      "给数据目录所在的磁盘腾出空间，或用 --data-dir 换到空间大的磁盘：剩余不到 " +
      detail::human_bytes(double(floor)) + " 时节点先删旧的运行目录，仍不够就不领任务";
  // The order decides the result: too little room fails even for a directory that does not exist
  // yet, and a missing one is reported before the narrower margin is judged. With a floor of 10
  // and a factor of 2, 9 free fails, 19 warns (19 / 2 is 9) and 20 passes. A floor of 0 skips both
  // space tests.
  if (floor != 0 && room.available < floor)
    return check_failure(CHECK_DATA_DIR, where + "，" + state, fix_room, free);
  if (!exists)
    return check_warning(CHECK_DATA_DIR, where + " 还不存在（节点第一次运行时创建），" + state,
                         "无需处理；用 --data-dir 时确认路径写对了", free);
  // Halved rather than the floor doubled, which a floor near 2^64 would overflow.
  if (floor != 0 && room.available / DOCTOR_DATA_WARNING_FLOORS < floor)
    return check_warning(CHECK_DATA_DIR, where + " 可写，" + state, fix_room, free);
  return check_ok(CHECK_DATA_DIR, where + " 可写，" + state, free);
}

CheckResult check_cloud(const std::string& server, const ProxySettings& proxy,
                        const std::optional<std::string>& token, const std::string& agent_version,
                        const std::vector<DeviceRecord>& devices,
                        const std::function<std::unique_ptr<CloudLink>()>& make_link,
                        bool& heartbeat_sent) {
  heartbeat_sent = false;
  // An empty token counts as missing, and the return comes before make_link is called.
  if (!token || token->empty())
    return check_failure(
        CHECK_CLOUD, "缺少节点令牌，没有联系云端 " + server,
        "用 --token 或环境变量 VTQ_AGENT_TOKEN 给出令牌（管理后台「采集节点」页签发）");
  Json listed = Json::array();
  for (const auto& d : devices) {
    if (d.local_only) continue;
    listed.push_back(Json{{"serial", d.serial},
                          {"connection_status", d.connection_status},
                          {"model", d.model ? Json(*d.model) : Json(nullptr)},
                          {"is_emulator", d.is_emulator}});
  }
  const Json payload = {{"version", agent_version},
                        {"platform", platform_name()},
                        {"platform_release", platform_release()},
                        {"devices", std::move(listed)},
                        {"last_error", nullptr}};
  const std::string sent = "（已向云端发送一次心跳）";
  // The proxy is named the way it may be shown: its user name and password stay out.
  const std::optional<std::string> via = proxy_for(server, proxy);
  const std::string where = via ? server + "（经代理 " + shown_proxy(*via) + "）" : server;
  try {
    std::unique_ptr<CloudLink> link = make_link();
    // Set after the link is made and before the call, so the flag stays true when the heartbeat
    // throws: the request may have gone out even though no usable answer came back.
    heartbeat_sent = true;
    link->heartbeat(payload);
    // Handlers are tried in order, so the two specific ones must stay ahead of the general one to
    // keep their own advice.
    link->close();
  } catch (const AgentRejected& e) {
    return check_failure(CHECK_CLOUD, where + " 拒绝了这个节点：" + first_line(e.what()) + sent,
                         "在管理后台「采集节点」页重新签发令牌；提示版本过旧时升级节点");
  } catch (const ServerError& e) {
    // Without an answer nothing says the heartbeat arrived; with one (a 5xx) it did.
    const std::string tried = e.status() ? sent : "（试发了一次心跳）";
    return check_failure(CHECK_CLOUD, "连不上 " + where + "：" + first_line(e.what()) + tried,
                         "检查网络、代理和 --server 地址；自签证书加 --insecure");
  } catch (const std::exception& e) {
    return check_failure(CHECK_CLOUD, where + " 的应答不可用：" + first_line(e.what()) + sent,
                         "确认 --server 指向采集云端（私有部署写到 /api 为止）");
  }
  return check_ok(CHECK_CLOUD, where + " 在应答，令牌有效" + sent);
}

CheckResult check_clock(std::chrono::system_clock::time_point now) {
  const std::tm local = local_time(now);
  char stamp[40];
  // The text takes 25 characters for a four-digit year, as in 2025-01-01 00:00:00 +0800, and fits
  // the buffer with its terminator.
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S %z", &local);
  const std::string text = std::string("本机时间 ") + stamp;
  // tm_year counts from 1900: a clock in 2024 holds 124, gives 2024 and fails, while 125 gives
  // 2025 and passes.
  if (local.tm_year + 1900 < DOCTOR_EARLIEST_YEAR)
    return check_failure(
        CHECK_CLOCK, text + "，明显不对",
        "校准系统时间并打开自动同步（timedatectl set-ntp true），否则证书校验和每日计数都会出错");
  return check_ok(CHECK_CLOCK, text);
}

}  // namespace vtq
