/*
 * Pins how arguments and environment variables become AgentOptions. Cases that must succeed mostly
 * go through parse_ok, which wraps a map as an EnvLookup, builds an OptionParser from it and
 * parses one argument list. Cases that must fail, or that watch the lookups, build the parser
 * directly and read exit_status, out and err from the ParseOutcome. The parser takes the
 * environment at construction and the arguments at each parse, so one parser can serve several
 * argument lists. A flag wins over its variable, and a variable over the default.
 */
#include "agent/shell/options.h"

#include <gtest/gtest.h>

#include <map>
#include <tuple>

namespace vtq {
namespace {

// The map moves into the closure, so the lookup stays valid after the caller's map is gone. An
// absent name gives nullopt, while a variable set to "" gives an empty string. The tests depend on
// that difference: an empty https_proxy hides HTTPS_PROXY, an unset one does not.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

AgentOptions parse_ok(const std::vector<std::string>& args,
                      std::map<std::string, std::string> env = {}) {
  ParseOutcome outcome = OptionParser(env_of(std::move(env))).parse(args);
  // EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a value. A
  // refused parse is reported with its error text, and the default options below let the caller go
  // on without reading an empty optional.
  EXPECT_TRUE(outcome.options.has_value()) << outcome.err;
  return outcome.options.value_or(AgentOptions{});
}

// The argument list is empty in each row, so what is seen comes from the environment or a default.
// Empty values are not treated alike: an empty server falls through to the next source, whereas an
// empty token, adb path or IME is kept as "".
TEST(Options, DefaultsComeFromTheEnvironment) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string server;
    std::optional<std::string> token;
    std::optional<std::string> adb;
    std::string ime;
  };
  const std::string official(DEFAULT_SERVER);
  const std::vector<Case> cases = {
      {"nothing set", {}, official, std::nullopt, std::nullopt, std::string(DEFAULT_IME)},
      {"everything set",
       {{"VTQ_SERVER", "https://a/api"},
        {"VTQ_AGENT_TOKEN", "tok"},
        {"ADB_PATH", "/x/adb"},
        {"ADB_KEYBOARD_IME", "my.ime/.X"}},
       "https://a/api",
       "tok",
       "/x/adb",
       "my.ime/.X"},
      {"empty VTQ_SERVER falls to VTQ_DEFAULT_SERVER",
       {{"VTQ_SERVER", ""}, {"VTQ_DEFAULT_SERVER", "https://d/api"}},
       "https://d/api",
       std::nullopt,
       std::nullopt,
       std::string(DEFAULT_IME)},
      {"empty VTQ_SERVER and VTQ_DEFAULT_SERVER",
       {{"VTQ_SERVER", ""}, {"VTQ_DEFAULT_SERVER", ""}},
       official,
       std::nullopt,
       std::nullopt,
       std::string(DEFAULT_IME)},
      {"VTQ_SERVER wins over VTQ_DEFAULT_SERVER",
       {{"VTQ_SERVER", "https://s"}, {"VTQ_DEFAULT_SERVER", "https://d"}},
       "https://s",
       std::nullopt,
       std::nullopt,
       std::string(DEFAULT_IME)},
      {"empty IME stays empty; empty token and adb stay as given",
       {{"ADB_KEYBOARD_IME", ""}, {"VTQ_AGENT_TOKEN", ""}, {"ADB_PATH", ""}},
       official,
       "",
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentOptions o = parse_ok({}, c.env);
    EXPECT_EQ(o.server, c.server);
    EXPECT_EQ(o.token, c.token);
    EXPECT_EQ(o.adb, c.adb);
    EXPECT_EQ(o.ime, c.ime);
    // No row sets a variable for these two, so they must hold their defaults throughout.
    EXPECT_EQ(o.data_dir, std::nullopt);
    EXPECT_FALSE(o.insecure);
  }
  // The fallback on its own, without a parser: VTQ_DEFAULT_SERVER when it is set, else the
  // built-in address.
  EXPECT_EQ(default_server(env_of({{"VTQ_DEFAULT_SERVER", "https://d"}})), "https://d");
  EXPECT_EQ(default_server(env_of({})), official);
}

TEST(Options, ProxyVariablesAreReadAsLibcurlReadsThem) {
  using Maybe = std::optional<std::string>;
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    // Filled by position in the rows: http, https, all, no_proxy. The four have one type, so
    // reordering the members of ProxySettings would still compile and mix up the expectations.
    ProxySettings expected;
  } cases[] = {
      {"nothing set", {}, {}},
      // A CGI server turns a client's Proxy header into HTTP_PROXY; libcurl never reads it.
      {"HTTP_PROXY is never read", {{"HTTP_PROXY", "http://evil:1"}}, {}},
      {"lower case first",
       {{"http_proxy", "http://h:1"},
        {"https_proxy", "http://s:1"},
        {"HTTPS_PROXY", "http://S:1"},
        {"all_proxy", "socks5h://a:1"},
        {"ALL_PROXY", "socks5h://A:1"},
        {"no_proxy", "a.test"},
        {"NO_PROXY", "b.test"}},
       {Maybe("http://h:1"), Maybe("http://s:1"), Maybe("socks5h://a:1"), Maybe("a.test")}},
      {"upper case when lower case is unset",
       {{"HTTPS_PROXY", "http://S:1"}, {"ALL_PROXY", "http://A:1"}, {"NO_PROXY", "b.test"}},
       {std::nullopt, Maybe("http://S:1"), Maybe("http://A:1"), Maybe("b.test")}},
      {"an empty lower-case value is set and hides the upper case",
       {{"https_proxy", ""}, {"HTTPS_PROXY", "http://S:1"}, {"no_proxy", ""}, {"NO_PROXY", "*"}},
       {std::nullopt, Maybe(""), std::nullopt, Maybe("")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProxySettings proxy = parse_ok({}, c.env).proxy;
    // Compared field by field, so that a failure names the variable that went wrong.
    EXPECT_EQ(proxy.http_proxy, c.expected.http_proxy);
    EXPECT_EQ(proxy.https_proxy, c.expected.https_proxy);
    EXPECT_EQ(proxy.all_proxy, c.expected.all_proxy);
    EXPECT_EQ(proxy.no_proxy, c.expected.no_proxy);
  }
}

TEST(Options, TheEnvironmentIsReadOnceWhenTheParserIsBuilt) {
  std::map<std::string, std::string> vars = {{"VTQ_AGENT_TOKEN", "first"}};
  int lookups = 0;
  // Captures by reference on purpose: the test changes vars after the parser is built, and a
  // parser that asked again would see the new value.
  OptionParser parser([&](const std::string& name) -> std::optional<std::string> {
    ++lookups;
    auto it = vars.find(name);
    return it == vars.end() ? std::nullopt : std::optional(it->second);
  });
  // The count is taken here instead of being written as a number, so the parser may read further
  // variables at construction without breaking the test.
  const int after_build = lookups;
  vars["VTQ_AGENT_TOKEN"] = "second";
  EXPECT_EQ(parser.parse({}).options->token, "first");
  EXPECT_EQ(lookups, after_build);
}

// Covers both spellings, "--name value" and "--name=value", with an environment that sets token
// and adb so that the flags have something to override.
TEST(Options, ValueFormsPrefixesAndOverrides) {
  const std::map<std::string, std::string> env = {{"VTQ_AGENT_TOKEN", "env-token"},
                                                  {"ADB_PATH", "/env/adb"}};
  AgentOptions o = parse_ok({"--server", "http://127.0.0.1:9/api", "--token=T=1", "--adb", "",
                             "--data-dir=rel/dir", "--ime", "a/.B", "--insecure"},
                            env);
  EXPECT_EQ(o.server, "http://127.0.0.1:9/api");
  EXPECT_EQ(o.token, "T=1");  // only the first '=' separates
  // An empty argument is still a value: it replaces /env/adb and does not fall back to it.
  EXPECT_EQ(o.adb, "");
  EXPECT_EQ(o.data_dir, "rel/dir");
  EXPECT_EQ(o.ime, "a/.B");
  EXPECT_TRUE(o.insecure);

  // Unambiguous prefixes, the last occurrence wins, values that look like negative numbers.
  o = parse_ok({"--tok", "a", "--to=b", "--se", "S", "--d", "D", "--a", "A", "--in", "--im", "-5"});
  // Both --tok and --to fit --token alone, so they set the same option twice and "b" replaces "a".
  // A prefix must be long enough to fit one option: --im works, but --i would fit --ime and
  // --insecure.
  EXPECT_EQ(o.token, "b");
  EXPECT_EQ(o.server, "S");
  EXPECT_EQ(o.data_dir, "D");
  EXPECT_EQ(o.adb, "A");
  EXPECT_TRUE(o.insecure);
  // Taken as a value despite its dash because it looks like a number; "-q" in such a place is an
  // error, as the usage error cases show.
  EXPECT_EQ(o.ime, "-5");
}

// The variable is judged as text, not as a number: unset, "" and exactly "0" mean off, and the
// other values turn it on, so "00" gives true.
TEST(Options, ParallelFromTheFlagOrTheEnvironment) {
  const struct {
    std::optional<std::string> env;
    bool expected;
  } cases[] = {{std::nullopt, false}, {"", false},   {"0", false},
               {"1", true},           {"yes", true}, {"00", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("(unset)"));
    std::map<std::string, std::string> env;
    if (c.env) env["VTQ_PARALLEL"] = *c.env;
    EXPECT_EQ(parse_ok({}, env).parallel, c.expected);
    // The flag can only turn the option on, so it has to win for each value of the variable, "0"
    // included.
    EXPECT_TRUE(parse_ok({"--parallel"}, env).parallel);
    EXPECT_TRUE(parse_ok({"--par"}, env).parallel);
  }
  // The flag takes no value, so even a plausible "=1" is a usage error.
  EXPECT_EQ(OptionParser(env_of({})).parse({"--parallel=1"}).exit_status, 2);
}

// The address is kept as the text that was given, whether a bare port or host and port. An empty
// variable means off, just like an unset one.
TEST(Options, StatusPageIsOffUnlessAnAddressIsGiven) {
  EXPECT_EQ(parse_ok({}, {}).status, std::nullopt);
  EXPECT_EQ(parse_ok({}, {{"VTQ_STATUS", ""}}).status, std::nullopt);
  EXPECT_EQ(parse_ok({}, {{"VTQ_STATUS", "9100"}}).status, "9100");
  EXPECT_EQ(parse_ok({"--status", "0.0.0.0:9100"}, {{"VTQ_STATUS", "9100"}}).status,
            "0.0.0.0:9100");
  EXPECT_EQ(parse_ok({"--st=0"}).status, "0");
  // "--s" now names both --server and --status.
  EXPECT_EQ(OptionParser(env_of({})).parse({"--s", "x"}).exit_status, 2);
}

TEST(Options, ScreenSizesFromTheFlagOrTheEnvironment) {
  using Sizes = std::vector<std::pair<int, int>>;
  // The outer parentheses are needed: the preprocessor does not group by braces, so the comma
  // between the two numbers would otherwise split the macro's arguments.
  EXPECT_EQ(parse_ok({}).screen_sizes, (Sizes{{1080, 2400}}));
  EXPECT_EQ(parse_ok({}, {{"VTQ_SCREEN_SIZES", ""}}).screen_sizes, (Sizes{{1080, 2400}}));
  // A blank after the comma is accepted, and the sizes keep the order of the list.
  EXPECT_EQ(parse_ok({}, {{"VTQ_SCREEN_SIZES", "1080x2400, 1440x3200"}}).screen_sizes,
            (Sizes{{1080, 2400}, {1440, 3200}}));
  EXPECT_EQ(parse_ok({"--screen-sizes=720x1600"}, {{"VTQ_SCREEN_SIZES", "1x1"}}).screen_sizes,
            (Sizes{{720, 1600}}));
  // A malformed list is refused whether it comes from the flag or the environment, and only
  // when it would be used.
  OptionParser parser(env_of({{"VTQ_SCREEN_SIZES", "1080*2400"}}));
  // The three rows fail for different reasons: "*" in place of "x", an empty entry after the last
  // comma, and a zero width. The message names the variable or the flag, depending on where the
  // bad list came from.
  for (const auto& [args, source, value] :
       std::vector<std::tuple<std::vector<std::string>, std::string, std::string>>{
           {{}, "VTQ_SCREEN_SIZES", "1080*2400"},
           {{"--screen-sizes", "1080x2400,"}, "argument --screen-sizes", "1080x2400,"},
           {{"--screen-sizes", "0x2400"}, "argument --screen-sizes", "0x2400"}}) {
    ParseOutcome o = parser.parse(args);
    EXPECT_EQ(o.exit_status, 2);
    EXPECT_NE(o.err.find(source + ": invalid screen size list: '" + value + "'"), std::string::npos)
        << o.err;
  }
  // The same parser as above, with the malformed variable still in place: a good flag replaces it,
  // so it is not judged.
  EXPECT_EQ(parser.parse({"--screen-sizes", "1080x2400"}).exit_status, 0);
}

TEST(Options, SizesAreReadAsJournaldReadsThem) {
  // Units are powers of 1024, so "1.5G" is 1073741824 + 536870912 = 1610612736 bytes. The largest
  // whole T value that fits 64 bits is 16777215T, which is 2^64 - 2^40. A fraction needs digits
  // after the point and a unit. Units are a single capital letter with no blank before it.
  constexpr std::uint64_t KiB = 1024, MiB = KiB * 1024, GiB = MiB * 1024, TiB = GiB * 1024;
  const struct {
    const char* text;
    std::optional<std::uint64_t> bytes;
  } cases[] = {
      {"0", 0},
      {"1048576", MiB},
      {"4K", 4 * KiB},
      {"500M", 500 * MiB},
      {"20G", 20 * GiB},
      {"1.5G", GiB + GiB / 2},
      {"2T", 2 * TiB},
      {"16777215T", 16777215 * TiB},
      {"16777216T", std::nullopt},  // 2^64 bytes
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"G", std::nullopt},
      {"-1G", std::nullopt},
      {"1.5", std::nullopt},
      {"1.G", std::nullopt},
      {"20GB", std::nullopt},
      {"20g", std::nullopt},
      {"20 G", std::nullopt},
      {"1P", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_size(c.text), c.bytes);
  }
}

TEST(Options, DataLimitsFromTheFlagsOrTheEnvironment) {
  // nullopt stands for "not given" and is distinct from 0, which the error text below describes as
  // no limit.
  EXPECT_EQ(parse_ok({}).max_data_size, std::nullopt);
  EXPECT_EQ(parse_ok({}).min_free_space, std::nullopt);
  const auto both = parse_ok({}, {{"VTQ_MAX_DATA_SIZE", "500M"}, {"VTQ_MIN_FREE_SPACE", "0"}});
  // 500 * 2^20 = 524288000, which still fits a 32-bit unsigned int, so the shift does not
  // overflow.
  EXPECT_EQ(both.max_data_size, 500u << 20);
  EXPECT_EQ(both.min_free_space, 0u);
  // An empty value means the default; the flag wins over the environment.
  EXPECT_EQ(parse_ok({}, {{"VTQ_MAX_DATA_SIZE", ""}}).max_data_size, std::nullopt);
  // The malformed variable raises no error here because the flag replaces it before it is judged.
  EXPECT_EQ(parse_ok({"--max-data-size", "1G"}, {{"VTQ_MAX_DATA_SIZE", "bad"}}).max_data_size,
            1u << 30);
  // An empty flag value means the default, not "look at the environment": the 1G in the variable
  // is ignored.
  EXPECT_EQ(parse_ok({"--min-free-space="}, {{"VTQ_MIN_FREE_SPACE", "1G"}}).min_free_space,
            std::nullopt);

  // This parser carries a malformed variable into each row, which also fixes the order of checks:
  // a bad --max-data-size and an ambiguous prefix are reported ahead of it, and it shows up only
  // when the arguments are fine.
  OptionParser parser(env_of({{"VTQ_MIN_FREE_SPACE", "lots"}}));
  const struct {
    std::vector<std::string> args;
    std::string error;
  } errors[] = {
      {{"--max-data-size", "20GB"},
       "argument --max-data-size: invalid size: '20GB' (e.g. 500M, 20G, 0 for no limit)"},
      // A malformed environment value is as wrong as a malformed flag.
      {{}, "argument --min-free-space: invalid size: 'lots' (e.g. 500M, 20G, 0 for no limit)"},
      {{"--m", "1G"}, "ambiguous option: --m could match --max-data-size, --min-free-space"},
  };
  for (const auto& c : errors) {
    SCOPED_TRACE(c.error);
    const ParseOutcome o = parser.parse(c.args);
    EXPECT_FALSE(o.options);
    EXPECT_EQ(o.exit_status, 2);
    // The whole text is compared, so exactly one error line may follow the usage, even when two
    // values are wrong.
    EXPECT_EQ(o.err, parser.usage() + "vtq-agent: error: " + c.error + "\n");
  }
}

TEST(Options, HelpAndVersionEndWithStatusZero) {
  OptionParser parser(env_of({}));
  // Unknown arguments are collected and not refused on the spot, so --version after --bogus still
  // prints the version and leaves err empty.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--version"}, {"--vers"}, {"--bogus", "--version"}}) {
    ParseOutcome o = parser.parse(args);
    EXPECT_FALSE(o.options);
    EXPECT_EQ(o.exit_status, 0);
    EXPECT_EQ(o.out, "0.1.1\n");
    EXPECT_EQ(o.err, "");
  }
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--help"}, {"--he"}, {"--token", "x", "-h"}}) {
    ParseOutcome o = parser.parse(args);
    EXPECT_FALSE(o.options);
    EXPECT_EQ(o.exit_status, 0);
    EXPECT_TRUE(o.out.starts_with("usage: vtq-agent [-h]")) << o.out;
    // Fragments are matched so that the layout around them may change, but a line break placed
    // inside one of them would fail the test.
    for (const char* text :
         {"Vornelle Tolvek 采集节点", "云端地址，默认连官方服务器；私有部署才需要填", "节点令牌",
          "adb 可执行文件路径", "本地数据目录", "ADBKeyboard 输入法 id，中文搜索词依赖它",
          "跳过 TLS 校验（仅自签证书时用）", "--data-dir DATA_DIR", "--status ADDRESS"}) {
      EXPECT_NE(o.out.find(text), std::string::npos) << text;
    }
  }
}

