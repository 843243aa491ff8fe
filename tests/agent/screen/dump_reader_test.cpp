/*
 * Exercises the reader that turns UI hierarchy XML into nodes, from its text and bounds helpers up
 * to lookups by id, label or predicate. Tests on files write bytes through the DumpTest fixture
 * and hand the path to the reader, while the in-memory tests pass the bytes directly. Failures are
 * kept apart throughout: an unreadable file, bytes that are not UTF-8 and malformed XML each have
 * their own exception type. The last suite runs the same reader over stored dumps and is skipped
 * when their directory is absent.
 */
#include "agent/screen/dump_reader.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/text/display_space.h"
#include "agent/text/utf8.h"
#include "support/temp_dir.h"

namespace vtq {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each test, so files written by one test are not seen
// by another.
class DumpTest : public ::testing::Test {
 protected:
  // Calls that keep the default name replace the same file, so an earlier path then shows the
  // later content. The temporary stream closes at the end of its statement, which puts the bytes
  // on disk before the path is returned. Binary mode keeps line endings and odd bytes exactly as
  // given.
  fs::path write(const std::string& bytes, const std::string& name = "dump.xml") {
    fs::path p = dir_.path() / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // The body is inserted without escaping or checking, so a test can pass broken markup and get a
  // broken document.
  fs::path write_nodes(const std::string& body) {
    return write(
        "<?xml version='1.0' encoding='UTF-8' standalone='yes' ?><hierarchy rotation=\"0\">" +
        body + "</hierarchy>");
  }
  testing::TempDir dir_;
};

// ---- clean_text / parse_bounds / bounds_center / resource_id_matches ----

TEST(CleanText, CollapsesTheDisplayWhitespaceSetAndDropsZeroWidthCharacters) {
  struct Case {
    std::string in, out;
  };
  // In the first row the zero-width space goes, the two no-break spaces become one plain space,
  // and the blanks at both ends are trimmed, leaving "a b c".
  const std::vector<Case> cases = {
      {"  a\u200b b\u00a0\u00a0c \n", "a b c"},
      {"line one\nline two", "line one line two"},
      {"", ""},
      {" \t\r\n ", ""},
      {"a\u200bb", "ab"},  // removed, not turned into a space
      {"a\ufeffb", "ab"},
      {"a \u200b b", "a b"},         // removal happens before collapsing
      {"\u3000价格\u3000", "价格"},  // ideographic space is whitespace
      {"a\u001cb\u001fc", "a b c"},  // U+001C-001F are whitespace (unlike ICU's \s)
      {"a\u0085b\u1680c\u2000d\u200ae", "a b c d e"},
      {"a\u2028b\u2029c\u202fd\u205fe", "a b c d e"},
      {"a\u200cb\u180ec", "a\u200cb\u180ec"},  // not in the set: kept
      {"a\u001bb", "a\u001bb"},
      {"¥ 1\u00a0299", "¥ 1 299"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(clean_text(c.in), c.out);
  }
}

TEST(CleanText, WhitespacePredicateMatchesTheSet) {
  for (char32_t cp : {0x09, 0x0D, 0x1C, 0x1F, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028,
                      0x2029, 0x202F, 0x205F, 0x3000})
    EXPECT_TRUE(is_display_whitespace(cp)) << std::hex << static_cast<unsigned>(cp);
  for (char32_t cp :
       {0x08, 0x0E, 0x1B, 0x21, 0x84, 0x86, 0x200B, 0x200C, 0x2027, 0x202E, 0x2060, 0xFEFF, 0x3001})
    EXPECT_FALSE(is_display_whitespace(cp)) << std::hex << static_cast<unsigned>(cp);
}

TEST(CleanText, PassesInvalidBytesThrough) {
  // \xc2 announces a two-byte character but a space follows. That space must survive, so a broken
  // sequence may not swallow its neighbour.
  EXPECT_EQ(clean_text(std::string("a \xff\xc2 b", 6)), std::string("a \xff\xc2 b", 6));
}

TEST(ParseBounds, ReadsEveryDigitRun) {
  struct Case {
    std::string in;
    Bounds out;
  };
  // Anything that is not a digit only separates numbers, so the minus in "-5" is dropped and 5
  // remains. The count is not checked here; three or six numbers come back as they are. A run too
  // large for an int stops at INT_MAX. The last row spells "1" as \x31 because a plain 1 after
  // \xff would be read as part of the hex escape.
  const std::vector<Case> cases = {
      {"[0,84][1080,240]", {0, 84, 1080, 240}},
      {"[-5,10][20,30]", {5, 10, 20, 30}},
      {"", {}},
      {"[][]", {}},
      {"[1,2][3]", {1, 2, 3}},
      {"[1,2][3,4][5,6]", {1, 2, 3, 4, 5, 6}},
      {"[０,８４][１０８０,２４０]", {0, 84, 1080, 240}},  // full-width digits carry their values
      {"[٣,٤][12,13]", {3, 4, 12, 13}},                    // Arabic-Indic digits
      {"[007,0][1,1]", {7, 0, 1, 1}},
      {"[99999999999999999999999,1][2,3]", {INT_MAX, 1, 2, 3}},
      {"x\xff\x31", {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parse_bounds(c.in), c.out);
  }
}

TEST(BoundsCenter, RoundsDownAndNeedsFourNumbers) {
  // Each coordinate is the halved sum of its two edges: (84 + 240) / 2 = 162, and 5 / 2 gives 2.
  // In the INT_MAX row the sum of the two x values does not fit in a 32-bit int, so the addition
  // has to be done in a wider type.
  EXPECT_EQ(bounds_center("[0,84][1080,240]"), (Point{540, 162}));
  EXPECT_EQ(bounds_center("[0,0][5,5]"), (Point{2, 2}));
  EXPECT_EQ(bounds_center("[2147483647,0][2147483647,1]"), (Point{INT_MAX, 0}));
  for (const char* bad : {"", "[1,2][3]", "[1,2][3,4][5]"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(bounds_center(bad), BoundsError);
  }
}

TEST(ResourceIdMatches, EqualOrPlainSuffix) {
  EXPECT_TRUE(resource_id_matches("com.shizhuang.duapp:id/etSearch", "id/etSearch"));
  // An empty wanted id is a suffix of every id, including an empty one. Lookups with "" therefore
  // return the first node, even one that has no resource-id.
  EXPECT_TRUE(resource_id_matches("com.shizhuang.duapp:id/etSearch", ""));
  EXPECT_TRUE(resource_id_matches("", ""));
  EXPECT_TRUE(resource_id_matches("a:id/x", "a:id/x"));
  EXPECT_TRUE(resource_id_matches("a:id/xetSearch", "etSearch"));  // no boundary needed
  EXPECT_FALSE(resource_id_matches("id/etSearch", "com.shizhuang.duapp:id/etSearch"));
  EXPECT_FALSE(resource_id_matches("com.x:id/etSearchBox", "id/etSearch"));
  EXPECT_FALSE(resource_id_matches("", "id/etSearch"));
}

// ---- collect_ui_nodes ----

TEST_F(DumpTest, CollectsBoundedNodesInDocumentOrderWithTheirFields) {
  // Four nodes remain: the root, its first child, that child's bounded child and the sibling.
  // Elements with missing or empty bounds are dropped, as is the one not named "node". A dropped
  // element does not disturb the order of the rest.
  const fs::path p = write(
      "<?xml version='1.0' encoding='UTF-8'?>"
      "<node text=\" Root \" bounds=\"[0,0][1080,1920]\">"
      "  <node resource-id=\" com.x:id/a \" class=\"android.widget.TextView\" text=\"一&#10;二\""
      "        content-desc=\"d&amp;e\" clickable=\"true\" selected=\"True\" bounds=\"[1,2][3,4]\">"
      "    <node text=\"no bounds\"/>"
      "    <node text=\"empty bounds\" bounds=\"\"/>"
      "    <node text=\"child\" bounds=\"[5,6][7,8]\" selected=\"true\" clickable=\"TRUE\"/>"
      "  </node>"
      "  <other text=\"not a node\" bounds=\"[0,0][1,1]\"/>"
      "  <node text=\"sibling\" bounds=\"[1,2][3]\"/>"
      "</node>");
  const std::vector<UiNode> nodes = collect_ui_nodes(p);
  ASSERT_EQ(nodes.size(), 4u);
  EXPECT_EQ(nodes[0].text, "Root");
  // The reference &#10; puts a real newline into the attribute value, and text cleaning then turns
  // it into a space.
  EXPECT_EQ(nodes[1].text, "一 二");
  EXPECT_EQ(nodes[1].content_desc, "d&e");
  EXPECT_EQ(nodes[1].resource_id, " com.x:id/a ");  // as written
  EXPECT_EQ(nodes[1].class_name, "android.widget.TextView");
  EXPECT_TRUE(nodes[1].clickable);
  EXPECT_FALSE(nodes[1].selected);  // "True" is not "true"
  EXPECT_EQ(nodes[1].bounds, (Bounds{1, 2, 3, 4}));
  EXPECT_EQ(nodes[2].text, "child");
  EXPECT_FALSE(nodes[2].clickable);
  EXPECT_TRUE(nodes[2].selected);
  EXPECT_EQ(nodes[3].text, "sibling");
  EXPECT_EQ(nodes[3].bounds, (Bounds{1, 2, 3}));  // any bounds text is accepted
  EXPECT_EQ(nodes[3].resource_id, "");
  EXPECT_EQ(nodes[3].class_name, "");
}

TEST_F(DumpTest, ResolvesCharacterReferencesAndDeclaredEntities) {
  // Entities are resolved before the text is cleaned, so the ideographic space written as &#x3000;
  // ends up as one plain space.
  const fs::path p = write(
      "<!DOCTYPE h [<!ENTITY brand \"得物\">]>"
      "<h><node text=\"&brand;&#x3000;&lt;&#165;&gt;&quot;&apos;\" bounds=\"[0,0][1,1]\"/></h>");
  const auto nodes = collect_ui_nodes(p);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].text, "得物 <¥>\"'");
}

TEST_F(DumpTest, ReadsTheBytesAsUtf8WhateverTheDeclarationSays) {
  // The yen sign is stored as the two bytes C2 A5. Obeying the ISO-8859-1 declaration would turn
  // them into two characters. The leading byte order mark must not upset the parser either.
  const fs::path p = write(
      "\xEF\xBB\xBF<?xml version='1.0' encoding='ISO-8859-1'?>"
      "<h><node text=\"¥5\" bounds=\"[0,0][1,1]\"/></h>");
  const auto nodes = collect_ui_nodes(p);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].text, "¥5");
}

TEST_F(DumpTest, ReadsTheFileAfreshOnEveryCall) {
  const fs::path p = write_nodes("<node text=\"first\" bounds=\"[0,0][1,1]\"/>");
  EXPECT_EQ(collect_ui_nodes(p).at(0).text, "first");
  // This overwrites the same path, so a result cached by file name would still say "first" below.
  write_nodes("<node text=\"second\" bounds=\"[0,0][1,1]\"/>");
  EXPECT_EQ(collect_ui_nodes(p).at(0).text, "second");
  EXPECT_EQ(find_node_by_resource_id(p, "")->text, "second");
}

TEST_F(DumpTest, BadInputIsAReadingOrAParseError) {
  struct Case {
    const char* name;
    std::string bytes;
    bool encoding;  // a reading error for bad UTF-8, otherwise a parse error
  };
  const std::string ok = "<h><node text=\"x\" bounds=\"[0,0][1,1]\"/></h>";
  // The rows holding NUL bytes give an explicit length, since a string built from a bare literal
  // would end at the first NUL. The UTF-16 row counts as a parse error because each of its bytes
  // is plain ASCII and so valid UTF-8. The surrogate row encodes U+D800, and the one after it
  // U+110000, one past the last code point. The external entity must fail to parse instead of
  // pulling in a file.
  const std::vector<Case> cases = {
      {"empty", "", false},
      {"truncated", ok.substr(0, ok.size() - 3), false},
      {"not xml", "ERROR: could not get idle state.", false},
      {"two roots", ok + ok, false},
      {"undefined entity", "<h><node text=\"&nbsp;\" bounds=\"[0,0][1,1]\"/></h>", false},
      {"nul byte", std::string("<h>\0</h>", 8), false},
      {"external entity",
       "<!DOCTYPE h [<!ENTITY x SYSTEM \"/etc/hostname\">]>"
       "<h><node text=\"&x;\" bounds=\"[0,0][1,1]\"/></h>",
       false},
      {"latin-1 byte", "<h><node text=\"caf\xe9\" bounds=\"[0,0][1,1]\"/></h>", true},
      {"lone continuation", "<h>\x80</h>", true},
      {"overlong", "<h>\xc0\xaf</h>", true},
      {"surrogate", "<h>\xed\xa0\x80</h>", true},
      {"beyond U+10FFFF", "<h>\xf4\x90\x80\x80</h>", true},
      {"cut sequence at end", ok + "\xe4\xbd", true},
      {"utf-16", std::string("<\0h\0/\0>\0", 8), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = write(c.bytes);
    if (c.encoding) {
      EXPECT_THROW(collect_ui_nodes(p), DumpEncodingError);
      EXPECT_THROW(find_node_by_resource_id(p, "x"), DumpEncodingError);
      // The validity check still throws for bad UTF-8; only malformed XML turns into false.
      // Callers that expect a plain yes or no must allow for the exception.
      EXPECT_THROW(is_valid_ui_xml(p), DumpEncodingError);
      EXPECT_THROW(ui_xml_contains(p, {"x"}), DumpEncodingError);
    } else {
      EXPECT_THROW(collect_ui_nodes(p), DumpParseError);
      EXPECT_THROW(find_node_by_resource_id(p, "x"), DumpParseError);
      // The predicate accepts the first node it sees, yet the error must still surface. In the
      // truncated row that node is complete and the damage comes after it.
      EXPECT_THROW(find_first_ui_node(p, [](const UiNode&) { return true; }), DumpParseError);
      EXPECT_THROW(find_node_center_any_text(p, {"x"}), DumpParseError);
      EXPECT_FALSE(is_valid_ui_xml(p));
    }
  }
}

TEST_F(DumpTest, MissingFileIsAReadingError) {
  const fs::path p = dir_.path() / "absent.xml";
  EXPECT_THROW(collect_ui_nodes(p), DumpReadError);
  EXPECT_THROW(find_node_by_resource_id(p, "x"), DumpReadError);
  EXPECT_THROW(find_node_center_any_text(p, {"x"}), DumpReadError);
  EXPECT_THROW(ui_xml_contains(p, {"x"}), DumpReadError);
  EXPECT_THROW(collect_ui_nodes(dir_.path()), DumpReadError);  // a directory
  // EXPECT_THROW also accepts types derived from the one it names, so this block checks separately
  // that the exception is not a DumpEncodingError and that its message names the file.
  try {
    collect_ui_nodes(p);
  } catch (const DumpEncodingError&) {
    ADD_FAILURE() << "a missing file is not an encoding error";
  } catch (const DumpReadError& e) {
    EXPECT_NE(std::string(e.what()).find("absent.xml"), std::string::npos);
  }
}

TEST_F(DumpTest, EntityExpansionBombIsRefused) {
  std::string dtd = "<!DOCTYPE h [<!ENTITY e0 \"lol lol lol lol lol lol lol lol lol lol\">";
  // Each entity refers ten times to the one before it, so &e9; stands for 10^9 copies of e0, which
  // is 39 characters long. That is about 39 GB from a tiny file, so the reader has to stop before
  // expanding it.
  for (int i = 1; i <= 9; ++i) {
    dtd += "<!ENTITY e" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) dtd += "&e" + std::to_string(i - 1) + ";";
    dtd += "\">";
  }
  const fs::path p = write(dtd + "]><h><node text=\"&e9;\" bounds=\"[0,0][1,1]\"/></h>");
  EXPECT_THROW(collect_ui_nodes(p), DumpParseError);
  EXPECT_FALSE(is_valid_ui_xml(p));
}

TEST_F(DumpTest, DeepNestingIsReadInPreOrder) {
  // At this depth a reader that calls itself once per element could run out of stack.
  constexpr int depth = 20000;
  std::string xml;
  // An element takes at most 50 bytes here, closing tag included, so 60 per level avoids any
  // regrowth.
  xml.reserve(depth * 60);
  for (int i = 0; i < depth; ++i)
    xml +=
        "<node text=\"" + std::to_string(i) + "\" bounds=\"[0," + std::to_string(i) + "][9,9]\">";
  for (int i = 0; i < depth; ++i) xml += "</node>";
  const auto nodes = collect_ui_nodes(write(xml));
  ASSERT_EQ(nodes.size(), static_cast<std::size_t>(depth));
  EXPECT_EQ(nodes.front().text, "0");
  EXPECT_EQ(nodes.back().text, std::to_string(depth - 1));
  // Cutting 7 characters removes exactly one "</node>", which leaves the outermost element open.
  EXPECT_THROW(collect_ui_nodes(write(xml.substr(0, xml.size() - 7))), DumpParseError);
}

TEST_F(DumpTest, LargeFilesReadAlikeWhereverCharactersFallAcrossReadPieces) {
  // Texts of 1 to 4 byte characters at shifting offsets, so some straddle every piece boundary.
  std::string xml = "<h>";
  for (int i = 0; i < 3000; ++i) {
    xml += "<node text=\"" + std::string(static_cast<std::size_t>(i % 4), 'x') +
           "¥得物\U0001F600 " + std::to_string(i) + "\" bounds=\"[0," + std::to_string(i) +
           "][1,1]\"/>";
  }
  xml += "</h>";
  const auto from_file = collect_ui_nodes(write(xml));
  // The in-memory parse serves as the reference: both routes must give the same nodes in the same
  // order.
  const auto from_bytes = parse_ui_nodes(xml);
  ASSERT_EQ(from_file.size(), 3000u);
  ASSERT_EQ(from_bytes.size(), 3000u);
  for (std::size_t i = 0; i < from_file.size(); ++i) {
    ASSERT_EQ(from_file[i].text, from_bytes[i].text);
    ASSERT_EQ(from_file[i].bounds, from_bytes[i].bounds);
  }
  EXPECT_EQ(read_dump_file(dir_.path() / "dump.xml"), xml);
}

TEST_F(DumpTest, BadUtf8AnywhereOutranksAnEarlierParseError) {
  // The padding puts the bad byte far behind the broken tag. A reader that stopped at the first
  // parse error would miss it and report the wrong kind of failure, so the UTF-8 check has to run
  // to the end of the file.
  std::string tail(100000, ' ');
  const fs::path bad = write("<h><node></h>" + tail + "\xff");
  EXPECT_THROW(collect_ui_nodes(bad), DumpEncodingError);
  EXPECT_THROW(is_valid_ui_xml(bad), DumpEncodingError);
  // Here the XML itself is complete, and the fault is a three-byte character cut off after two
  // bytes at the end of the file.
  const fs::path cut = write("<h/>" + tail + "\xe5\xbe");
  EXPECT_THROW(collect_ui_nodes(cut), DumpEncodingError);
  const fs::path malformed = write("<h><node></h>" + tail);
  EXPECT_THROW(collect_ui_nodes(malformed), DumpParseError);
  EXPECT_FALSE(is_valid_ui_xml(malformed));
}

// ---- find_node_by_resource_id ----

TEST_F(DumpTest, IdLookupReturnsTheFirstMatchEvenWithoutBounds) {
  const fs::path p = write_nodes(
      "<node resource-id=\"com.shizhuang.duapp:id/etSearch\" text=\" 搜索 \" "
      "hint=\"\u00a0输入\u00a0\""
      "      content-desc=\"d\"/>"
      "<node resource-id=\"com.shizhuang.duapp:id/etSearch\" bounds=\"[0,84][1080,240]\"/>"
      "<node resource-id=\"com.shizhuang.duapp:id/buyButton\" bounds=\"[0,84][1080,240]\""
      "      class=\"android.widget.Button\"/>"
      "<node resource-id=\"com.shizhuang.duapp:id/empty\" bounds=\"\"/>"
      "<node resource-id=\"com.shizhuang.duapp:id/short\" bounds=\"[1,2][3]\"/>");
  // The first match wins although a later node with the same id has bounds. A caller that wants to
  // tap must check center, since a found node may have none.
  const auto first = find_node_by_resource_id(p, "id/etSearch");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "搜索");
  EXPECT_EQ(first->hint, "输入");
  EXPECT_EQ(first->content_desc, "d");
  EXPECT_FALSE(first->bounds);
  EXPECT_FALSE(first->center);
  EXPECT_EQ(first->resource_id, "com.shizhuang.duapp:id/etSearch");

