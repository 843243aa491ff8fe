/*
 * Parses the node's command line in two passes. classify turns each argument into a Token, looking
 * its name up in the OPTIONS table; OptionParser::parse then walks the tokens, pairs options with
 * their values and lays them over the defaults that the constructor read from the environment.
 * Size limits and screen sizes stay text until the walk ends, so a command-line value replaces the
 * environment's before either is checked. Results, help text and usage errors all come back in a
 * ParseOutcome; nothing here prints or exits.
 */
#include "agent/shell/options.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>

#include "agent/screen/display_facts.h"

namespace vtq {
namespace {

enum class Dest {
  kHelp,
  kServer,
  kToken,
  kAdb,
  kDataDir,
  kIme,
  kInsecure,
  kParallel,
  kStatus,
  kScreenSizes,
  kMaxDataSize,
  kMinFreeSpace,
  kVersion
};

// A row's metavar decides how parse treats it: empty makes it a switch, anything else makes it
// demand a value.
struct OptionDef {
  std::string_view flag;     // long form
  std::string_view metavar;  // empty: a flag without value
  std::string_view help;
  Dest dest;
};

// The --help row must stay first, because classify takes OPTIONS[0] for "-h". Row order is also
// the order of the usage text, the help text and the candidates in an ambiguity error.
constexpr std::array<OptionDef, 13> OPTIONS = {{
    {"--help", "", "显示帮助并退出", Dest::kHelp},
    {"--server", "SERVER", "云端地址，默认连官方服务器；私有部署才需要填", Dest::kServer},
    {"--token", "TOKEN", "节点令牌", Dest::kToken},
    {"--adb", "ADB", "adb 可执行文件路径", Dest::kAdb},
    {"--data-dir", "DATA_DIR", "本地数据目录", Dest::kDataDir},
    {"--ime", "IME", "ADBKeyboard 输入法 id，中文搜索词依赖它", Dest::kIme},
    {"--insecure", "", "跳过 TLS 校验（仅自签证书时用）", Dest::kInsecure},
    {"--parallel", "", "所有可用手机同时采集（默认一次只用一台）", Dest::kParallel},
    {"--status", "ADDRESS",
     "在 端口 或 主机:端口 上开状态页和监控指标（默认关闭；只写端口时仅本机可见）", Dest::kStatus},
    {"--screen-sizes", "SIZES",
     "接受的手机屏幕尺寸，逗号分隔的 宽x高（默认 1080x2400；其他尺寸须先核对页面规则）",
     Dest::kScreenSizes},
    {"--max-data-size", "SIZE",
     "运行目录最多占用的空间，如 500M、20G（默认取所在磁盘的 10%，至多 20G；0 为不限）",
     Dest::kMaxDataSize},
    {"--min-free-space", "SIZE", "数据目录所在磁盘至少留出的空间（默认 15%，至多 4G；0 为不限）",
     Dest::kMinFreeSpace},
    {"--version", "", "显示版本号并退出", Dest::kVersion},
}};

// "-5" or "-.5" are values, not options.
bool looks_negative_number(std::string_view arg) {
  if (arg.size() < 2 || arg[0] != '-') return false;
  bool digits = false, dot = false;
  for (char c : arg.substr(1)) {
    if (std::isdigit(static_cast<unsigned char>(c))) {
      digits = true;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      return false;
    }
  }
  // A digit is required, so "-." is no number; a second dot, as in "-1.2.3", has already failed
  // above.
  return digits;
}

// A lone "-" is not option-like, so it can be given as a value.
bool looks_like_option(std::string_view arg) {
  return arg.size() > 1 && arg[0] == '-' && !looks_negative_number(arg);
}

// One argument after classification.
struct Token {
  std::string text;
  const OptionDef* option = nullptr;  // null: a stray word or an unknown option
  // Text after the first '='. It may be present but empty: "--token=" sets an empty token, while
  // "--token" alone looks to the next argument.
  std::optional<std::string> explicit_value;
  bool option_like = false;  // may not serve as another option's value
};

struct UsageError {
  std::string message;
};

// Fails only on an ambiguous prefix. An unknown name passes with a null option, and parse reports
// it later. Since this pass covers the entire command line first, "--help --s" gives the ambiguity
// error and not the help text.
std::optional<UsageError> classify(const std::vector<std::string>& args, std::vector<Token>& out) {
  bool only_positionals = false;
  for (const auto& arg : args) {
    Token token{arg, nullptr, std::nullopt, false};
    if (only_positionals) {
      // Words after "--" keep a null option even when they spell a flag, so parse lists them as
      // unrecognized.
      out.push_back(token);
      continue;
    }
    if (arg == "--") {
      only_positionals = true;
      // Marked option-like so that "--token -- x" fails for want of a value instead of taking "--"
      // as the token.
      token.option_like = true;
      out.push_back(token);
      continue;
    }
    if (arg == "-h") {
      token.option = &OPTIONS[0];
      token.option_like = true;
    } else if (arg.size() > 2 && arg.starts_with("--")) {
      token.option_like = true;
      const auto eq = arg.find('=');
      // Without '=' eq is npos and substr keeps the whole argument.
      const std::string name = arg.substr(0, eq);
      if (eq != std::string::npos) token.explicit_value = arg.substr(eq + 1);
      std::vector<const OptionDef*> matches;
      for (const auto& opt : OPTIONS) {
        if (opt.flag == name) {
          // An exact name discards the prefix matches gathered so far, so a flag that is also the
          // beginning of another flag would stay usable.
          matches = {&opt};
          break;
        }
        // A unique prefix is enough: "--par" selects --parallel, while "--s" fits --server,
        // --status and --screen-sizes and is refused below. A new row can therefore make a prefix
        // ambiguous that worked before.
        if (opt.flag.starts_with(name)) matches.push_back(&opt);
      }
      if (matches.size() > 1) {
        std::string list;
        for (const auto* m : matches) {
          if (!list.empty()) list += ", ";
          list += m->flag;
        }
        return UsageError{"ambiguous option: " + name + " could match " + list};
      }
      if (matches.size() == 1) token.option = matches.front();
    } else {
      // Single-dash words end up here. "-x" cannot serve as a value, but "-5" can.
      token.option_like = looks_like_option(arg);
    }
    out.push_back(std::move(token));
  }
  return std::nullopt;
}

ParseOutcome usage_error(const OptionParser& parser, const std::string& message) {
  ParseOutcome outcome;
  outcome.exit_status = 2;
  outcome.err = parser.usage() + std::string(PROGRAM_NAME) + ": error: " + message + "\n";
  return outcome;
}

std::string invocation(const OptionDef& opt) {
  if (opt.dest == Dest::kHelp) return "-h, --help";
  std::string text(opt.flag);
  if (!opt.metavar.empty()) {
    text += ' ';
    text += opt.metavar;
  }
  return text;
}

// An empty text stands for the default; anything else must be a size.
std::optional<UsageError> read_size(std::string_view flag, const std::optional<std::string>& text,
                                    std::optional<std::uint64_t>& out) {
  // Cleared first, so absent and empty text both leave the limit absent, which means the default
  // and not "no limit".
  out.reset();
  if (!text || text->empty()) return std::nullopt;
  out = parse_size(*text);
  if (out) return std::nullopt;
  return UsageError{"argument " + std::string(flag) + ": invalid size: '" + *text +
                    "' (e.g. 500M, 20G, 0 for no limit)"};
}

}  // namespace

// Reads digits, an optional fraction and an optional unit, and must use up the whole text: ".5G",
// "5.", "20g" and "20GB" are all refused. For "1.5G", whole is 1 and shift 30, giving 1073741824;
// the fraction adds 5/10 of that, 536870912, for a total of 1610612736.
std::optional<std::uint64_t> parse_size(std::string_view text) {
  std::size_t i = 0;
  std::uint64_t whole = 0;
  const auto digit = [&](std::size_t at) {
    return at < text.size() && text[at] >= '0' && text[at] <= '9';
  };
  if (!digit(0)) return std::nullopt;
  for (; digit(i); ++i) {
    // Up to this bound whole * 10 + 9 still fits in 64 bits, so the next line cannot wrap whatever
    // the digit is.
    if (whole > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
    whole = whole * 10 + static_cast<std::uint64_t>(text[i] - '0');
  }
  std::string_view fraction;
  if (i < text.size() && text[i] == '.') {
    const std::size_t start = ++i;
    while (digit(i)) ++i;
    fraction = text.substr(start, i - start);
    if (fraction.empty()) return std::nullopt;
  }
  int shift = 0;
  if (i < text.size()) {
    constexpr std::string_view UNITS = "KMGT";
    const auto unit = UNITS.find(text[i]);
    if (unit == std::string_view::npos || i + 1 != text.size()) return std::nullopt;
    // The position in UNITS, 0 for K to 3 for T, becomes a shift of 10 to 40; M is at 1 and shifts
    // by 20.
    shift = 10 * static_cast<int>(unit + 1);
  }
  // A fraction of a byte means nothing.
  if (shift == 0 && !fraction.empty()) return std::nullopt;
  // Refuses a number whose top bits the shift would drop; with T the largest whole part is
  // 16777215.
  if (shift != 0 && whole > (std::numeric_limits<std::uint64_t>::max() >> shift))
    return std::nullopt;
  std::uint64_t bytes = whole << shift;
  // The fraction of the unit, truncated to whole bytes; nine digits are more than a byte of a
  // tebibyte needs.
  std::uint64_t numerator = 0, denominator = 1;
  // Builds the fraction as a ratio: "25" becomes 25/100. With no fraction it stays 0/1 and adds
  // nothing.
  for (char c : fraction.substr(0, 9)) {
    numerator = numerator * 10 + static_cast<std::uint64_t>(c - '0');
    denominator *= 10;
  }
  // The cast cuts off the remainder: "0.3K" is 307.2 bytes and counts as 307.
  const auto part = static_cast<std::uint64_t>(static_cast<long double>(numerator) /
                                               static_cast<long double>(denominator) *
                                               static_cast<long double>(std::uint64_t{1} << shift));
  if (bytes > std::numeric_limits<std::uint64_t>::max() - part) return std::nullopt;
  bytes += part;
  return bytes;
}

std::string default_server(const EnvLookup& env) {
  auto value = env("VTQ_DEFAULT_SERVER");
  if (value && !value->empty()) return *value;
  return std::string(DEFAULT_SERVER);
}

std::string default_server() {
  return default_server(process_env());
}

OptionParser::OptionParser(const EnvLookup& env) {
  auto server = env("VTQ_SERVER");
  // VTQ_SERVER wins over VTQ_DEFAULT_SERVER, which wins over the built-in address; an empty value
  // counts as unset at both steps.
  defaults_.server = (server && !server->empty()) ? *server : default_server(env);
  defaults_.token = env("VTQ_AGENT_TOKEN");
  defaults_.adb = env("ADB_PATH");
  // Set counts, even to an empty value.
  auto ime = env("ADB_KEYBOARD_IME");
  defaults_.ime = ime ? *ime : std::string(DEFAULT_IME);
  // Any non-empty value other than "0" turns parallel collection on.
  auto parallel = env("VTQ_PARALLEL");
  defaults_.parallel = parallel && !parallel->empty() && *parallel != "0";
  // An empty value leaves the page off.
  if (auto status = env("VTQ_STATUS"); status && !status->empty()) defaults_.status = *status;
  // An empty value keeps the default.
  if (auto sizes = env("VTQ_SCREEN_SIZES"); sizes && !sizes->empty()) screen_sizes_env_ = *sizes;
  // Kept as text because a constructor has no ParseOutcome to report a bad size in. An option on
  // the command line can still replace a bad value before it is checked.
  max_data_size_text_ = env("VTQ_MAX_DATA_SIZE");
  min_free_space_text_ = env("VTQ_MIN_FREE_SPACE");
  defaults_.proxy = proxy_settings(env);
}

// Wraps the option list at 80 columns, with continuation lines indented to start below the first
// option.
std::string OptionParser::usage() const {
  const std::string head = "usage: " + std::string(PROGRAM_NAME) + " ";
  const std::string indent(head.size(), ' ');
  std::string text = head;
  std::size_t column = head.size();
  bool first = true;
  for (const auto& opt : OPTIONS) {
    // Built piece by piece: GCC 12 at -O3 reports a false -Wrestrict on the one-expression form.
    std::string part = "[";
    part += opt.dest == Dest::kHelp ? std::string("-h") : invocation(opt);
    part += ']';
    // The extra 1 is the separating space, so a part that ends exactly in column 80 stays on the
    // line. A part moved to a new line gets the indent in place of that space.
    if (!first && column + 1 + part.size() > 80) {
      text += "\n" + indent;
      column = indent.size();
    } else if (!first) {
      text += ' ';
      ++column;
    }
    text += part;
    column += part.size();
    first = false;
  }
  return text + "\n";
}

std::string OptionParser::help() const {
  std::string text = usage() + "\n" + std::string(PARSER_DESCRIPTION) + "\n\noptions:\n";
  std::size_t width = 0;
  // The longest invocation sets the column of the help texts: "--min-free-space SIZE" has 21
  // characters, so they start after 2 + 21 + 2 = 25.
  for (const auto& opt : OPTIONS) width = std::max(width, invocation(opt).size());
  for (const auto& opt : OPTIONS) {
    std::string inv = invocation(opt);
    text += "  " + inv + std::string(width - inv.size() + 2, ' ') + std::string(opt.help) + "\n";
  }
  return text;
}

// Works from left to right, so a repeated option keeps its last value. --help and --version return
// at once, before stray words and sizes are judged, but an option error to their left comes first.
ParseOutcome OptionParser::parse(const std::vector<std::string>& args) const {
  std::vector<Token> tokens;
  if (auto error = classify(args, tokens)) return usage_error(*this, error->message);

  AgentOptions options = defaults_;
  std::optional<std::string> screen_sizes = screen_sizes_env_;
  std::string screen_sizes_source = "VTQ_SCREEN_SIZES";
  std::optional<std::string> max_data_size = max_data_size_text_;
  std::optional<std::string> min_free_space = min_free_space_text_;
  std::vector<std::string> extras;
  bool after_separator = false;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& token = tokens[i];
    // Only the first "--" is dropped; a second one is an ordinary word and lands in extras.
    if (!after_separator && token.text == "--" && token.option == nullptr) {
      after_separator = true;
      continue;
    }
    if (token.option == nullptr || after_separator) {
      extras.push_back(token.text);
      continue;
    }
    const OptionDef& opt = *token.option;
    if (opt.metavar.empty()) {
      // Switches refuse a value, so "--parallel=0" is an error and not a way to undo VTQ_PARALLEL.
      if (token.explicit_value)
        return usage_error(*this, "argument " + std::string(opt.flag) +
                                      ": ignored explicit argument '" + *token.explicit_value +
                                      "'");
      if (opt.dest == Dest::kHelp) return ParseOutcome{std::nullopt, 0, help(), ""};
      if (opt.dest == Dest::kVersion)
        return ParseOutcome{std::nullopt, 0, std::string(AGENT_VERSION) + "\n", ""};
      if (opt.dest == Dest::kParallel) {
        options.parallel = true;
      } else {
        // Only kInsecure gets here. A new row without a metavar would also land here and turn off
        // TLS checks unless it is handled above.
        options.insecure = true;
      }
      continue;
    }
    std::string value;
    if (token.explicit_value) {
      value = *token.explicit_value;
    } else if (i + 1 < tokens.size() && !tokens[i + 1].option_like) {
      // Advancing i consumes the value, so the loop does not see it again as a stray word. A value
      // such as "-x" must be written "--token=-x".
      value = tokens[++i].text;
    } else {
      return usage_error(*this, "argument " + invocation(opt).substr(0, opt.flag.size()) +
                                    ": expected one argument");
    }
    switch (opt.dest) {
      case Dest::kServer:
        options.server = value;
        break;
      case Dest::kToken:
        options.token = value;
        break;
      case Dest::kAdb:
        options.adb = value;
        break;
      case Dest::kDataDir:
        options.data_dir = value;
        break;
      case Dest::kIme:
        options.ime = value;
        break;
      case Dest::kStatus:
        options.status = value;
        break;
      case Dest::kScreenSizes:
        screen_sizes = value;
        screen_sizes_source = "argument --screen-sizes";
        break;
      case Dest::kMaxDataSize:
        max_data_size = value;
        break;
      case Dest::kMinFreeSpace:
        min_free_space = value;
        break;
      // Switches were handled above. A new option with a value needs its own case, or its value is
      // silently ignored.
      default:
        break;
    }
  }
  // Checked after the loop so that one error names all the stray words.
  if (!extras.empty()) {
    std::string list;
    for (const auto& e : extras) {
      if (!list.empty()) list += ' ';
      list += e;
    }
    return usage_error(*this, "unrecognized arguments: " + list);
  }
  // An empty environment text was dropped by the constructor, but an empty "--screen-sizes=" is
  // still checked here. With neither given, the default of AgentOptions stands.
  if (screen_sizes) {
    const auto sizes = parse_screen_size_list(*screen_sizes);
    if (!sizes)
      return usage_error(*this, screen_sizes_source + ": invalid screen size list: '" +
                                    *screen_sizes + "' (expected WxH[,WxH...], e.g. 1080x2400)");
    options.screen_sizes = *sizes;
  }
  // An empty option value still replaces the environment's text, so "--max-data-size=" brings back
  // the default limit.
  if (auto error = read_size("--max-data-size", max_data_size, options.max_data_size))
    return usage_error(*this, error->message);
  if (auto error = read_size("--min-free-space", min_free_space, options.min_free_space))
    return usage_error(*this, error->message);
  return ParseOutcome{options, 0, "", ""};
}

OptionParser build_parser() {
  return OptionParser(process_env());
}

}  // namespace vtq