TEST(Options, UsageErrorsEndWithStatusTwo) {
  OptionParser parser(env_of({}));
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Something that looks like an option is not taken as a value, so "--token --insecure" lacks an
  // argument. After "--" the rest is positional, and since the program takes no positionals,
  // "--token" is then unrecognized. Unknown arguments are reported together in their order:
  // "stray" and "-x" are named, while "--token t" between them is consumed.
  const std::vector<Case> cases = {
      {{"--i"}, "ambiguous option: --i could match --ime, --insecure"},
      {{"--i=x"}, "ambiguous option: --i could match --ime, --insecure"},
      {{"--bogus"}, "unrecognized arguments: --bogus"},
      {{"stray", "--token", "t", "-x"}, "unrecognized arguments: stray -x"},
      {{"--", "--token"}, "unrecognized arguments: --token"},
      {{"--token"}, "argument --token: expected one argument"},
      {{"--token", "--insecure"}, "argument --token: expected one argument"},
      {{"--data-dir", "-q"}, "argument --data-dir: expected one argument"},
      {{"--insecure=yes"}, "argument --insecure: ignored explicit argument 'yes'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ParseOutcome o = parser.parse(c.args);
    EXPECT_FALSE(o.options);
    EXPECT_EQ(o.exit_status, 2);
    EXPECT_EQ(o.out, "");
    // The error goes to err with the full usage before it; out stays empty, unlike for help, which
    // prints to out.
    EXPECT_EQ(o.err, parser.usage() + "vtq-agent: error: " + c.error + "\n");
  }
  EXPECT_TRUE(parser.usage().starts_with("usage: vtq-agent [-h] [--server SERVER]"));
}

}  // namespace
}  // namespace vtq
