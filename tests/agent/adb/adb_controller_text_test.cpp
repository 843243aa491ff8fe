// Text helpers of the adb controller: phone-shell quoting (proven against a real /bin/sh),
// Base64, the note file name, quoted literals and the time-out note.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "agent/adb/adb_controller.h"
#include "agent/platform/process.h"

namespace vtq {
namespace {

TEST(ShellQuote, ExactForms) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"com.shizhuang.duapp", "com.shizhuang.duapp"},
      {"", "''"},
      {"it's", "'it'\"'\"'s'"},
      {"a_b@c%d+e=f:g,h.i/j-k", "a_b@c%d+e=f:g,h.i/j-k"},
      {"https://m.example.com/router/product/ProductDetail?spuId=1&sourceName=x",
       "'https://m.example.com/router/product/ProductDetail?spuId=1&sourceName=x'"},
      {"a b", "'a b'"},
      {"香水", "'香水'"},
      {"~", "'~'"},
  };
  for (const auto& [value, quoted] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(shell_quote(value), quoted);
  }
}

// The quoted word must come back from a POSIX shell as exactly one word equal to the value.
TEST(ShellQuote, RealShellTokenisesBackToTheValue) {
  const std::vector<std::string> hostile = {
      "",
      "plain",
      "it's",
      "''",
      "'\"'\"'",
      "\"double\"",
      "$(echo pwned)",
      "`id`",
      "${HOME}",
      "$HOME",
      "a;b",
      "a&b",
      "a&&b",
      "a|b",
      "a||b",
      "line1\nline2",
      "\n",
      "*",
      "/*",
      "?[a-z]",
      "~",
      "a b  c",
      "\t",
      "back\\slash\\",
      "#comment",
      "!bang",
      "(sub)",
      "<in >out",
      "香水 ＆ 礼盒",
      "https://m.example.com/p?spuId=1&x='y'#z",
  };
  for (const auto& value : hostile) {
    SCOPED_TRACE("value [" + value + "]");
    const std::string script = "printf '%s\\0' " + shell_quote(value) + " " + shell_quote(value);
    const ProcessResult result = run_process({"/bin/sh", "-c", script});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, value + std::string(1, '\0') + value + std::string(1, '\0'));
  }
}

TEST(Base64, StandardAlphabetWithPadding) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"香水", "6aaZ5rC0"},
      {std::string("\xff\xfe\xfb\xef", 4), "//777w=="},
  };
  for (const auto& [text, encoded] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(detail::base64_encode(text), encoded);
  }
  // A long text gets no line breaks.
  EXPECT_EQ(detail::base64_encode(std::string(300, 'x')).find('\n'), std::string::npos);
}

TEST(DumpNotePath, ReplacesTheLastSuffix) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"runs/r1/attempt_01/home_03.xml", "runs/r1/attempt_01/home_03.error.txt"},
      {"a.b.xml", "a.b.error.txt"},
      {"noext", "noext.error.txt"},
      {"/abs/dir.d/file", "/abs/dir.d/file.error.txt"},
      {".hidden", ".hidden.error.txt"},
      {"name.", "name..error.txt"},
      {"a.b.", "a.b..error.txt"},
  };
  for (const auto& [dump, note] : cases) {
    SCOPED_TRACE(dump);
    EXPECT_EQ(detail::dump_note_path(dump).string(), note);
  }
}

TEST(QuotedLiteral, MatchesTheShownForms) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"香水", "'香水'"},
      {"", "''"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"a'b\"c", "'a\\'b\"c'"},
      {"back\\slash", "'back\\\\slash'"},
      {"t\tn\nr\r", "'t\\tn\\nr\\r'"},
      {"\x01\x1f\x7f", "'\\x01\\x1f\\x7f'"},
      {"a  b", "'a  b'"},
      {"\xc2\xa0", "'\\xa0'"},                     // no-break space
      {"\xc2\x85", "'\\x85'"},                     // next line
      {"\xe3\x80\x80", "'\\u3000'"},               // ideographic space
      {"\xe2\x80\x8b", "'\\u200b'"},               // zero-width space
      {"\xee\x80\x80", "'\\ue000'"},               // private use
      {"\xf0\x9f\x98\x80", "'\xf0\x9f\x98\x80'"},  // emoji is printable
      {"é€", "'é€'"},
  };
  for (const auto& [value, shown] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(detail::quoted_literal(value), shown);
  }
}

TEST(TimeoutNote, WritesTheLimitAsGiven) {
  EXPECT_EQ(detail::timeout_note(std::chrono::seconds(8)), "Timed out after 8s");
  EXPECT_EQ(detail::timeout_note(std::chrono::seconds(10)), "Timed out after 10s");
  EXPECT_EQ(detail::timeout_note(ADB_SAFETY_TIMEOUT), "Timed out after 120s");
  EXPECT_EQ(detail::timeout_note(Clock::Seconds(0.5)), "Timed out after 0.5s");
}

}  // namespace
}  // namespace vtq
