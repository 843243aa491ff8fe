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

namespace vtq {
namespace {

// What a failed dump's own words say reaches the failure text; a time-out and a missing file
// are told apart from the tool's complaints.
TEST(DumpFailureCause, ClassifiesWhatUiautomatorAnswered) {
  struct Case {
    CommandResult dump;
    bool written;
    std::string cause_has;
  };
  const std::vector<Case> cases = {
      {{-1, "", "Timed out after 8s"}, false, "uiautomator dump 超时"},
      {{0, "ERROR: could not get idle state.", ""}, false, "could not get idle state"},
      {{0, "ERROR: null root node returned by UiTestAutomationBridge.", ""},
       false,
       "null root node"},
      {{1, "",
        "java.lang.IllegalStateException: UiAutomationService android.accessibilityservice."
        "IAccessibilityServiceClient$Stub$Proxy@3c1e5d8 already registered!"},
       false,
       "另一个自动化工具占用了手机的 UI 服务"},
      {{1, "", "error: device offline"}, false, "没有生成文件：error: device offline"},
      {{0, "UI hierchary dumped to: /sdcard/__vtq_ui.xml", ""}, true, "内容为空或不完整"},
  };
  for (const auto& c : cases) {
    const std::string cause = detail::dump_failure_cause(c.dump, c.written);
    EXPECT_NE(cause.find(c.cause_has), std::string::npos) << cause;
  }
}

TEST(PhoneStateWords, InputMethodRefusalAndScreenOff) {
  EXPECT_TRUE(detail::input_method_refused(
      {255, "",
       "Unknown input method com.android.adbkeyboard/.AdbIME cannot be selected for user #0"}));
  // Some Android versions print it on stdout and exit 0.
  EXPECT_TRUE(detail::input_method_refused(
      {0, "Unknown input method com.android.adbkeyboard/.AdbIME cannot be enabled for user #0",
       ""}));
  EXPECT_FALSE(detail::input_method_refused(
      {0, "Input method com.android.adbkeyboard/.AdbIME selected for user #0", ""}));
  EXPECT_TRUE(detail::screen_is_off("  mWakefulness=Asleep\n"));
  EXPECT_TRUE(detail::screen_is_off("Display Power: state=OFF\r\n"));
  EXPECT_FALSE(detail::screen_is_off("  mWakefulness=Awake\nDisplay Power: state=ON\n"));
  EXPECT_FALSE(detail::screen_is_off(""));
}

// Only adb's own complaint about a missing phone counts, not a phone command that failed.
TEST(PhoneStateWords, PhoneGoneIsAdbsOwnComplaint) {
  EXPECT_EQ(detail::phone_gone_text({1, "", "error: device 'PH1' not found"}),
            "error: device 'PH1' not found");
  EXPECT_EQ(detail::phone_gone_text({1, "", "adb: device 'PH1' not found"}),
            "adb: device 'PH1' not found");
  EXPECT_EQ(detail::phone_gone_text({1, "", "error: device offline"}), "error: device offline");
  EXPECT_EQ(detail::phone_gone_text({1, "", "error: no devices/emulators found"}),
            "error: no devices/emulators found");
  EXPECT_EQ(detail::phone_gone_text({1, "", "ls: /sdcard/x: No such file or directory"}), "");
  EXPECT_EQ(detail::phone_gone_text({0, "error: device offline", ""}), "");
  EXPECT_EQ(detail::phone_gone_text({-1, "", "Timed out after 8s"}), "");
}

}  // namespace
}  // namespace vtq
