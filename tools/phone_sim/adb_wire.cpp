/*
 * Turns adb messages, shell packets and sync records into bytes and back. Both readers work alike:
 * they gather what was fed, take one whole record off the front of the buffer per call, and report
 * nothing while it is incomplete. The builders share the little-endian helpers and return finished
 * strings, with long data cut by one splitter. No connection is touched here, and bad input
 * surfaces as WireError.
 */
#include "adb_wire.h"

namespace vtq::sim::wire {
namespace {

// Lowest byte first, whatever the host's byte order: 258 (0x102) becomes 02 01 00 00.
void put32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

void put64(std::string& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// The caller makes sure that four bytes exist from `at`. The cast to unsigned char matters where
// char is signed: a byte such as 0xff would otherwise be sign-extended and overwrite the higher
// bytes already gathered.
uint32_t get32(std::string_view bytes, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
  return value;
}

bool is_sync_id(std::string_view id) {
  for (const char* known : {"STAT", "STA2", "LST2", "RECV", "SEND", "QUIT", "DATA", "DONE", "LIST"})
    if (id == known) return true;
  return false;
}

}  // namespace

std::string encode_message(const Message& message) {
  uint32_t checksum = 0;
  // A plain sum of the unsigned byte values, so "ab" gives 97 + 98 = 195.
  for (const char c : message.data) checksum += static_cast<unsigned char>(c);
  std::string out;
  out.reserve(HEADER_SIZE + message.data.size());
  put32(out, message.command);
  put32(out, message.arg0);
  put32(out, message.arg1);
  put32(out, static_cast<uint32_t>(message.data.size()));
  put32(out, checksum);
  put32(out, message.command ^ 0xffffffffu);
  out += message.data;
  return out;
}

std::optional<Message> MessageReader::next() {
  if (buffer_.size() < HEADER_SIZE) return std::nullopt;
  Message message;
  message.command = get32(buffer_, 0);
  message.arg0 = get32(buffer_, 4);
  message.arg1 = get32(buffer_, 8);
  const uint32_t length = get32(buffer_, 12);
  // The magic and the length are judged from the header alone, before waiting for the data, so a
  // bad header fails at once instead of making the buffer grow towards a false length. Nothing is
  // erased before a throw, so calling again throws again.
  if (get32(buffer_, 20) != (message.command ^ 0xffffffffu))
    throw WireError("a message header with a bad magic");
  if (length > MAX_PAYLOAD) throw WireError("a message longer than the maximum");
  if (buffer_.size() < HEADER_SIZE + length) return std::nullopt;
  message.data = buffer_.substr(HEADER_SIZE, length);
  buffer_.erase(0, HEADER_SIZE + length);
  return message;
}

std::string device_banner(const std::vector<std::pair<std::string, std::string>>& properties,
                          std::string_view features) {
  std::string banner = "device::";
  for (const auto& [key, value] : properties) banner += key + "=" + value + ";";
  banner += "features=";
  banner += features;
  return banner;
}

Service parse_service(std::string_view text) {
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  Service service;
  // Only the first colon splits: "shell:echo a:b" has the argument "echo a:b". Without a colon the
  // whole text is the head and the argument stays empty.
  const size_t colon = text.find(':');
  const std::string_view head = text.substr(0, colon);
  if (colon != std::string_view::npos) service.argument = std::string(text.substr(colon + 1));
  size_t start = 0;
  for (;;) {
    const size_t comma = head.find(',', start);
    // When no comma is left, the count is far larger than the rest of the text and substr clips it
    // to the end.
    const std::string_view piece = head.substr(start, comma - start);
    if (start == 0)
      service.name = std::string(piece);
    else
      service.options.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return service;
}

std::string shell_packet(uint8_t id, std::string_view bytes) {
  std::string out(1, static_cast<char>(id));
  put32(out, static_cast<uint32_t>(bytes.size()));
  out += bytes;
  return out;
}

// `size` must be above zero, or the loop would never advance. With 70000 bytes and a size of 65536
// the pieces are 65536 and 4464 bytes long.
std::vector<std::string> chunks(std::string_view bytes, size_t size) {
  std::vector<std::string> out;
  for (size_t at = 0; at < bytes.size(); at += size) out.emplace_back(bytes.substr(at, size));
  return out;
}

std::vector<std::string> shell_v2_reply(std::string_view out, std::string_view err, int exit_code,
                                        size_t max_packet) {
  std::vector<std::string> packets;
  for (const auto& piece : chunks(out, max_packet))
    packets.push_back(shell_packet(SHELL_STDOUT, piece));
  for (const auto& piece : chunks(err, max_packet))
    packets.push_back(shell_packet(SHELL_STDERR, piece));
  // The exit status travels as a single byte, so -1 arrives as 255 and 256 as 0. This packet is
  // sent even when there was no output.
  packets.push_back(shell_packet(SHELL_EXIT, std::string(1, static_cast<char>(exit_code & 0xff))));
  return packets;
}

std::optional<SyncRequest> SyncReader::next() {
  if (buffer_.size() < 8) return std::nullopt;
  SyncRequest request;
  request.id = buffer_.substr(0, 4);
  // The id is checked as soon as the eight header bytes are there, before its second word is
  // trusted as a length.
  if (!is_sync_id(request.id)) throw WireError("an unknown sync request");
  request.value = get32(buffer_, 4);
  // DONE's word is an mtime and QUIT's is unused: neither carries bytes.
  const bool carries = request.id != "DONE" && request.id != "QUIT";
  const size_t length = carries ? request.value : 0;
  if (length > MAX_PAYLOAD) throw WireError("a sync request longer than the maximum");
  if (buffer_.size() < 8 + length) return std::nullopt;
  request.text = buffer_.substr(8, length);
  buffer_.erase(0, 8 + length);
  return request;
}

std::string sync_stat_v1(const FileStat& stat) {
  std::string out = "STAT";
  put32(out, stat.exists ? stat.mode : 0);
  put32(out, stat.exists ? static_cast<uint32_t>(stat.size) : 0);
  put32(out, stat.exists ? static_cast<uint32_t>(stat.mtime) : 0);
  return out;
}

std::string sync_stat_v2(std::string_view id, const FileStat& stat) {
  std::string out(id);
  put32(out, stat.exists ? 0 : 2);  // ENOENT
  if (!stat.exists) {
    // The same 64 bytes that the fields below take up, so both forms come to 72 with the id and
    // error word.
    out.append(64, '\0');
    return out;
  }
  put64(out, 0);  // dev
  put64(out, 0);  // ino
  put32(out, stat.mode);
  put32(out, 1);  // nlink
  put32(out, 0);  // uid
  put32(out, 0);  // gid
  put64(out, stat.size);
  for (int i = 0; i < 3; ++i) put64(out, static_cast<uint64_t>(stat.mtime));  // a, m, c
  return out;
}

std::string sync_file(std::string_view bytes) {
  std::string out;
  // An empty file yields no DATA block, just the closing DONE.
  for (const auto& piece : chunks(bytes, SYNC_DATA_MAX)) {
    out += "DATA";
    put32(out, static_cast<uint32_t>(piece.size()));
    out += piece;
  }
  out += "DONE";
  put32(out, 0);
  return out;
}

std::string sync_fail(std::string_view message) {
  std::string out = "FAIL";
  put32(out, static_cast<uint32_t>(message.size()));
  out += message;
  return out;
}

std::string sync_okay() {
  std::string out = "OKAY";
  put32(out, 0);
  return out;
}

}  // namespace vtq::sim::wire
