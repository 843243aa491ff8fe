#pragma once
// The adb transport as a device speaks it: messages, the shell protocol's packets and the sync
// protocol's requests and replies. Pure byte work, no I/O; the device front end drives it.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vtq::sim::wire {

// Message commands: four ASCII bytes read as a little-endian uint32.
inline constexpr uint32_t A_CNXN = 0x4e584e43;
inline constexpr uint32_t A_AUTH = 0x48545541;
inline constexpr uint32_t A_OPEN = 0x4e45504f;
inline constexpr uint32_t A_OKAY = 0x59414b4f;
inline constexpr uint32_t A_CLSE = 0x45534c43;
inline constexpr uint32_t A_WRTE = 0x45545257;

inline constexpr uint32_t A_VERSION = 0x01000001;
inline constexpr uint32_t MAX_PAYLOAD = 0x100000;
inline constexpr uint32_t AUTH_TOKEN = 1;
inline constexpr size_t HEADER_SIZE = 24;
// The largest DATA chunk of a pull.
inline constexpr size_t SYNC_DATA_MAX = 64 * 1024;

struct Message {
  uint32_t command = 0;
  uint32_t arg0 = 0;
  uint32_t arg1 = 0;
  std::string data;
};

// The message's bytes: header (command, args, length, checksum, magic) then the data.
std::string encode_message(const Message& message);

// Raised for bytes that are not an adb message (bad magic, data beyond the maximum).
class WireError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Collects bytes as they arrive and hands out whole messages.
class MessageReader {
 public:
  void feed(std::string_view bytes) { buffer_.append(bytes); }
  // The next whole message, or nothing until more bytes come. Throws WireError.
  std::optional<Message> next();

 private:
  std::string buffer_;
};

// The device's CNXN banner: "device::" then `properties` joined with ';', then ";features=…".
std::string device_banner(const std::vector<std::pair<std::string, std::string>>& properties,
                          std::string_view features);

// An OPEN's service string split at its first ':' ("shell,v2,raw:ls" gives "shell",
// {"v2", "raw"}, "ls"); the trailing NUL is dropped.
struct Service {
  std::string name;
  std::vector<std::string> options;
  std::string argument;
};
Service parse_service(std::string_view text);

// Shell protocol packet ids.
inline constexpr uint8_t SHELL_STDIN = 0;
inline constexpr uint8_t SHELL_STDOUT = 1;
inline constexpr uint8_t SHELL_STDERR = 2;
inline constexpr uint8_t SHELL_EXIT = 3;
inline constexpr uint8_t SHELL_CLOSE_STDIN = 4;

// One shell protocol packet: id, uint32 LE length, bytes.
std::string shell_packet(uint8_t id, std::string_view bytes);

// The bytes a shell,v2 stream answers with: stdout and stderr packets (each split so no packet
// exceeds `max_packet` bytes of data, empty ones left out), then the exit packet.
std::vector<std::string> shell_v2_reply(std::string_view out, std::string_view err, int exit_code,
                                        size_t max_packet);

// Splits `bytes` into pieces of at most `size` bytes (none for empty input).
std::vector<std::string> chunks(std::string_view bytes, size_t size);

// One sync request: "STAT", "STA2", "LST2", "RECV", "SEND", "QUIT" (with its path), or a
// "DATA"/"DONE" block of a SEND (DATA carries bytes, DONE the mtime in `value`).
struct SyncRequest {
  std::string id;
  std::string text;    // the path (SEND: "path,mode"); DATA: the bytes
  uint32_t value = 0;  // the length word as sent (DONE: the mtime)
};

// Parses a sync stream that may be split or merged across WRTEs.
class SyncReader {
 public:
  void feed(std::string_view bytes) { buffer_.append(bytes); }
  // The next whole request, or nothing until more bytes come. Throws WireError.
  std::optional<SyncRequest> next();

 private:
  std::string buffer_;
};

// What a stat reply describes; absent file: `exists` false.
struct FileStat {
  bool exists = false;
  uint32_t mode = 0;
  uint64_t size = 0;
  int64_t mtime = 0;
};

// STAT reply (v1): id, mode, size, mtime as uint32 LE; all zero for a missing file.
std::string sync_stat_v1(const FileStat& stat);
// STA2/LST2 reply: 72 bytes, errno 2 and zeros for a missing file.
std::string sync_stat_v2(std::string_view id, const FileStat& stat);
// A whole file as DATA blocks of at most 64 KiB then DONE 0.
std::string sync_file(std::string_view bytes);
// FAIL with its message.
std::string sync_fail(std::string_view message);
// OKAY 0, the answer to a finished SEND.
std::string sync_okay();

}  // namespace vtq::sim::wire
