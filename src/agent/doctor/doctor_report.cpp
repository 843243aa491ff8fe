// The doctor's report for people and as JSON.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "agent/doctor/doctor.h"

namespace vtq {
namespace {

// The failure case falls out of the switch, so a value outside the three enumerators is also
// marked as a failure and cannot pass for a success.
std::string_view mark(CheckStatus status) {
  switch (status) {
    case CheckStatus::kOk:
      return "[✓]";
    case CheckStatus::kWarning:
      return "[!]";
    case CheckStatus::kFailure:
      break;
  }
  return "[✗]";
}

// Display width of a label: CJK characters take two columns, other code points one.
std::size_t columns(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte of a UTF-8 sequence gives its length, and sequences of three or four bytes
    // count as two columns. For "电量" that is two sequences of three bytes, so 4 columns. Stepping
    // by the whole length keeps continuation bytes from being read as lead bytes.
    const std::size_t length = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    width += length >= 3 ? 2 : 1;
    i += length;
  }
  return width;
}

constexpr std::size_t LABEL_COLUMNS = 14;

void lines_of(std::string& out, const std::vector<CheckResult>& checks) {
  for (const auto& c : checks) {
    const std::string_view label = check_label(c.id);
    out += "  ";
    out += mark(c.status);
    out += ' ';
    out += label;
    // Pads by screen columns rather than bytes, so details line up under mixed Chinese and Latin
    // labels: "电量" takes 4 columns and gets 10 spaces. The sizes are unsigned, so they are
    // compared before subtracting; a label of 14 columns or more still gets one space.
    out += std::string(LABEL_COLUMNS > columns(label) ? LABEL_COLUMNS - columns(label) : 1, ' ');
    out += c.detail;
    out += '\n';
    if (c.status != CheckStatus::kOk) out += "        修复：" + c.fix + "\n";
  }
}

// Whole numbers (percentages, bytes) as JSON integers, others as they are.
Json value_json(const std::optional<double>& value) {
  if (!value) return nullptr;
  // Below 9e15, which lies under 2^53, whole doubles convert to int64 exactly: 85.0 becomes 85,
  // while 31.5 stays a double. The isfinite test comes first because casting NaN or infinity to an
  // integer is undefined.
  if (std::isfinite(*value) && std::fabs(*value) < 9e15 && *value == std::floor(*value))
    return static_cast<std::int64_t>(*value);
  return *value;
}

Json check_json(const CheckResult& c) {
  return Json{{"id", c.id},
              {"status", std::string(check_status_name(c.status))},
              {"detail", c.detail},
              {"fix", c.status == CheckStatus::kOk ? Json(nullptr) : Json(c.fix)},
              {"value", value_json(c.value)}};
}

struct Tally {
  int ok = 0, warning = 0, failure = 0;
};

// Counts node and phone checks together; text, JSON and exit status share this count, so they
// cannot disagree about a failure.
Tally tally(const DoctorReport& report) {
  Tally t;
  const auto count = [&t](const std::vector<CheckResult>& checks) {
    for (const auto& c : checks) {
      if (c.status == CheckStatus::kOk) ++t.ok;
      if (c.status == CheckStatus::kWarning) ++t.warning;
      if (c.status == CheckStatus::kFailure) ++t.failure;
    }
  };
  count(report.node);
  for (const auto& p : report.phones) count(p.checks);
  return t;
}

}  // namespace

std::string doctor_text(const DoctorReport& report) {
  std::string out = "vtq-agent doctor " + report.agent_version + "\n\n节点\n";
  lines_of(out, report.node);
  if (report.phones.empty()) out += "\n没有列出任何手机：接上手机并打开 USB 调试\n";
  for (const auto& p : report.phones) {
    out += "\n手机 " + p.serial;
    if (p.model) out += "（" + *p.model + "）";
    out += '\n';
    lines_of(out, p.checks);
  }
  const Tally t = tally(report);
  out += '\n';
  // A single warning is enough to replace the all-passed sentence with the three counts.
  if (t.failure == 0 && t.warning == 0) {
    out += "全部 " + std::to_string(t.ok) + " 项检查通过。\n";
  } else {
    out += std::to_string(t.failure) + " 项失败，" + std::to_string(t.warning) + " 项警告，" +
           std::to_string(t.ok) + " 项通过。\n";
  }
  return out;
}

Json doctor_json(const DoctorReport& report) {
  const Tally t = tally(report);
  Json node = Json::array();
  for (const auto& c : report.node) node.push_back(check_json(c));
  Json phones = Json::array();
  for (const auto& p : report.phones) {
    Json checks = Json::array();
    for (const auto& c : p.checks) checks.push_back(check_json(c));
    phones.push_back(Json{{"serial", p.serial},
                          {"model", p.model ? Json(*p.model) : Json(nullptr)},
                          {"adb_state", p.adb_state},
                          {"checks", std::move(checks)}});
  }
  // The "ok" field looks at failures alone, so a report with warnings still says true.
  return Json{{"schema", DOCTOR_JSON_SCHEMA},
              {"agent_version", report.agent_version},
              {"ok", t.failure == 0},
              {"counts", Json{{"ok", t.ok}, {"warning", t.warning}, {"failure", t.failure}}},
              {"heartbeat_sent", report.heartbeat_sent},
              {"node", std::move(node)},
              {"phones", std::move(phones)}};
}

// Warnings leave the exit status at 0, in line with "ok" in the JSON.
int doctor_exit_status(const DoctorReport& report) {
  return tally(report).failure == 0 ? 0 : 1;
}

}  // namespace vtq
