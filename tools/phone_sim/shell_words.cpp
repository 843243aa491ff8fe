/*
 * Cuts a phone-shell line into simple commands in one pass from left to right. split_shell_line
 * builds up a word and a command: quotes and escapes feed the word, blanks close it, and an
 * operator closes the command and is stored as its separator. Substitutions are copied literally
 * and flagged. An unterminated quote or substitution throws, so the caller gets no partial result.
 */
#include "shell_words.h"

namespace vtq::sim {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

bool is_operator_start(char c) {
  return c == ';' || c == '&' || c == '|' || c == '\n' || c == '<' || c == '>' || c == '(' ||
         c == ')';
}

// End (one past) of the "$(...)", "${...}" or "`...`" that starts at `at`.
size_t substitution_end(std::string_view line, size_t at) {
  if (line[at] == '`') {
    const size_t close = line.find('`', at + 1);
    if (close == std::string_view::npos) throw ShellSyntaxError("unterminated quoted string");
    return close + 1;
  }
  const char open = line[at + 1];
  const char close = open == '(' ? ')' : '}';
  // Counts nested brackets of the same kind, starting on the opening one: in "$(a (b))" the depth
  // goes 1, 2, 1, 0, and the last ")" ends it.
  int depth = 0;
  for (size_t i = at + 1; i < line.size(); ++i) {
    if (line[i] == open) ++depth;
    if (line[i] == close && --depth == 0) return i + 1;
  }
  throw ShellSyntaxError(open == '(' ? "unterminated command substitution"
                                     : "unterminated parameter expansion");
}

}  // namespace

std::vector<ShellCommand> split_shell_line(std::string_view line) {
  std::vector<ShellCommand> commands;
  ShellCommand current;
  std::string word;
  bool in_word = false;  // a quoted empty string still makes a word

  auto end_word = [&] {
    if (in_word) current.argv.push_back(word);
    word.clear();
    in_word = false;
  };
  auto end_command = [&](std::string sep) {
    end_word();
    current.sep = std::move(sep);
    commands.push_back(std::move(current));
    // A moved-from command has unspecified contents, so it is replaced by a fresh one.
    current = ShellCommand{};
  };

  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == '\\') {
      // Leaves in_word alone, so a word broken across two lines stays one word.
      if (i + 1 < line.size() && line[i + 1] == '\n') {  // line continuation
        i += 2;
        continue;
      }
      if (i + 1 < line.size()) word += line[i + 1];
      in_word = true;
      i += 2;
    } else if (c == '\'') {
      const size_t close = line.find('\'', i + 1);
      if (close == std::string_view::npos) throw ShellSyntaxError("unterminated quoted string");
      word.append(line.substr(i + 1, close - i - 1));
      in_word = true;
      i = close + 1;
    } else if (c == '"') {
      in_word = true;
      ++i;
      for (;;) {
        if (i >= line.size()) throw ShellSyntaxError("unterminated quoted string");
        const char d = line[i];
        if (d == '"') {
          ++i;
          break;
        }
        if (d == '\\' && i + 1 < line.size()) {
          const char e = line[i + 1];
          // Within double quotes the backslash disappears before these four characters and a
          // newline; elsewhere it is kept, so "a\b" stays as written.
          if (e == '$' || e == '`' || e == '"' || e == '\\') {
            word += e;
            i += 2;
            continue;
          }
          if (e == '\n') {
            i += 2;
            continue;
          }
        }
        if (d == '$' || d == '`') current.expansion = true;
        word += d;
        ++i;
      }
    } else if (is_blank(c)) {
      end_word();
      ++i;
    } else if (c == '#' && !in_word) {  // comment up to the end of the line
      while (i < line.size() && line[i] != '\n') ++i;
    } else if (is_operator_start(c)) {
      // A doubled operator is one separator, but "|&" gives two, the second ending a command
      // without words.
      std::string sep(1, c);
      if ((c == '&' || c == '|' || c == ';' || c == '>' || c == '<') && i + 1 < line.size() &&
          line[i + 1] == c) {
        sep += c;
      }
      i += sep.size();
      end_command(std::move(sep));
    } else if ((c == '$' && i + 1 < line.size() && (line[i + 1] == '(' || line[i + 1] == '{')) ||
               c == '`') {
      // A substitution stays one literal piece of the word: "$(reboot)" is not split at '('.
      const size_t end = substitution_end(line, i);
      word.append(line.substr(i, end - i));
      current.expansion = true;
      in_word = true;
      i = end;
    } else {
      if (c == '$') current.expansion = true;
      word += c;
      in_word = true;
      ++i;
    }
  }
  end_word();
  // "reboot;" gives one command, with no empty one after it, yet an empty line still gives one
  // without words, so the result is never empty.
  if (!current.argv.empty() || commands.empty()) commands.push_back(std::move(current));
  return commands;
}

}  // namespace vtq::sim
