#include "agent/shell/options.h"

#include <algorithm>
#include <array>
#include <cctype>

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
  kVersion
};

struct OptionDef {
  std::string_view flag;     // long form
  std::string_view metavar;  // empty: a flag without value
  std::string_view help;
  Dest dest;
};

constexpr std::array<OptionDef, 11> OPTIONS = {{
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
  return digits;
}

bool looks_like_option(std::string_view arg) {
  return arg.size() > 1 && arg[0] == '-' && !looks_negative_number(arg);
}

// One argument after classification.
struct Token {
  std::string text;
  const OptionDef* option = nullptr;  // null: a stray word or an unknown option
  std::optional<std::string> explicit_value;
  bool option_like = false;  // may not serve as another option's value
};

struct UsageError {
  std::string message;
};

std::optional<UsageError> classify(const std::vector<std::string>& args, std::vector<Token>& out) {
  bool only_positionals = false;
  for (const auto& arg : args) {
    Token token{arg, nullptr, std::nullopt, false};
    if (only_positionals) {
      out.push_back(token);
      continue;
    }
    if (arg == "--") {
      only_positionals = true;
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
      const std::string name = arg.substr(0, eq);
      if (eq != std::string::npos) token.explicit_value = arg.substr(eq + 1);
      std::vector<const OptionDef*> matches;
      for (const auto& opt : OPTIONS) {
        if (opt.flag == name) {
          matches = {&opt};
          break;
        }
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

}  // namespace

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
}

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
  for (const auto& opt : OPTIONS) width = std::max(width, invocation(opt).size());
  for (const auto& opt : OPTIONS) {
    std::string inv = invocation(opt);
    text += "  " + inv + std::string(width - inv.size() + 2, ' ') + std::string(opt.help) + "\n";
  }
  return text;
}

ParseOutcome OptionParser::parse(const std::vector<std::string>& args) const {
  std::vector<Token> tokens;
  if (auto error = classify(args, tokens)) return usage_error(*this, error->message);

  AgentOptions options = defaults_;
  std::optional<std::string> screen_sizes = screen_sizes_env_;
  std::string screen_sizes_source = "VTQ_SCREEN_SIZES";
  std::vector<std::string> extras;
  bool after_separator = false;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& token = tokens[i];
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
        options.insecure = true;
      }
      continue;
    }
    std::string value;
    if (token.explicit_value) {
      value = *token.explicit_value;
    } else if (i + 1 < tokens.size() && !tokens[i + 1].option_like) {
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
      default:
        break;
    }
  }
  if (!extras.empty()) {
    std::string list;
    for (const auto& e : extras) {
      if (!list.empty()) list += ' ';
      list += e;
    }
    return usage_error(*this, "unrecognized arguments: " + list);
  }
  if (screen_sizes) {
    const auto sizes = parse_screen_size_list(*screen_sizes);
    if (!sizes)
      return usage_error(*this, screen_sizes_source + ": invalid screen size list: '" +
                                    *screen_sizes + "' (expected WxH[,WxH...], e.g. 1080x2400)");
    options.screen_sizes = *sizes;
  }
  return ParseOutcome{options, 0, "", ""};
}

OptionParser build_parser() {
  return OptionParser(process_env());
}

}  // namespace vtq