  const auto buy = find_node_by_resource_id(p, "com.shizhuang.duapp:id/buyButton");
  ASSERT_TRUE(buy);
  EXPECT_EQ(buy->bounds, "[0,84][1080,240]");
  EXPECT_EQ(buy->center, (Point{540, 162}));
  EXPECT_EQ(buy->text, "");
  EXPECT_EQ(buy->hint, "");

  // Empty bounds stay an empty string, while a missing attribute leaves the optional unset, so the
  // two cases can be told apart.
  const auto empty = find_node_by_resource_id(p, "id/empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->bounds, "");
  EXPECT_FALSE(empty->center);

  // Too few numbers leave center unset here, where bounds_center would throw for the same text.
  const auto short_bounds = find_node_by_resource_id(p, "id/short");
  ASSERT_TRUE(short_bounds);
  EXPECT_EQ(short_bounds->bounds, "[1,2][3]");
  EXPECT_FALSE(short_bounds->center);

  EXPECT_EQ(find_node_by_resource_id(p, "")->resource_id, "com.shizhuang.duapp:id/etSearch");
  EXPECT_FALSE(find_node_by_resource_id(p, "id/missing"));
  // Bounded-node readers leave the unbounded and empty-bounds elements out.
  EXPECT_EQ(collect_ui_nodes(p).size(), 3u);
}

TEST_F(DumpTest, IdLookupStillFailsOnAMalformedTailAfterTheMatch) {
  // The match comes before the unclosed element, so the lookup may not return until the whole
  // document has been parsed.
  const fs::path p = write("<h><node resource-id=\"a:id/x\" bounds=\"[0,0][2,2]\"/><node></h>");
  EXPECT_THROW(find_node_by_resource_id(p, "id/x"), DumpParseError);
}

// ---- find_first_ui_node / find_node_center_any_text / center_from_node / node_area ----

TEST_F(DumpTest, FindsTheFirstNodeByPredicateAndByDisplayValue) {
  // A node's display value is its text, or its content-desc when the text is empty. The first node
  // is therefore not a match for its own content-desc, and the search moves on to the second,
  // whose centre is (15, 15).
  const fs::path p = write_nodes(
      "<node text=\"立即领取\" content-desc=\"关闭\" bounds=\"[0,0][10,10]\"/>"
      "<node text=\"\" content-desc=\"关闭\" bounds=\"[10,10][20,20]\"/>"
      "<node text=\"关闭\" content-desc=\"\"/>"
      "<node text=\" 取消 \" bounds=\"[20,20][41,41]\" clickable=\"true\"/>"
      "<node text=\"取消按钮\" bounds=\"[0,0][1,1]\" clickable=\"true\"/>");
  EXPECT_EQ(find_node_center_any_text(p, {"关闭"}), (Point{15, 15}));
  EXPECT_EQ(find_node_center_any_text(p, {"取消"}), (Point{30, 30}));
  // Document order decides, not the order of the labels: the node matching the third label comes
  // before the one matching the second.
  EXPECT_EQ(find_node_center_any_text(p, {"以后再说", "取消", "关闭"}), (Point{15, 15}));
  // Labels must equal the whole display value; this one is only the start of the first node's
  // text.
  EXPECT_FALSE(find_node_center_any_text(p, {"立即"}));
  EXPECT_FALSE(find_node_center_any_text(p, std::span<const std::string_view>()));

  const auto clickable = find_first_ui_node(p, [](const UiNode& n) { return n.clickable; });
  ASSERT_TRUE(clickable);
  EXPECT_EQ(clickable->text, "取消");
  // The node with this text has no bounds, so the predicate is never offered it.
  EXPECT_FALSE(find_first_ui_node(p, [](const UiNode& n) { return n.text == "关闭"; }));
}

TEST(NodeGeometry, CentreAndAreaOfANode) {
  UiNode node;
  // The right edge lies left of the left edge. The area must come out as 0, not as -5 times 10.
  node.bounds = {10, 10, 5, 20};
  EXPECT_EQ(node_area(node), 0);
  node.bounds = {0, 0, 1080, 1920};
  EXPECT_EQ(node_area(node), 1080 * 1920);
  EXPECT_EQ(center_from_node(node), (Point{540, 960}));
  EXPECT_EQ(center_from_node(&node), (Point{540, 960}));
  // No node, whether a null pointer or an empty optional, gives no centre. A node whose bounds do
  // not hold exactly four numbers throws instead, as the loop below shows.
  EXPECT_FALSE(center_from_node(static_cast<const UiNode*>(nullptr)));
  EXPECT_FALSE(center_from_node(std::optional<UiNode>()));
  node.bounds = {0, 0, INT_MAX, INT_MAX};
  // The product needs 62 bits, so both the multiplication and the result have to be 64-bit.
  EXPECT_EQ(node_area(node), std::int64_t{INT_MAX} * INT_MAX);
  for (const Bounds& bad : {Bounds{}, Bounds{1, 2, 3}, Bounds{1, 2, 3, 4, 5}}) {
    node.bounds = bad;
    EXPECT_THROW(node_area(node), BoundsError);
    EXPECT_THROW(center_from_node(node), BoundsError);
  }
}

// ---- is_valid_ui_xml / ui_xml_contains ----

TEST_F(DumpTest, ValidityNeedsAnExistingNonEmptyWellFormedFile) {
  // A missing file is simply not valid here, whereas the collecting and finding calls throw
  // DumpReadError for it.
  EXPECT_FALSE(is_valid_ui_xml(dir_.path() / "absent.xml"));
  EXPECT_FALSE(is_valid_ui_xml(write("", "empty.xml")));
  EXPECT_FALSE(is_valid_ui_xml(write("<hierarchy><node>", "unclosed.xml")));
  EXPECT_TRUE(is_valid_ui_xml(write("<a/>", "empty_element.xml")));
  EXPECT_TRUE(is_valid_ui_xml(write("<?xml version='1.0'?>\n<hierarchy rotation='0'/>\n")));
}

TEST_F(DumpTest, ContainsSearchesTheRawText) {
  // The unfinished "<broken" tag makes the document malformed, which shows that this search works
  // on a file the parser would refuse.
  const fs::path p = write_nodes(
      "<node resource-id=\"com.shizhuang.duapp:id/buyButton\" text=\"A &amp; B\" "
      "bounds=\"[0,0][1,1]\"/><broken");
  EXPECT_TRUE(ui_xml_contains(p, {"buyButton"}));
  // One needle found is enough; the others may be absent. An empty list finds nothing.
  EXPECT_TRUE(ui_xml_contains(p, {"nothing", "&amp;"}));
  EXPECT_FALSE(ui_xml_contains(p, {"A & B"}));   // the file holds the escaped form
  EXPECT_TRUE(ui_xml_contains(p, {"<broken"}));  // not parsed
  EXPECT_FALSE(ui_xml_contains(p, std::span<const std::string_view>()));
}

// ---- in-memory forms ----

TEST(InMemory, ParsesBytesAlreadyRead) {
  const std::string xml = "<h><node text=\"a\" resource-id=\"p:id/x\" bounds=\"[0,0][2,2]\"/></h>";
  EXPECT_EQ(parse_ui_nodes(xml).size(), 1u);
  EXPECT_EQ(parse_node_by_resource_id(xml, "id/x")->center, (Point{1, 1}));
  EXPECT_TRUE(xml_parses(xml));
  EXPECT_FALSE(xml_parses("<h>"));
  // Bad UTF-8 throws here as well, just as it does in the file-based validity check.
  EXPECT_THROW(xml_parses("<h>\xff</h>"), DumpEncodingError);
  EXPECT_TRUE(is_valid_utf8("得物¥\U0001F600"));
  // These are the first three bytes of a four-byte character.
  EXPECT_FALSE(is_valid_utf8("\xf0\x9f\x98"));
}

// ---- real dumps from several phones and apps ----

struct RealDump {
  const char* file;
  // Number of nodes with non-empty bounds, which can be lower than the number of elements in the
  // file.
  std::size_t nodes;
  Bounds first_bounds;
  const char* some_text;  // a cleaned text that must be among the nodes
};

class RealDumpTest : public ::testing::TestWithParam<RealDump> {};

TEST_P(RealDumpTest, ReadsEveryNode) {
  const fs::path dir = fs::path(VTQ_SHARED_FIXTURES_DIR) / "real";
  // The test is skipped, not failed, when the dumps are absent, so a green run does not prove that
  // they were read.
  if (!fs::is_directory(dir)) GTEST_SKIP() << "shared real dumps not present at " << dir;
  const RealDump& d = GetParam();
  const fs::path p = dir / d.file;
  EXPECT_TRUE(is_valid_ui_xml(p));
  const auto nodes = collect_ui_nodes(p);
  // This is an assertion that ends the test, so with the nonzero counts listed below front() is
  // never called on an empty vector.
  ASSERT_EQ(nodes.size(), d.nodes);
  EXPECT_EQ(nodes.front().bounds, d.first_bounds);
  bool found = false;
  for (const UiNode& n : nodes) {
    EXPECT_EQ(n.bounds.size(), 4u);
    found = found || n.text == d.some_text;
  }
  EXPECT_TRUE(found) << d.some_text;
}

INSTANTIATE_TEST_SUITE_P(
    Phones, RealDumpTest,
    ::testing::Values(
        RealDump{"futu_trader_classic_1080x1920.xml", 72, {0, 0, 1080, 1920}, "40.41%->50.00%"},
        RealDump{"wework_dialog_only_window_720x1608.xml", 10, {34, 626, 686, 1057}, "邀请"},
        RealDump{"chatgpt_system_dump_drawing_order_hint.xml", 138, {0, 0, 1200, 2670}, "文件库"},
        RealDump{
            "bluestacks_landscape_rotation1.xml", 126, {0, 0, 1080, 1920}, "The Daily Collegian"},
        RealDump{"avito_u2_pretty_crcrlf_rub_prices.xml", 73, {0, 0, 1080, 1920}, "2 500 ₽"},
        RealDump{
            "avito_u2_pretty_crcrlf_largest_99kB.xml", 215, {0, 0, 1080, 1920}, "Недвижи- мость"}),
    [](const auto& info) {
      // GoogleTest allows only letters, digits and underscores in these names, so the file name is
      // cut at its first dot. Names must also be unique, so two files may not share the part
      // before the dot.
      std::string name = info.param.file;
      return name.substr(0, name.find('.'));
    });

}  // namespace
}  // namespace vtq
