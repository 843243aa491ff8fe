// Any bytes are what `adb devices -l` printed: the listing gives phone records with a usable
// serial and one of the three states, each record reads back the same from a line of its own,
// and the phone picked is the first usable one; the phones shown on this machine only likewise.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agent/shell/platform_support.h"
#include "agent/text/display_space.h"
#include "agent/text/utf8.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// A serial is one word: not empty, and no white space, whether read byte by byte or as the
// well-formed code points it holds.
void check_serial(std::string_view serial) {
  check(!serial.empty());
  for (unsigned char c : serial) check(!(c < 0x80 && vtq::is_display_whitespace(c)));
  for (std::size_t i = 0; i < serial.size();) {
    const vtq::DecodedCodePoint cp = vtq::decode_utf8_at(serial, i);
    check(!(cp.valid && vtq::is_display_whitespace(cp.code_point)));
    i += cp.valid ? cp.length : 1;
  }
}

// The line adb would print for the record, in the shape of its long listing.
std::string line_of(const vtq::DeviceRecord& record) {
  std::string line = record.serial;
  line += "  ";
  line += record.connection_status == "online" ? "device" : record.connection_status;
  line += " usb:1-1";
  if (record.model) line += " model:" + *record.model;
  line += " transport_id:7";
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<vtq::DeviceRecord> devices = vtq::parse_device_lines(text);

  // A record takes at least "x device" and a line break before the next one.
  check(devices.size() * 9 <= size + 1);

  for (const auto& device : devices) {
    check_serial(device.serial);
    const std::string& status = device.connection_status;
    check(status == "online" || status == "offline" || status == "unauthorized");
    if (device.serial.starts_with("emulator-")) check(device.is_emulator);
    if (device.model) {
      for (unsigned char c : *device.model) check(!(c < 0x80 && vtq::is_display_whitespace(c)));
    }
    // The record survives being listed again on a line of its own.
    const auto again = vtq::parse_device_lines(line_of(device));
    check(again.size() == 1 && again.front() == device);
  }

  // The phone picked is the first online one that is not an emulator.
  const auto picked = vtq::pick_device(devices);
  const vtq::DeviceRecord* first = nullptr;
  for (const auto& device : devices) {
    if (device.connection_status == "online" && !device.is_emulator) {
      first = &device;
      break;
    }
  }
  check(picked.has_value() == (first != nullptr));
  if (picked) check(*picked == first->serial);

  // The other lines are phones in one of adb's other states, shown on this machine only: each
  // reads back the same from a line of its own, which is never a phone for the cloud.
  for (const auto& device : vtq::parse_local_only_device_lines(text)) {
    check_serial(device.serial);
    check(device.local_only);
    const std::string& status = device.connection_status;
    check(status != "online" && status != "offline" && status != "unauthorized");
    const std::string line = line_of(device);
    const auto again = vtq::parse_local_only_device_lines(line);
    check(again.size() == 1 && again.front() == device);
    check(vtq::parse_device_lines(line).empty());
  }

  // The listing reads the same a second time.
  check(vtq::parse_device_lines(text) == devices);
  return 0;
}
