/*
 * Checks one phone by sending it reading commands through adb shell and judging the answers. One
 * reader object is passed from check to check and remembers when the phone stopped answering; from
 * then on it sends nothing, and the remaining checks come back as unanswered failures. The checks
 * therefore run in a fixed order on shared state. Parsing of battery, storage and display output
 * sits in separate functions that take plain text, so they work without a phone. The adb state
 * check needs no command, as it judges a device record already listed.
 */
#include "agent/doctor/phone_checks.h"

#include <cmath>
#include <cstdio>
#include <exception>
#include <sstream>

#include "agent/adb/adb_controller.h"

namespace vtq {
namespace {

// An input method id has the form package/class; without a slash the whole string is returned.
std::string package_of(const std::string& component) {
  return component.substr(0, component.find('/'));
}

// The value after "KEY:" on a line of its own (leading blanks allowed), as an integer.
std::optional<long long> field_number(std::string_view text, std::string_view key) {
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    const auto start = line.find_first_not_of(" \t");
    // The key must begin the line after blanks and be followed directly by a colon, so "level"
    // matches "  level: 85" but not "levels: 85" or "max level: 85".
    if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
    const std::string rest = line.substr(start + key.size());
    if (rest.empty() || rest[0] != ':') continue;
    try {
      // stoll skips the blank after the colon and stops at the first non-digit, so " 85" gives 85.
      // The first matching line decides: if its value is no number, the search ends with nothing
      // instead of trying later lines.
      return std::stoll(rest.substr(1));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Replaces line breaks with spaces so that adb output fits into a single report line.
std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

// Rounds to the given decimals, so 31.46 with one decimal gives "31.5".
std::string format_number(double value, int decimals) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

// Sends the reading commands to one phone and remembers when it stopped answering.
class PhoneReader {
 public:
  PhoneReader(ProcessRunner& processes, const std::string& adb_program, const std::string& serial)
      : adb_(std::string(), serial, false, system_clock(), adb_program, processes) {}

  // The answer of one command; absent once the phone stopped answering (see lost()).
  std::optional<CommandResult> ask(const std::vector<std::string>& words) {
    // Once lost, the phone is not asked again, so a dead phone costs one time limit and not one
    // for each remaining command.
    if (lost_) return std::nullopt;
    std::vector<std::string> command = {"shell"};
    command.insert(command.end(), words.begin(), words.end());
    CommandResult result;
    try {
      result = adb_.run(command, false, Clock::Seconds(HEALTH_COMMAND_TIMEOUT));
    } catch (const std::exception& e) {
      lost_ = std::string("adb 无法启动：") + e.what();
      return std::nullopt;
    }
    // A return code of -1 is taken as the time limit having passed. The message names the command
    // and the limit, and later unanswered checks repeat that same reason.
    if (result.returncode == -1) {
      lost_ = "「" + join(words) + "」" + std::to_string(HEALTH_COMMAND_TIMEOUT.count()) +
              " 秒内没有应答";
      return std::nullopt;
    }
    // Just these two adb messages mean that the phone is gone. Other failing commands are returned
    // as answers, since a non-zero code can be a finding in itself, such as a package that is not
    // installed.
    if (result.stderr_text.starts_with("error: device") ||
        result.stderr_text.starts_with("error: no devices")) {
      lost_ = "手机已断开：" + one_line(result.stderr_text);
      return std::nullopt;
    }
    return result;
  }

  // Why the phone is not asked any more; absent while it answers.
  const std::optional<std::string>& lost() const { return lost_; }

  // The failure of a check the phone could not be asked for, marked unanswered so that the
  // running node takes it as unknown rather than as what the phone said.
  CheckResult unanswered(std::string_view id) const {
    // Meant to be called after ask() returned nothing, when the reason is set. The fallback text
    // keeps the unanswered field from being left empty, which would read as a real answer.
    CheckResult result =
        check_failure(id, "未检查：" + lost_.value_or("手机无应答"),
                      "拔插数据线，确认手机亮屏且 USB 调试仍开启，再运行 vtq-agent doctor");
    result.unanswered = lost_.value_or("手机无应答");
    return result;
  }

 private:
  static std::string join(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
  }

  // The controller is bound to one serial, and the loss below belongs to that phone; another phone
  // needs its own reader.
  ADBController adb_;
  std::optional<std::string> lost_;
};

CheckResult android_version(PhoneReader& phone) {
  const auto answer = phone.ask({"getprop", "ro.build.version.release"});
  if (!answer) return phone.unanswered(CHECK_ANDROID_VERSION);
  if (answer->returncode != 0 || answer->stdout_text.empty())
    return check_failure(CHECK_ANDROID_VERSION, "读不出 Android 版本",
                         "确认 USB 调试仍开启，拔插数据线后重试");
  return check_ok(CHECK_ANDROID_VERSION, "Android " + answer->stdout_text);
}

CheckResult app(PhoneReader& phone) {
  const std::string package(HEALTH_APP_PACKAGE);
  const auto path = phone.ask({"pm", "path", package});
  if (!path) return phone.unanswered(CHECK_APP);
  // pm prints "package:" and a path for an installed package, so both the exit code and this
  // prefix are required.
  if (path->returncode != 0 || !path->stdout_text.starts_with("package:"))
    return check_failure(CHECK_APP, "没有安装得物 App（" + package + "）",
                         "在手机上安装得物 App 并登录采集用的账号");
  const auto dump = phone.ask({"dumpsys", "package", package});
  if (!dump) return phone.unanswered(CHECK_APP);
  const auto version = detail::version_name(dump->stdout_text);
  // The version is extra information: when it cannot be read the check still passes and says so.
  return check_ok(CHECK_APP, "已安装，版本 " + version.value_or("未知"));
}

CheckResult adb_keyboard(PhoneReader& phone, const std::string& ime) {
  // pm wants the bare package, while the enabled list below is compared with the full component.
  const auto path = phone.ask({"pm", "path", package_of(ime)});
  if (!path) return phone.unanswered(CHECK_ADB_KEYBOARD);
  if (path->returncode != 0 || !path->stdout_text.starts_with("package:"))
    return check_failure(
        CHECK_ADB_KEYBOARD, "没有安装 ADBKeyboard（" + package_of(ime) + "）",
        "安装 ADBKeyboard 的 APK（adb install ADBKeyboard.apk），中文搜索词靠它输入");
  const auto enabled = phone.ask({"ime", "list", "-s"});
  if (!enabled) return phone.unanswered(CHECK_ADB_KEYBOARD);
  std::istringstream lines(enabled->stdout_text);
  for (std::string line; std::getline(lines, line);) {
    // ime list -s prints one enabled input method id per line. The whole line must equal the
    // configured id, so another input method of the same package does not count.
    if (line == ime) return check_ok(CHECK_ADB_KEYBOARD, "已安装并启用");
  }
  return check_warning(CHECK_ADB_KEYBOARD, "已安装，未启用",
                       "无需处理：节点输入时会自己启用；也可在 设置 → 输入法 里启用 ADBKeyboard");
}

CheckResult display(PhoneReader& phone, const std::vector<ScreenSize>& accepted) {
  const auto size = phone.ask({"wm", "size"});
  if (!size) return phone.unanswered(CHECK_DISPLAY);
  const auto density = phone.ask({"wm", "density"});
  if (!density) return phone.unanswered(CHECK_DISPLAY);
  const auto effective = detail::effective_display_size(size->stdout_text);
  std::string dpi;
  // The last colon is used because an override density is printed after the physical one: with 480
  // physical and 420 override, 420 is shown. The density is just added to the text and does not
  // influence the result.
  if (const auto at = density->stdout_text.rfind(':'); at != std::string::npos)
    dpi = "，密度 " + one_line(density->stdout_text.substr(at + 2));
  // A missing size and one that cannot be parsed both end in the same failure, so the code below
  // can use the size and its text without another test.
  const auto parsed = effective ? parse_screen_size(*effective) : std::nullopt;
  if (!parsed)
    return check_failure(CHECK_DISPLAY, "读不出屏幕分辨率",
                         "确认 USB 调试仍开启，拔插数据线后重试");
  // The sizes the node gives tasks to, so that the doctor and the running node agree (an
  // empty list, which accepts any size, never gets here).
  if (!screen_size_accepted(*parsed, accepted))
    return check_failure(
        CHECK_DISPLAY,
        "分辨率 " + *effective + dpi + "，采集规则需要 " + screen_size_list_text(accepted),
        "换一台 " + screen_size_text(accepted.front()) +
            " 的手机（核对过价格的尺寸可用 --screen-sizes 加上）；改过分辨率的用 adb shell wm "
            "size reset 恢复");
  return check_ok(CHECK_DISPLAY, *effective + dpi);
}

CheckResult font_scale(PhoneReader& phone) {
  const auto answer = phone.ask({"settings", "get", "system", "font_scale"});
  if (!answer) return phone.unanswered(CHECK_FONT_SCALE);
  const std::string& value = answer->stdout_text;
  double scale = 1.0;
  try {
    // settings prints "null" for a key that was never set, which means the default, so the scale
    // stays 1.0.
    if (value != "null" && !value.empty()) scale = std::stod(value);
  } catch (const std::exception&) {
  }
  // Compared with a tolerance because the value is parsed from text: "1.0" passes, "1.15" differs
  // by 0.15 and warns.
  if (std::fabs(scale - 1.0) > 1e-6)
    return check_warning(CHECK_FONT_SCALE, "字体缩放 " + value + "（默认 1.0）",
                         "设置 → 显示 → 字体大小 调回默认，否则页面排版和规则对不上");
  return check_ok(CHECK_FONT_SCALE, "默认（1.0）");
}

CheckResult screen_lock(PhoneReader& phone) {
  const auto answer = phone.ask({"locksettings", "get-disabled"});
  if (!answer) return phone.unanswered(CHECK_SCREEN_LOCK);
  // An explicit "true" or "false" with exit code 0 is needed for a verdict. Other output, as from
  // a system without this command, falls through to a warning asking the operator to look.
  if (answer->returncode == 0 && answer->stdout_text == "true")
    return check_ok(CHECK_SCREEN_LOCK, "没有锁屏");
  if (answer->returncode == 0 && answer->stdout_text == "false")
    return check_failure(CHECK_SCREEN_LOCK, "设置了锁屏",
                         "设置 → 锁屏 → 锁屏方式选「无」，节点无法输入 PIN、图案或密码");
  return check_warning(CHECK_SCREEN_LOCK, "这个 Android 版本读不出锁屏设置",
                       "在手机上确认 设置 → 锁屏 → 锁屏方式 是「无」");
}

CheckResult stay_awake(PhoneReader& phone) {
  const auto answer = phone.ask({"settings", "get", "global", "stay_on_while_plugged_in"});
  if (!answer) return phone.unanswered(CHECK_STAY_AWAKE);
  int flags = 0;
  try {
    // The setting is a bit mask of power sources, so any non-zero value passes. "null" is no
    // number and leaves 0, which warns.
    flags = std::stoi(answer->stdout_text);
  } catch (const std::exception&) {
  }
  if (flags == 0)
    return check_warning(CHECK_STAY_AWAKE, "充电时会息屏",
                         "开发者选项 → 打开「不锁定屏幕」（充电时屏幕常亮）");
  return check_ok(CHECK_STAY_AWAKE, "充电时常亮（" + answer->stdout_text + "）");
}

// One command feeds two checks, and each path returns exactly two results, level before
// temperature, so the report keeps both rows even when a value is unreadable.
std::vector<CheckResult> battery(PhoneReader& phone) {
  const auto answer = phone.ask({"dumpsys", "battery"});
  if (!answer)
    return {phone.unanswered(CHECK_BATTERY_LEVEL), phone.unanswered(CHECK_BATTERY_TEMPERATURE)};
  std::vector<CheckResult> out;
  const std::string fix_unread = "确认 USB 调试仍开启，拔插数据线后重试";
  if (const auto level = detail::battery_level(answer->stdout_text)) {
    const std::string text = "电量 " + std::to_string(*level) + "%";
    const std::string fix = "给手机充电：低于 " + std::to_string(HEALTH_BATTERY_PAUSE_PERCENT) +
                            "% 节点不再派任务给它，回到 " +
                            std::to_string(HEALTH_BATTERY_RESUME_PERCENT) + "% 才继续";
    // The range between the two limits warns because a phone paused below the lower one gets tasks
    // again just at the upper one. A level equal to the pause limit warns, and one equal to the
    // resume limit passes.
    if (*level < HEALTH_BATTERY_PAUSE_PERCENT) {
      out.push_back(check_failure(CHECK_BATTERY_LEVEL, text, fix, *level));
    } else if (*level < HEALTH_BATTERY_RESUME_PERCENT) {
      out.push_back(check_warning(CHECK_BATTERY_LEVEL, text, fix, *level));
    } else {
      out.push_back(check_ok(CHECK_BATTERY_LEVEL, text, *level));
    }
  } else {
    out.push_back(check_warning(CHECK_BATTERY_LEVEL, "读不出电量", fix_unread));
  }
  if (const auto celsius = detail::battery_temperature(answer->stdout_text)) {
    const std::string text = "电池 " + format_number(*celsius, 1) + " °C";
    const std::string fix = "给手机降温（通风、取下保护壳、避开阳光和热源）：" +
                            format_number(HEALTH_TEMPERATURE_PAUSE_C, 0) +
                            " °C 起节点不再派任务给它，降到 " +
                            format_number(HEALTH_TEMPERATURE_RESUME_C, 0) + " °C 才继续";
    // The limits run the other way from the battery level: reaching the pause temperature already
    // fails, and the phone must be down to the resume temperature, that value included, to pass.
    if (*celsius >= HEALTH_TEMPERATURE_PAUSE_C) {
      out.push_back(check_failure(CHECK_BATTERY_TEMPERATURE, text, fix, *celsius));
    } else if (*celsius > HEALTH_TEMPERATURE_RESUME_C) {
      out.push_back(check_warning(CHECK_BATTERY_TEMPERATURE, text, fix, *celsius));
    } else {
      out.push_back(check_ok(CHECK_BATTERY_TEMPERATURE, text, *celsius));
    }
  } else {
    out.push_back(check_warning(CHECK_BATTERY_TEMPERATURE, "读不出电池温度", fix_unread));
  }
  return out;
}

CheckResult storage(PhoneReader& phone) {
  const auto answer = phone.ask({"df", "/data"});
  if (!answer) return phone.unanswered(CHECK_STORAGE);
  const auto free = detail::df_available_bytes(answer->stdout_text);
  // Unreadable output is a warning, since it says nothing about how full the phone is.
  if (!free)
    return check_warning(CHECK_STORAGE, "读不出 /data 的剩余空间",
                         "确认 USB 调试仍开启，拔插数据线后重试");
  const std::string text = "剩余 " + detail::human_bytes(double(*free));
  const std::string fix = "清理手机存储（卸载不用的应用，删除相册和缓存）";
  const double value = double(*free);
  // The failure limit is tested first; in the reverse order a value under both limits would be
  // reported as a warning.
  if (*free < HEALTH_STORAGE_FAILURE_BYTES) return check_failure(CHECK_STORAGE, text, fix, value);
  if (*free < HEALTH_STORAGE_WARNING_BYTES) return check_warning(CHECK_STORAGE, text, fix, value);
  return check_ok(CHECK_STORAGE, text, value);
}

}  // namespace

// The same commands as the checks send, in the same order and without the leading "shell". The
// list is written out separately, so a changed command must be changed in both places. It takes
// the keyboard's package, not the full component.
std::vector<std::vector<std::string>> phone_check_commands(const std::string& keyboard_package) {
  return {{"getprop", "ro.build.version.release"},
          {"pm", "path", std::string(HEALTH_APP_PACKAGE)},
          {"dumpsys", "package", std::string(HEALTH_APP_PACKAGE)},
          {"pm", "path", keyboard_package},
          {"ime", "list", "-s"},
          {"wm", "size"},
          {"wm", "density"},
          {"settings", "get", "system", "font_scale"},
          {"locksettings", "get-disabled"},
          {"settings", "get", "global", "stay_on_while_plugged_in"},
          {"dumpsys", "battery"},
          {"df", "/data"}};
}

CheckResult check_adb_state(const DeviceRecord& device, bool shared_serial) {
  const std::string& state = device.connection_status;
  // Tested before the state, because with two phones under one serial adb cannot address either
  // one, even when both are online.
  if (shared_serial)
    return check_failure(CHECK_ADB_STATE,
                         "有两台手机的序列号都是 " + device.serial + "，adb 分不清",
                         "一次只接其中一台；序列号相同的刷机包要改序列号后再一起用");
  if (state == "online") {
    if (device.is_emulator)
      return check_warning(CHECK_ADB_STATE, "模拟器，节点不会用它采集", "接一台真机");
    return check_ok(CHECK_ADB_STATE, "已连接");
  }
  if (state == "unauthorized")
    return check_failure(CHECK_ADB_STATE, "未授权（unauthorized）",
                         "在手机上点「允许 USB 调试」并勾选「始终允许」；没有弹窗就拔插数据线");
  if (state == "offline")
    return check_failure(CHECK_ADB_STATE, "离线（offline）",
                         "拔插数据线；仍离线就在开发者选项里关掉再打开 USB 调试");
  if (state == "no permissions")
    return check_failure(CHECK_ADB_STATE, "没有权限（no permissions）",
                         "缺 udev 规则：apt install android-sdk-platform-tools-common，用户加入 "
                         "plugdev 组，重新登录后拔插数据线");
  // States without their own advice are quoted as they are and fail, so an unfamiliar one is not
  // taken for a working connection.
  return check_failure(CHECK_ADB_STATE, "处于 " + state + " 状态",
                       "把手机重启进入系统，解锁后确认 USB 调试已开启");
}

std::vector<CheckResult> check_phone(ProcessRunner& processes, const std::string& adb_program,
                                     const std::string& serial, const std::string& keyboard_ime,
                                     const std::vector<ScreenSize>& accepted_sizes) {
  // One reader serves the whole sequence, which carries a loss from one check to the next. The
  // result holds ten entries in a fixed order, whether or not the phone answered.
  PhoneReader phone(processes, adb_program, serial);
  std::vector<CheckResult> out;
  out.push_back(android_version(phone));
  out.push_back(app(phone));
  out.push_back(adb_keyboard(phone, keyboard_ime));
  out.push_back(display(phone, accepted_sizes));
  out.push_back(font_scale(phone));
  out.push_back(screen_lock(phone));
  out.push_back(stay_awake(phone));
  for (auto& result : battery(phone)) out.push_back(std::move(result));
  out.push_back(storage(phone));
  return out;
}

namespace detail {

std::optional<int> battery_level(std::string_view dumpsys) {
  const auto level = field_number(dumpsys, "level");
  const auto scale = field_number(dumpsys, "scale");
  if (!level) return std::nullopt;
  // The level is relative to the scale: 50 on a scale of 200 gives 25 percent. A missing, zero or
  // negative scale is ignored, which also avoids dividing by zero, and the level is then taken as
  // a percentage.
  if (scale && *scale > 0 && *scale != 100)
    return static_cast<int>(std::lround(double(*level) * 100.0 / double(*scale)));
  return static_cast<int>(*level);
}

std::optional<double> battery_temperature(std::string_view dumpsys) {
  const auto tenths = field_number(dumpsys, "temperature");
  if (!tenths) return std::nullopt;
  // Android reports tenths of a degree, so 315 becomes 31.5.
  return double(*tenths) / 10.0;
}

std::optional<long long> df_available_bytes(std::string_view df) {
  // Toybox: "Filesystem 1K-blocks Used Available Use% Mounted on"; the row may wrap after a
  // long device name, so the numbers are read from the words after the header.
  std::istringstream in{std::string(df)};
  std::string header;
  // Without an "Available" column the fourth word could mean something else, so no number is
  // taken.
  if (!std::getline(in, header) || header.find("Available") == std::string::npos)
    return std::nullopt;
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  if (words.size() < 6) return std::nullopt;
  try {
    // Words 0 to 5 are device, blocks, used, available, percentage and mount point, so index 3 is
    // the free space in 1K blocks: 600 gives 614400 bytes. Reading by words makes a wrapped row
    // look the same as an unwrapped one.
    return std::stoll(words[3]) * 1024;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> effective_display_size(std::string_view wm_size) {
  std::optional<std::string> physical, override_size;
  std::istringstream in{std::string(wm_size)};
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find(": ");
    if (at == std::string::npos) continue;
    std::string value = line.substr(at + 2);
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
    if (line.starts_with("Physical size")) physical = value;
    if (line.starts_with("Override size")) override_size = value;
  }
  // An override is the size in force, so it wins whichever line comes first: 1440x3200 physical
  // with 1080x2400 override gives 1080x2400. With neither line the result is absent.
  return override_size ? override_size : physical;
}

std::string human_bytes(double bytes) {
  constexpr double GB = 1024.0 * 1024 * 1024;
  constexpr double MB = 1024.0 * 1024;
  // Units are powers of 1024: 1610612736 bytes print as "1.5 GB" and 536870912 as "512 MB". Less
  // than half a megabyte rounds to "0 MB".
  if (bytes >= GB) return format_number(bytes / GB, 1) + " GB";
  return format_number(bytes / MB, 0) + " MB";
}

}  // namespace detail

}  // namespace vtq
