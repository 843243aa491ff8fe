// The Dewu price source and the pieces its flows share.

#include "agent/dewu/dewu_source.h"

#include "agent/adb/adb_controller.h"
#include "agent/platform/console.h"

namespace vtq {
namespace dewu {

// Joins the agent's source interface to the free functions of the dewu namespace. The DewuSource
// members hold no state: each passes its arguments on, and two of them reduce an optional dump
// path to a bool. The helpers above them build the product link and give the flows a common form
// for progress lines and pauses.
std::string device_label(const ADBController& adb) {
  if (adb.device_id && !adb.device_id->empty()) return *adb.device_id;
  return "unknown";
}

std::string product_url(std::string_view value) {
  if (value.starts_with("dewu://") || value.starts_with("https://")) return std::string(value);
  std::string url = "dewu://";
  url += DEWU_ROUTER_HOST;
  url += DEWU_PRODUCT_ROUTE;
  url += '?';
  url += DEWU_PRODUCT_QUERY_KEY;
  url += '=';
  url += value;
  return url;
}

namespace detail {

std::string quoted_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The separator precedes each item but the first, so an empty list gives "[]".
    if (i > 0) out += ", ";
    out += vtq::detail::quoted_literal(texts[i]);
  }
  out += ']';
  return out;
}

void print_progress(const ADBController& adb, std::string_view text) {
  // Appended piece by piece: `"[" + std::string&&` trips a false -Wrestrict in GCC 12 at -O3.
  std::string line = "[";
  line += device_label(adb);
  line += "] ";
  // Steps show titles, keywords and texts from the screen, which must not break the line.
  line += escape_control_chars(text);
  print_line(line);
}

void pause(ADBController& adb, double seconds, bool fast_mode) {
  // In fast mode a 2.0 second pause lasts 0.7 seconds.
  scaled_sleep(adb.clock(), seconds, fast_mode);
}

}  // namespace detail
}  // namespace dewu

bool DewuSource::open_product(ADBController& adb, const std::string& entry_type,
                              const std::string& entry_value,
                              const std::filesystem::path& output_dir, bool fast_mode) const {
  // The dump path is dropped here; exceptions such as LoginRequired still reach the caller.
  return dewu::open_product(adb, entry_type, entry_value, output_dir, fast_mode).has_value();
}

std::optional<ProductSnapshot> DewuSource::collect(ADBController& adb,
                                                   const std::filesystem::path& output_dir,
                                                   bool collect_skus, bool fast_mode) const {
  return dewu::collect(adb, output_dir, collect_skus, fast_mode);
}

bool DewuSource::open_app(ADBController& adb, const std::filesystem::path& output_dir) const {
  // With no fast_mode passed, the default false keeps the launch pauses at full length.
  return dewu::launch_dewu(adb, output_dir).has_value();
}

bool DewuSource::search(ADBController& adb, const std::string& query,
                        const std::filesystem::path& output_dir, bool fast_mode) const {
  // Unqualified, the name would find this member instead of the free function.
  return dewu::search(adb, query, output_dir, fast_mode);
}

}  // namespace vtq
