// The device side of the adb transport, byte for byte.

#include "adb_wire.h"

#include <gtest/gtest.h>

#include <string>

namespace vtq::sim::wire {
namespace {

using namespace std::string_literals;

// Builds expected words without the encoder under test. Shifts of 0, 8, 16 and 24 bits emit the
// lowest byte first, so le32(5) is 05 00 00 00.
std::string le32(uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

TEST(AdbWire, MessageHeaderIsSixLittleEndianWordsThenTheData) {
  const std::string bytes = encode_message(Message{A_OKAY, 7, 0x01020304, "ab"});
  // The sixth word is the command with every bit inverted: 'O' is 0x4f and gives 0xb0, 'K' is 0x4b
  // and gives 0xb4. The s suffix matters, since a plain literal would end at its first zero byte.
  EXPECT_EQ(bytes, "OKAY"s + "\x07\0\0\0"s + "\x04\x03\x02\x01"s + "\x02\0\0\0"s +
                       "\xc3\0\0\0"s  // 'a' + 'b' = 0x61 + 0x62
                       + "\xb0\xb4\xbe\xa6"s + "ab");
  // Skipping five words, 20 bytes, leaves only the inverted command, as this message has no data.
  EXPECT_EQ(encode_message(Message{A_CLSE, 0, 5, {}}).substr(20), "\xbc\xb3\xac\xba"s);
}

TEST(AdbWire, ReaderJoinsSplitMessagesAndSeparatesMergedOnes) {
  // The NUL belongs to the payload and must come out of the reader again.
  const std::string open = encode_message(Message{A_OPEN, 3, 0, "shell,v2,raw:true\0"s});
  const std::string okay = encode_message(Message{A_OKAY, 1, 3, {}});
  const std::string stream = open + okay;
  // Every split point, byte by byte: the same two messages come out.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    MessageReader reader;
    std::vector<Message> got;
    // At cut 0 this feed is empty and at the last cut the second one is; neither may produce an
    // extra message or lose one.
    reader.feed(stream.substr(0, cut));
    while (auto m = reader.next()) got.push_back(*m);
    reader.feed(stream.substr(cut));
    while (auto m = reader.next()) got.push_back(*m);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].command, A_OPEN);
    EXPECT_EQ(got[0].arg0, 3u);
    EXPECT_EQ(got[0].data, "shell,v2,raw:true\0"s);
    EXPECT_EQ(got[1].command, A_OKAY);
    EXPECT_EQ(got[1].arg1, 3u);
  }
}

TEST(AdbWire, ReaderRejectsBadMagicAndOversizedData) {
  std::string bad = encode_message(Message{A_WRTE, 1, 2, "x"});
  // Byte 20 starts the sixth word, so one flipped bit there breaks its match with the command.
  bad[20] ^= 1;
  MessageReader reader;
  reader.feed(bad);
  EXPECT_THROW(reader.next(), WireError);

  std::string huge = encode_message(Message{A_WRTE, 1, 2, {}});
  // Bytes 12 to 15 hold the data length. No data follows, so the reader has to refuse on the
  // header alone instead of waiting for the rest.
  huge.replace(12, 4, le32(MAX_PAYLOAD + 1));
  MessageReader second;
  second.feed(huge);
  EXPECT_THROW(second.next(), WireError);
}

TEST(AdbWire, BannerHasNoTrailingNul) {
  EXPECT_EQ(device_banner({{"ro.product.name", "sim"}, {"ro.product.model", "Pixel_7"}},
                          "shell_v2,stat_v2"),
            "device::ro.product.name=sim;ro.product.model=Pixel_7;features=shell_v2,stat_v2");
}

TEST(AdbWire, ServiceSplitsAtTheFirstColonOnly) {
  struct Case {
    std::string text;
    std::string name;
    std::vector<std::string> options;
    std::string argument;
  };
  // The cases cover a closing NUL that is dropped, its absence, a second colon that stays in the
  // argument, and a service with no colon at all.
  const Case cases[] = {
      {"shell,v2,TERM=xterm,raw:am start -d 'x?a=1&b=2'\0"s,
       "shell",
       {"v2", "TERM=xterm", "raw"},
       "am start -d 'x?a=1&b=2'"},
      {"shell:echo a:b\0"s, "shell", {}, "echo a:b"},
      {"exec:cat /x"s, "exec", {}, "cat /x"},
      {"sync:\0"s, "sync", {}, ""},
      {"reboot"s, "reboot", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Service s = parse_service(c.text);
    EXPECT_EQ(s.name, c.name);
    EXPECT_EQ(s.options, c.options);
    EXPECT_EQ(s.argument, c.argument);
  }
}

TEST(AdbWire, ShellV2ReplyIsStdoutStderrThenExitInSizedPackets) {
  const auto packets = shell_v2_reply("hello", "", 3, 4);
  // Each packet is a stream id, a four-byte length and the data. With at most 4 bytes per packet
  // "hello" becomes "hell" and "o"; the empty stderr gets no packet.
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[0], "\x01\x04\0\0\0hell"s);
  EXPECT_EQ(packets[1], "\x01\x01\0\0\0o"s);
  EXPECT_EQ(packets[2], "\x03\x01\0\0\0\x03"s);

  const auto failed = shell_v2_reply("", "no\n", 255, 100);
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0], "\x02\x03\0\0\0no\n"s);
  EXPECT_EQ(failed[1], "\x03\x01\0\0\0\xff"s);
  // A status beyond a byte keeps its low byte, as a phone's shell reports it.
  EXPECT_EQ(shell_v2_reply("", "", 256 + 7, 100).back(), "\x03\x01\0\0\0\x07"s);
}

