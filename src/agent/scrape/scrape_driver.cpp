#include "agent/scrape/scrape_driver.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>

#include "agent/adb/adb_controller.h"
#include "agent/adb/command_journal.h"
#include "agent/platform/console.h"

namespace vtq {
namespace {

std::string attempt_dir_name(int attempt) {
  char name[32];
  std::snprintf(name, sizeof name, "attempt_%02d", attempt);
  return name;
}

// One attempt's retried steps: open the product, collect it, and insist on some price. A
// failure names the cause the controller noticed on the way, when it did.
ProductSnapshot attempt_scrape(const PriceSource& source, ADBController& adb,
                               const ScrapeRequest& request,
                               const std::filesystem::path& attempt_dir) {
  adb.clear_cause();
  std::string_view step = "未能打开商品详情页";
  std::optional<ProductSnapshot> snapshot;
  // A phone that adb no longer sees fails the attempt whatever step noticed it, and no further
  // attempt can reach it.
  const auto lost_cause = [&] { return std::string(ADB_PHONE_LOST_CAUSE) + adb.phone_lost(); };
  try {
    if (!source.open_product(adb, request.entry_type, request.entry_value, attempt_dir,
                             request.fast_mode)) {
      if (!adb.phone_lost().empty()) throw PhoneNotReady(lost_cause());
      throw ScrapeFailed(with_cause(step, adb.noted_cause()));
    }
    adb.clear_cause();
    step = "详情页解析为空";
    snapshot = source.collect(adb, attempt_dir, request.collect_skus, request.fast_mode);
  } catch (const PhoneNotReady& error) {
    throw PhoneNotReady(with_cause(step, error.what()));
  } catch (const LoginRequired&) {
    throw;
  } catch (const RiskControlTriggered&) {
    throw;
  } catch (const ScrapeFailed&) {
    throw;
  } catch (const std::runtime_error&) {
    // A command that failed because the phone is gone: said in the form of the other causes.
    if (!adb.phone_lost().empty()) throw PhoneNotReady(with_cause(step, lost_cause()));
    throw;
  }
  // Whatever was read before the phone went away is not the whole page.
  if (!adb.phone_lost().empty()) throw PhoneNotReady(with_cause(step, lost_cause()));
  if (!snapshot) throw ScrapeFailed(with_cause(step, adb.noted_cause()));
  // A spec option without a price still counts: the page was read, only not priced.
  if (!snapshot->price && snapshot->skus.empty()) throw ScrapeFailed("未解析到任何价格");
  return std::move(*snapshot);
}

}  // namespace

std::string with_cause(std::string_view text, std::string_view cause) {
  std::string out(text);
  if (!cause.empty()) {
    out += "（原因：";
    out += cause;
    out += "）";
  }
  return out;
}

ProductSnapshot run_scrape(const ScrapeRequest& request, Clock& clock,
                           const SourceRegistry& registry) {
  // Zero attempts could never succeed and would leave no error to report.
  if (request.attempts < 1) {
    throw std::runtime_error("采集次数至少为 1，实际为 " + std::to_string(request.attempts));
  }
  std::filesystem::create_directories(request.output_dir);
  const PriceSource& source = registry.get(request.source_name);
  // One controller for every attempt, so its cached display size carries over. Each attempt's
  // commands are journaled in its folder, so that it can be played back as a phone.
  JournalingProcessRunner journal(request.processes ? *request.processes : system_process_runner(),
                                  clock);
  ADBController adb(request.adb_keyboard_ime, request.device_id, /*verbose=*/true, clock,
                    request.adb_program, journal);
  adb.accepted_sizes = request.accepted_sizes;
  adb.on_warning = request.on_warning;

  const auto stopping = [&] { return request.stop_requested && request.stop_requested(); };
  // Between attempts; true when the node is stopping and no further attempt may start.
  const auto pause = [&](Clock::Seconds duration) {
    if (request.pause_or_stop) return request.pause_or_stop(duration);
    clock.sleep(duration);
    return stopping();
  };

  std::string last_error;
  int made = 0;
  for (int attempt = 1; attempt <= request.attempts; ++attempt) {
    if (stopping()) {
      if (made == 0) last_error = "节点正在停止，未开始采集";
      break;
    }
    const std::filesystem::path attempt_dir = request.output_dir / attempt_dir_name(attempt);
    std::filesystem::create_directories(attempt_dir);
    journal.record_into(attempt_dir);
    print_line("=== 第 " + std::to_string(attempt) + "/" + std::to_string(request.attempts) +
               " 次采集：" + escape_control_chars(request.entry_type) + "=" +
               escape_control_chars(request.entry_value) + " ===");
    const bool more_attempts = attempt < request.attempts;
    made = attempt;
    try {
      return attempt_scrape(source, adb, request, attempt_dir);
    } catch (const LoginRequired& error) {
      print_line(std::string("[ERROR] ") + error.what());
      throw;
    } catch (const PhoneNotReady& error) {
      // Nothing another attempt does can change the phone; the operator has to.
      print_line(std::string("[ERROR] ") + error.what());
      throw ScrapeFailed(error.what());
    } catch (const RiskControlTriggered& error) {
      last_error = error.what();
      const int wait = BACKOFF_SECONDS[static_cast<size_t>(
          std::min<int>(attempt, static_cast<int>(BACKOFF_SECONDS.size())) - 1)];
      // The line shows the nominal back-off even when fast mode or the last attempt skips it.
      print_line("[WARN] " + last_error + "，退避 " + std::to_string(wait) + "s 后重试");
      if (more_attempts && !request.fast_mode && pause(Clock::Seconds(wait))) break;
    } catch (const std::exception& error) {
      last_error = error.what();
      print_line("[WARN] 第 " + std::to_string(attempt) + " 次采集失败：" + last_error);
      if (more_attempts &&
          pause(Clock::Seconds(request.fast_mode ? FAST_RETRY_WAIT_SECONDS : RETRY_WAIT_SECONDS)))
        break;
    }
  }
  throw ScrapeFailed("采集失败（重试 " + std::to_string(made) + " 次）：" + last_error);
}

}  // namespace vtq
