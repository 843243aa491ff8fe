/*
 * Turns a list of folders and files into a ustar byte stream whose length is known before any file
 * is opened. The constructor builds the headers and adds up the size; read then walks the members
 * through header, body and padding, while advance picks the next piece and opens a file only when
 * its body is due. Both sides must count the same blocks, or the size announced and the bytes
 * produced drift apart. The position is kept between calls and only moves forward.
 */
#include "agent/status/attempt_tar.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vtq {

namespace {

constexpr std::size_t BLOCK = 512;
constexpr std::size_t NAME_FIELD = 100;
constexpr std::size_t PREFIX_FIELD = 155;

std::uint64_t padding_of(std::uint64_t bytes) {
  // The outer remainder turns a full block into none: 1000 bytes need 512 - 488 = 24, while 1024
  // need 512 % 512 = 0.
  return (BLOCK - bytes % BLOCK) % BLOCK;
}

void put_octal(char* field, std::size_t width, std::uint64_t value) {
  // width - 1 digits and a NUL, as tar writes them.
  field[width - 1] = '\0';
  // Filled from the right, three bits a digit: 0644 in a field of 8 becomes 0000644. Higher bits
  // that do not fit are dropped silently.
  for (std::size_t i = width - 1; i-- > 0;) {
    field[i] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
}

}  // namespace

std::optional<std::string> ustar_header(const TarMember& member) {
  std::string name = member.name;
  if (!member.source) name += '/';
  std::string prefix;
  // The search below skips the last character, since a folder's own closing slash would leave an
  // empty name.
  if (name.size() > NAME_FIELD) {
    // Split at a slash so that the prefix holds the leading folders.
    const std::size_t cut = name.rfind('/', name.size() - 2);
    if (cut == std::string::npos || cut > PREFIX_FIELD || name.size() - cut - 1 > NAME_FIELD)
      return std::nullopt;
    prefix = name.substr(0, cut);
    name = name.substr(cut + 1);
  }
  // Sizes beyond the eleven octal digits of a ustar header (8 GiB) are never listed here.
  if (member.bytes >= (std::uint64_t{1} << 33)) return std::nullopt;
  std::string header(BLOCK, '\0');
  char* h = header.data();
  std::memcpy(h, name.data(), name.size());
  put_octal(h + 100, 8, member.source ? 0644 : 0755);
  put_octal(h + 108, 8, 0);
  put_octal(h + 116, 8, 0);
  put_octal(h + 124, 12, member.source ? member.bytes : 0);
  put_octal(h + 136, 12,
            static_cast<std::uint64_t>(std::max<std::int64_t>(0, member.changed_seconds)));
  h[156] = member.source ? '0' : '5';
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  std::memcpy(h + 345, prefix.data(), prefix.size());
  // The checksum is taken with its own field as spaces.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  // Summed as unsigned char, because bytes above 127 in a name would count as negative where char
  // is signed.
  for (unsigned char c : header) sum += c;
  put_octal(h + 148, 7, sum);
  h[155] = ' ';
  return header;
}

TarStream::TarStream(std::vector<TarMember> members) {
  for (TarMember& member : members) {
    auto header = ustar_header(member);
    // Skipped in both lists and in the size, so that headers_ and members_ keep matching indexes.
    if (!header) continue;
    size_ += BLOCK;
    if (member.source) size_ += member.bytes + padding_of(member.bytes);
    headers_.push_back(std::move(*header));
    members_.push_back(std::move(member));
  }
  size_ += 2 * BLOCK;
}

void TarStream::advance() {
  offset_ = 0;
  file_.close();
  file_.clear();
  ++part_;
  if (part_ == 1) {
    const TarMember& member = members_[member_];
    if (member.source) {
      file_.open(*member.source, std::ios::binary);
      return;
    }
    part_ = 2;
  }
  // A folder, or a file of exactly 1024 bytes, has no padding and goes straight on to the next
  // member.
  if (part_ == 2 && member_ < members_.size() && members_[member_].source &&
      padding_of(members_[member_].bytes) != 0)
    return;
  ++member_;
  part_ = 0;
}

std::size_t TarStream::read(char* out, std::size_t max) {
  std::size_t written = 0;
  while (written < max) {
    if (member_ >= members_.size()) {
      // The two zero blocks at the end.
      const std::uint64_t end_offset = offset_;
      const std::uint64_t left = 2 * BLOCK - std::min<std::uint64_t>(end_offset, 2 * BLOCK);
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, max - written));
      std::memset(out + written, 0, n);
      written += n;
      offset_ += n;
      break;
    }
    const TarMember& member = members_[member_];
    std::uint64_t length = 0;
    if (part_ == 0) {
      length = BLOCK;
    } else if (part_ == 1) {
      length = member.bytes;
    } else {
      length = padding_of(member.bytes);
    }
    if (offset_ >= length) {
      advance();
      continue;
    }
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(length - offset_, max - written));
    if (part_ == 0) {
      std::memcpy(out + written, headers_[member_].data() + offset_, n);
    } else if (part_ == 1) {
      std::size_t got = 0;
      // A file that could not be opened yields no bytes, so its whole body becomes zeros.
      if (file_) {
        file_.read(out + written, static_cast<std::streamsize>(n));
        got = static_cast<std::size_t>(file_.gcount());
      }
      // A file cut short since it was listed keeps its announced size.
      std::memset(out + written + got, 0, n - got);
    } else {
      std::memset(out + written, 0, n);
    }
    written += n;
    offset_ += n;
  }
  return written;
}

}  // namespace vtq