TEST(AdbWire, SyncRequestsSplitOrMergedAcrossWrites) {
  // The word after an id is the length of the text that follows, except after DONE, where it is
  // the file's time. Read as a length, it would leave the reader waiting for 1.7 billion bytes.
  const std::string stream = "STA2"s + le32(5) + "/a/bc" + "RECV"s + le32(5) + "/a/bc" + "SEND"s +
                             le32(8) + "/f,33188" + "DATA" + le32(3) + "xyz" + "DONE" +
                             le32(1700000000) + "QUIT" + le32(0);
  // The stream is 69 bytes long, so steps of 3 include both ends, 0 and 69, as well as cuts inside
  // ids, lengths and texts.
  for (size_t cut = 0; cut <= stream.size(); cut += 3) {
    SCOPED_TRACE(cut);
    SyncReader reader;
    std::vector<SyncRequest> got;
    reader.feed(stream.substr(0, cut));
    while (auto r = reader.next()) got.push_back(*r);
    reader.feed(stream.substr(cut));
    while (auto r = reader.next()) got.push_back(*r);
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0].id + got[0].text, "STA2/a/bc");
    EXPECT_EQ(got[1].id + got[1].text, "RECV/a/bc");
    EXPECT_EQ(got[2].id + got[2].text, "SEND/f,33188");
    EXPECT_EQ(got[3].id + got[3].text, "DATAxyz");
    EXPECT_EQ(got[4].id, "DONE");
    EXPECT_EQ(got[4].value, 1700000000u);
    EXPECT_EQ(got[4].text, "");
    EXPECT_EQ(got[5].id, "QUIT");
  }
  SyncReader unknown;
  unknown.feed("XXXX"s + le32(0));
  EXPECT_THROW(unknown.next(), WireError);
}

TEST(AdbWire, StatRepliesForAFileAndAMissingOne) {
  const FileStat file{true, 0100644, 436, 1700000000};
  EXPECT_EQ(sync_stat_v1(file), "STAT"s + le32(0100644) + le32(436) + le32(1700000000));
  // In this older reply a missing file shows only as zero mode, size and time; there is no error
  // word.
  EXPECT_EQ(sync_stat_v1(FileStat{}), "STAT"s + std::string(12, '\0'));

  const std::string v2 = sync_stat_v2("STA2", file);
  ASSERT_EQ(v2.size(), 72u);
  // The newer reply carries an error word right after the id, 0 for success.
  EXPECT_EQ(v2.substr(0, 8), "STA2"s + le32(0));
  EXPECT_EQ(v2.substr(24, 4), le32(0100644));               // mode after dev and ino
  EXPECT_EQ(v2.substr(40, 8), le32(436) + le32(0));         // size
  EXPECT_EQ(v2.substr(56, 8), le32(1700000000) + le32(0));  // mtime
  // Error 2 is ENOENT; the remaining 64 bytes stay zero, so the reply keeps its full 72 bytes.
  EXPECT_EQ(sync_stat_v2("LST2", FileStat{}), "LST2"s + le32(2) + std::string(64, '\0'));
}

TEST(AdbWire, FileGoesInDataBlocksThenDone) {
  EXPECT_EQ(sync_file("abc"), "DATA"s + le32(3) + "abc" + "DONE" + le32(0));
  EXPECT_EQ(sync_file(""), "DONE"s + le32(0));
  // One byte more than a block holds forces a second block of length 1. That block starts at 8 +
  // SYNC_DATA_MAX and takes 9 bytes, which puts DONE at 17 + SYNC_DATA_MAX.
  const std::string big(SYNC_DATA_MAX + 1, 'x');
  const std::string sent = sync_file(big);
  EXPECT_EQ(sent.substr(0, 8), "DATA"s + le32(SYNC_DATA_MAX));
  EXPECT_EQ(sent.substr(8 + SYNC_DATA_MAX, 9), "DATA"s + le32(1) + "x");
  EXPECT_EQ(sent.substr(17 + SYNC_DATA_MAX), "DONE"s + le32(0));
  EXPECT_EQ(sync_fail("open failed: Permission denied"),
            "FAIL"s + le32(30) + "open failed: Permission denied");
  EXPECT_EQ(sync_okay(), "OKAY"s + le32(0));
}

}  // namespace
}  // namespace vtq::sim::wire
