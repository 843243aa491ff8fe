#include "agent/screen/dump_reader.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <fstream>
#include <ostream>
#include <system_error>

#include "agent/text/display_space.h"
#include "agent/text/utf8.h"

// Debian's libexpat is built with DTD support; the amplification limits are declared under it.
#ifndef XML_DTD
#define XML_DTD 1
#endif
#include <expat.h>

namespace vtq {

namespace {

// Entity expansion: a dump never declares entities, so anything beyond a small amplification of
// the input is an attack (billion laughs) and is refused as malformed.
constexpr float MAX_ENTITY_AMPLIFICATION = 8.0f;
constexpr unsigned long long AMPLIFICATION_ACTIVATION_BYTES = 1ULL << 20;
// expat takes an int length; larger documents are fed in pieces.
constexpr std::size_t PARSE_CHUNK = 1U << 28;
// Size of the pieces a dump file is read in.
constexpr std::size_t READ_PIECE = 1U << 16;

// The zero-width characters clean_text drops.
constexpr char32_t ZERO_WIDTH_SPACE = 0x200B;
constexpr char32_t ZERO_WIDTH_NO_BREAK_SPACE = 0xFEFF;

std::string path_text(const std::filesystem::path& path) {
  return path.string();
}

int saturating_int(long long v) {
  return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

int floor_half_sum(int a, int b) {
  const long long sum = static_cast<long long>(a) + b;
  // Floor division, also right for negative sums (bounds never hold negatives, but Point may).
  return static_cast<int>(sum >= 0 ? sum / 2 : -((-sum + 1) / 2));
}

Point center_of(const Bounds& b) {
  if (b.size() != 4) {
    throw BoundsError("界面节点坐标应为 4 个数字，实际为 " + std::to_string(b.size()) + " 个");
  }
  return Point{floor_half_sum(b[0], b[2]), floor_half_sum(b[1], b[3])};
}

// ---- Streaming over the "node" elements of a document ----

struct Attrs {
  const char* text = nullptr;
  const char* content_desc = nullptr;
  const char* resource_id = nullptr;
  const char* class_name = nullptr;
  const char* clickable = nullptr;
  const char* selected = nullptr;
  const char* bounds = nullptr;
  const char* hint = nullptr;
};

// Picks the attributes the reader uses; the first occurrence wins (expat rejects duplicates).
Attrs pick_attrs(const XML_Char** atts) {
  Attrs a;
  for (const XML_Char** p = atts; *p; p += 2) {
    const char* name = *p;
    const char* value = p[1];
    switch (name[0]) {
      case 't':
        if (std::strcmp(name, "text") == 0) a.text = value;
        break;
      case 'c':
        if (std::strcmp(name, "content-desc") == 0)
          a.content_desc = value;
        else if (std::strcmp(name, "class") == 0)
          a.class_name = value;
        else if (std::strcmp(name, "clickable") == 0)
          a.clickable = value;
        break;
      case 'r':
        if (std::strcmp(name, "resource-id") == 0) a.resource_id = value;
        break;
      case 's':
        if (std::strcmp(name, "selected") == 0) a.selected = value;
        break;
      case 'b':
        if (std::strcmp(name, "bounds") == 0) a.bounds = value;
        break;
      case 'h':
        if (std::strcmp(name, "hint") == 0) a.hint = value;
        break;
      default:
        break;
    }
  }
  return a;
}

std::string_view view(const char* s) {
  return s ? std::string_view(s) : std::string_view();
}
std::string cleaned(const char* s) {
  return s ? clean_text(s) : std::string();
}
bool is_true(const char* s) {
  return s && std::strcmp(s, "true") == 0;
}

// Feeds one document to expat piece by piece. The first complaint is kept; later pieces are
// ignored, so a caller can go on checking the rest of the file's encoding.
class Parser {
 public:
  Parser() : parser_(XML_ParserCreate("UTF-8")) {
    if (!parser_) throw std::bad_alloc();
    XML_SetBillionLaughsAttackProtectionMaximumAmplification(parser_, MAX_ENTITY_AMPLIFICATION);
    XML_SetBillionLaughsAttackProtectionActivationThreshold(parser_,
                                                            AMPLIFICATION_ACTIVATION_BYTES);
  }
  ~Parser() { XML_ParserFree(parser_); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  XML_Parser get() const { return parser_; }
  const std::string& error() const { return error_; }

  void feed(std::string_view piece, bool last) {
    if (!error_.empty()) return;
    // XML never holds U+0000. Refusing it here also keeps expat from taking "<\0" for UTF-16
    // although the text is read as UTF-8.
    if (const void* nul = piece.empty() ? nullptr : std::memchr(piece.data(), 0, piece.size())) {
      error_ = "NUL 字符 (第 " +
               std::to_string(offset_ + static_cast<std::size_t>(static_cast<const char*>(nul) -
                                                                 piece.data())) +
               " 字节)";
      return;
    }
    offset_ += piece.size();
    do {
      // expat takes an int length; larger pieces go in parts.
      const std::size_t n = std::min(PARSE_CHUNK, piece.size());
      const bool final = last && n == piece.size();
      if (XML_Parse(parser_, piece.data(), static_cast<int>(n), final ? 1 : 0) != XML_STATUS_OK) {
        error_ = std::string(XML_ErrorString(XML_GetErrorCode(parser_))) + " (第 " +
                 std::to_string(XML_GetCurrentLineNumber(parser_)) + " 行第 " +
                 std::to_string(XML_GetCurrentColumnNumber(parser_) + 1) + " 列)";
        return;
      }
      piece.remove_prefix(n);
    } while (!piece.empty());
  }

 private:
  XML_Parser parser_;
  std::string error_;
  std::size_t offset_ = 0;
};

// Calls on_node with the attributes of every "node" element. Exceptions must not unwind through
// expat's C frames: the handler parks them and stops the parse.
template <class OnNode>
class NodeVisitor {
 public:
  explicit NodeVisitor(OnNode& on_node) : on_node_(on_node) {
    XML_SetUserData(parser_.get(), this);
    XML_SetStartElementHandler(parser_.get(), &NodeVisitor::start);
  }
  void feed(std::string_view piece, bool last) { parser_.feed(piece, last); }

  // Raises what the parse met: a parked exception, else the parse error.
  void finish(const std::filesystem::path* path) {
    if (failure_) std::rethrow_exception(failure_);
    if (parser_.error().empty()) return;
    std::string message = "界面文件不是有效的 XML";
    if (path) message.append(" ").append(path_text(*path));
    message.append(": ").append(parser_.error());
    throw DumpParseError(message);
  }

 private:
  static void start(void* data, const XML_Char* name, const XML_Char** atts) {
    auto* self = static_cast<NodeVisitor*>(data);
    if (std::strcmp(name, "node") != 0) return;
    try {
      self->on_node_(atts);
    } catch (...) {
      self->failure_ = std::current_exception();
      XML_StopParser(self->parser_.get(), XML_FALSE);
    }
  }

  Parser parser_;
  OnNode& on_node_;
  std::exception_ptr failure_;
};

void require_utf8(std::string_view xml) {
  if (!is_valid_utf8(xml)) throw DumpEncodingError("界面文件不是有效的 UTF-8 文本");
}

DumpReadError read_failure(const std::filesystem::path& path, const std::string& why) {
  return DumpReadError("无法读取界面文件: " + path_text(path) + ": " + why);
}

// Length of the longest prefix of buffer[0, n) that does not end inside a UTF-8 sequence.
std::size_t whole_characters(const char* buffer, std::size_t n) {
  for (std::size_t back = 1; back <= 4 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(buffer[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: look further back
    const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > back ? n - back : n;
  }
  return n;  // malformed either way; the validator reports it
}

// Reads a dump file in pieces that end on whole characters, checking each to be UTF-8, and hands
// them to sink(piece, last). Memory stays flat whatever the file's size: no buffer the size of
// the file is allocated. A reading or encoding error anywhere is raised at once.
template <class Sink>
void stream_dump_file(const std::filesystem::path& path, Sink&& sink) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) throw read_failure(path, "这是一个目录");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw read_failure(path, std::strerror(errno));
  char buffer[READ_PIECE];
  std::size_t kept = 0;
  for (;;) {
    in.read(buffer + kept, static_cast<std::streamsize>(sizeof buffer - kept));
    if (in.bad()) throw read_failure(path, std::strerror(errno));
    const std::size_t filled = kept + static_cast<std::size_t>(in.gcount());
    const bool last = !in;  // a short read: end of file
    const std::size_t whole = last ? filled : whole_characters(buffer, filled);
    if (!is_valid_utf8(std::string_view(buffer, whole))) {
      throw DumpEncodingError("界面文件不是有效的 UTF-8 文本: " + path_text(path));
    }
    sink(std::string_view(buffer, whole), last);
    if (last) return;
    kept = filled - whole;
    std::memmove(buffer, buffer + whole, kept);
  }
}

template <class OnNode>
void for_each_node(std::string_view xml, OnNode& on_node) {
  require_utf8(xml);
  NodeVisitor<OnNode> visitor(on_node);
  visitor.feed(xml, true);
  visitor.finish(nullptr);
}

template <class OnNode>
void for_each_node_in_file(const std::filesystem::path& path, OnNode& on_node) {
  NodeVisitor<OnNode> visitor(on_node);
  stream_dump_file(path,
                   [&visitor](std::string_view piece, bool last) { visitor.feed(piece, last); });
  visitor.finish(&path);
}

UiNode make_ui_node(const Attrs& a) {
  UiNode node;
  node.text = cleaned(a.text);
  node.content_desc = cleaned(a.content_desc);
  node.resource_id = view(a.resource_id);
  node.class_name = view(a.class_name);
  node.clickable = is_true(a.clickable);
  node.selected = is_true(a.selected);
  node.bounds = parse_bounds(a.bounds);
  return node;
}

// Node handlers shared by the in-memory and the file forms.
auto ui_node_collector(std::vector<UiNode>& nodes) {
  return [&nodes](const XML_Char** atts) {
    const Attrs a = pick_attrs(atts);
    if (a.bounds && *a.bounds) nodes.push_back(make_ui_node(a));
  };
}

auto id_lookup(std::optional<IdLookupNode>& found, std::string_view wanted_id) {
  // The whole document is parsed even after a match, so a malformed tail is still an error.
  return [&found, wanted_id](const XML_Char** atts) {
    if (found) return;
    const Attrs a = pick_attrs(atts);
    if (!resource_id_matches(view(a.resource_id), wanted_id)) return;
    IdLookupNode node;
    node.text = cleaned(a.text);
    node.hint = cleaned(a.hint);
    node.content_desc = cleaned(a.content_desc);
    if (a.bounds) {
      node.bounds = std::string(a.bounds);
      // Bounds that do not hold four numbers give no centre rather than failing the lookup.
      const Bounds numbers = parse_bounds(a.bounds);
      if (numbers.size() == 4) node.center = center_of(numbers);
    }
    node.resource_id = view(a.resource_id);
    found = std::move(node);
  };
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const Point& p) {
  return os << '(' << p.x << ", " << p.y << ')';
}

std::string clean_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (is_display_whitespace(c)) {
        pending_space = !out.empty();
      } else {
        if (pending_space) out.push_back(' ');
        pending_space = false;
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    // Bytes that are not UTF-8 are passed through as they are.
    const DecodedCodePoint decoded = decode_utf8_at(text, i);
    if (decoded.valid && (decoded.code_point == ZERO_WIDTH_SPACE ||
                          decoded.code_point == ZERO_WIDTH_NO_BREAK_SPACE)) {
      i += decoded.length;  // removed before whitespace is collapsed, so it never splits a run
      continue;
    }
    if (decoded.valid && is_display_whitespace(decoded.code_point)) {
      pending_space = !out.empty();
      i += decoded.length;
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(text.substr(i, decoded.length));
    i += decoded.length;
  }
  return out;
}

Bounds parse_bounds(std::string_view bounds_text) {
  Bounds numbers;
  numbers.reserve(4);
  long long value = 0;
  bool in_run = false;
  std::size_t i = 0;
  while (i < bounds_text.size()) {
    int digit = -1;
    const auto c = static_cast<unsigned char>(bounds_text[i]);
    if (c < 0x80) {
      if (c >= '0' && c <= '9') digit = c - '0';
      ++i;
    } else {
      const DecodedCodePoint decoded = decode_utf8_at(bounds_text, i);
      i += decoded.length;
      const auto cp = static_cast<UChar32>(decoded.code_point);
      if (decoded.valid && u_charType(cp) == U_DECIMAL_DIGIT_NUMBER) digit = u_charDigitValue(cp);
    }
    if (digit >= 0) {
      value = std::min<long long>(value * 10 + digit, INT_MAX);
      in_run = true;
    } else if (in_run) {
      numbers.push_back(saturating_int(value));
      value = 0;
      in_run = false;
    }
  }
  if (in_run) numbers.push_back(saturating_int(value));
  return numbers;
}

Point bounds_center(std::string_view bounds_text) {
  return center_of(parse_bounds(bounds_text));
}

bool resource_id_matches(std::string_view actual_id, std::string_view wanted_id) {
  return actual_id.ends_with(wanted_id);  // equality is the full-length suffix
}

std::string read_dump_file(const std::filesystem::path& path) {
  std::string bytes;
  std::error_code ec;
  const auto expected = std::filesystem::file_size(path, ec);
  if (!ec) bytes.reserve(static_cast<std::size_t>(expected));
  stream_dump_file(path, [&bytes](std::string_view piece, bool) { bytes.append(piece); });
  return bytes;
}

std::vector<UiNode> parse_ui_nodes(std::string_view xml) {
  std::vector<UiNode> nodes;
  auto on_node = ui_node_collector(nodes);
  for_each_node(xml, on_node);
  return nodes;
}

std::optional<IdLookupNode> parse_node_by_resource_id(std::string_view xml,
                                                      std::string_view wanted_id) {
  std::optional<IdLookupNode> found;
  auto on_node = id_lookup(found, wanted_id);
  for_each_node(xml, on_node);
  return found;
}

bool xml_parses(std::string_view xml) {
  require_utf8(xml);
  Parser parser;
  parser.feed(xml, true);
  return parser.error().empty();
}

std::optional<IdLookupNode> find_node_by_resource_id(const std::filesystem::path& dump_path,
                                                     std::string_view wanted_id) {
  std::optional<IdLookupNode> found;
  auto on_node = id_lookup(found, wanted_id);
  for_each_node_in_file(dump_path, on_node);
  return found;
}

std::vector<UiNode> collect_ui_nodes(const std::filesystem::path& dump_path) {
  std::vector<UiNode> nodes;
  auto on_node = ui_node_collector(nodes);
  for_each_node_in_file(dump_path, on_node);
  return nodes;
}

std::optional<UiNode> find_first_ui_node(const std::filesystem::path& dump_path,
                                         const std::function<bool(const UiNode&)>& predicate) {
  for (UiNode& node : collect_ui_nodes(dump_path)) {
    if (predicate(node)) return std::move(node);
  }
  return std::nullopt;
}

const std::string& display_value(const UiNode& node) {
  return node.text.empty() ? node.content_desc : node.text;
}

std::optional<Point> find_node_center_any_text(const std::filesystem::path& dump_path,
                                               std::span<const std::string_view> texts) {
  for (const UiNode& node : collect_ui_nodes(dump_path)) {
    const std::string& value = display_value(node);
    if (std::find(texts.begin(), texts.end(), value) != texts.end()) return center_of(node.bounds);
  }
  return std::nullopt;
}

std::optional<Point> find_node_center_any_text(const std::filesystem::path& dump_path,
                                               std::initializer_list<std::string_view> texts) {
  return find_node_center_any_text(dump_path, std::span(texts.begin(), texts.size()));
}

std::optional<Point> center_from_node(const UiNode* node) {
  if (!node) return std::nullopt;
  return center_of(node->bounds);
}

std::optional<Point> center_from_node(const std::optional<UiNode>& node) {
  return center_from_node(node ? &*node : nullptr);
}

Point center_from_node(const UiNode& node) {
  return center_of(node.bounds);
}

std::int64_t node_area(const UiNode& node) {
  const Bounds& b = node.bounds;
  if (b.size() != 4) {
    throw BoundsError("界面节点坐标应为 4 个数字，实际为 " + std::to_string(b.size()) + " 个");
  }
  const std::int64_t w = std::max<std::int64_t>(0, std::int64_t{b[2]} - b[0]);
  const std::int64_t h = std::max<std::int64_t>(0, std::int64_t{b[3]} - b[1]);
  return w * h;
}

bool is_valid_ui_xml(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (!std::filesystem::exists(status)) return false;
  if (std::filesystem::is_regular_file(status) && std::filesystem::file_size(path, ec) == 0 && !ec)
    return false;
  Parser parser;
  std::size_t size = 0;
  stream_dump_file(path, [&](std::string_view piece, bool last) {
    size += piece.size();
    parser.feed(piece, last);
  });
  return size > 0 && parser.error().empty();
}

bool ui_xml_contains(const std::filesystem::path& dump_path,
                     std::span<const std::string_view> keywords) {
  const std::string text = read_dump_file(dump_path);
  for (std::string_view keyword : keywords) {
    if (text.find(keyword) != std::string::npos) return true;
  }
  return false;
}

bool ui_xml_contains(const std::filesystem::path& dump_path,
                     std::initializer_list<std::string_view> keywords) {
  return ui_xml_contains(dump_path, std::span(keywords.begin(), keywords.size()));
}

}  // namespace vtq
