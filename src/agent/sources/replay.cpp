// The replay command over the system's one source with saved screens, Dewu.
#include "agent/sources/replay.h"

#include <exception>
#include <filesystem>
#include <system_error>

#include "agent/dewu/dewu_replay.h"
#include "agent/screen/product_snapshot.h"

namespace vtq {
namespace {

namespace fs = std::filesystem;

std::string usage() {
  return "usage: vtq-agent replay PATH\n"
         "  PATH: 一次尝试的目录（runs/<run_id>/attempt_NN）或其中的一个 dump\n";
}

// Usage and message both go to stderr, leaving stdout empty for a caller that pipes the JSON.
ReplayOutcome usage_error(const std::string& message) {
  return {REPLAY_EXIT_USAGE, "", usage() + "vtq-agent replay: error: " + message + "\n"};
}

ReplayOutcome nothing(std::string err, const std::string& reason) {
  return {REPLAY_EXIT_NOTHING, "", std::move(err) + "未能提取快照：" + reason + "\n"};
}

}  // namespace

ReplayOutcome replay_command(const std::vector<std::string>& args) {
  if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help"))
    return {REPLAY_EXIT_SNAPSHOT, usage(), ""};
  if (args.empty()) return usage_error("需要 PATH");
  if (args.size() > 1) return usage_error("只接受一个 PATH");
  // Tested before the disk is looked at, so a file whose name begins with a dash has to be passed
  // as ./-name.
  if (args[0].starts_with('-')) return usage_error("未知选项 " + args[0]);
  const fs::path path = args[0];
  std::error_code ec;
  // The error_code overloads answer false where the path cannot be examined, so that case ends as
  // a usage error instead of an exception thrown outside the try below.
  const bool folder = fs::is_directory(path, ec);
  if (!folder && !fs::is_regular_file(path, ec))
    return usage_error("没有这个目录或文件：" + path.string());

  std::string err;
  ProductSnapshot snapshot;
  try {
    if (folder) {
      snapshot = dewu::replay_attempt(path);
    } else {
      // Set before the dump is replayed, so that the page kind still reaches stderr when
      // replay_dump throws; nothing() then appends its reason to it.
      err = "页面类型：" + std::string(dewu::page_kind(path)) + "\n";
      snapshot = dewu::replay_dump(path);
    }
  } catch (const std::exception& e) {
    return nothing(std::move(err), e.what());
  }
  // The driver's test for a usable attempt: a page read but not priced is not a snapshot.
  if (!snapshot.price && snapshot.skus.empty()) return nothing(std::move(err), "未解析到任何价格");
  return {REPLAY_EXIT_SNAPSHOT, snapshot_to_dict(snapshot).dump(2) + "\n", std::move(err)};
}

}  // namespace vtq
