// Cost of reading a detail-page dump, as ratios to a bare expat parse of the same bytes measured
// in the same run. Prints one `name value` line per figure.
//
//   bench_dump_read [DUMP.xml]       without a file, a ~300 KB detail-like dump is generated
//   bench_dump_read --emit OUT.xml   writes the generated dump and exits
//
// To add a figure, append a row to figures() below: a name and the operation to time.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <expat.h>

#include "agent/extract/dewu_pages.h"
#include "agent/screen/dump_reader.h"
#include "agent/screen/node_geometry.h"

namespace {

namespace fs = std::filesystem;

// The dump under test: its bytes and a file holding them (the operations take paths).
struct Dump {
  std::string bytes;
  fs::path path;
};

// One figure: `name` is printed with time(run) / time(bare parse).
struct Figure {
  const char* name;
  std::function<void(const Dump&)> run;
};

std::size_t sink = 0;  // keeps results alive so nothing is optimised away

std::vector<Figure> figures() {
  return {
      {"collect_vs_parse", [](const Dump& d) { sink += vtq::collect_ui_nodes(d.path).size(); }},
      {"values_vs_parse", [](const Dump& d) { sink += vtq::nodes_with_value(d.path).size(); }},
      // Extraction figures (detail_vs_parse, search_vs_parse, panel_vs_parse) go here.
      {"detail_vs_parse",
       [](const Dump& d) { sink += vtq::extract_product_detail(d.path).title.size(); }},
      {"search_vs_parse",
       [](const Dump& d) { sink += vtq::extract_search_results(d.path).size(); }},
      {"panel_vs_parse", [](const Dump& d) { sink += vtq::extract_sku_tiles(d.path).size(); }},
  };
}

// The baseline: expat over the same bytes with a start-element handler that only counts.
void bare_parse(const Dump& d) {
  XML_Parser parser = XML_ParserCreate("UTF-8");
  std::size_t count = 0;
  XML_SetUserData(parser, &count);
  XML_SetStartElementHandler(parser, [](void* data, const XML_Char*, const XML_Char**) {
    ++*static_cast<std::size_t*>(data);
  });
  if (XML_Parse(parser, d.bytes.data(), static_cast<int>(d.bytes.size()), 1) != XML_STATUS_OK) {
    std::fprintf(stderr, "bench: dump does not parse\n");
    std::exit(1);
  }
  XML_ParserFree(parser);
  sink += count;
}

// ---- a detail-like dump: deep layout nesting, mostly empty texts, Chinese copy, prices ----

std::string escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

class DumpWriter {
 public:
  std::string take() { return std::move(out_); }
  std::size_t size() const { return out_.size(); }

  void open(const std::string& text, const std::string& id, const std::string& cls, int x1, int y1,
            int x2, int y2, const std::string& desc = "", bool clickable = false) {
    node(text, id, cls, x1, y1, x2, y2, desc, clickable, false);
    ++depth_;
  }
  void close() {
    --depth_;
    indent();
    out_ += "</node>\n";
  }
  void leaf(const std::string& text, const std::string& id, const std::string& cls, int x1, int y1,
            int x2, int y2, const std::string& desc = "", bool clickable = false) {
    node(text, id, cls, x1, y1, x2, y2, desc, clickable, true);
  }
  void raw(const std::string& s) { out_ += s; }

 private:
  void indent() { out_.append(static_cast<std::size_t>(depth_) * 2, ' '); }
  void node(const std::string& text, const std::string& id, const std::string& cls, int x1, int y1,
            int x2, int y2, const std::string& desc, bool clickable, bool leaf) {
    indent();
    out_ += "<node index=\"" + std::to_string(index_++ % 7) + "\" text=\"" + escape(text) +
            "\" resource-id=\"" + id + "\" class=\"" + cls +
            "\" package=\"com.shizhuang.duapp\" content-desc=\"" + escape(desc) +
            "\" checkable=\"false\" checked=\"false\" clickable=\"" +
            (clickable ? "true" : "false") +
            "\" enabled=\"true\" focusable=\"false\" focused=\"false\" scrollable=\"false\" "
            "long-clickable=\"false\" password=\"false\" selected=\"false\" bounds=\"[" +
            std::to_string(x1) + "," + std::to_string(y1) + "][" + std::to_string(x2) + "," +
            std::to_string(y2) + "]\"" + (leaf ? " />\n" : ">\n");
  }
  std::string out_;
  int depth_ = 0;
  int index_ = 0;
};

std::string generate_detail_dump(std::size_t target_bytes) {
  const std::string p = "com.shizhuang.duapp:id/";
  const std::vector<std::string> copy = {
      "正品保障",
      "7天无理由退货",
      "得物App",
      "官方验证",
      "¥1,299",
      "已售 3.2万",
      "货号 CW2288-111",
      "选择规格",
      "立即购买",
      "容量 100ml",
      "限时折扣\u00a0至高减100",
      "商品详情\u200b",
      "  多行\n文本 ",
      "品牌 Dior",
      "发货地 上海",
      "ＡＢＣ１２３",
      "满299减30",
      "收藏",
      "客服",
      "分享",
  };
  std::mt19937 rng(20261215);
  DumpWriter w;
  w.raw("<?xml version='1.0' encoding='UTF-8' standalone='yes' ?>\n<hierarchy rotation=\"0\">\n");
  w.open("", "", "android.widget.FrameLayout", 0, 0, 1080, 2400);
  w.open("", p + "content", "android.widget.LinearLayout", 0, 84, 1080, 2400);
  int y = 200;
  int block = 0;
  while (w.size() < target_bytes) {
    // One section: a few layout levels, then rows of leaves; most views carry no text.
    const int depth = 3 + static_cast<int>(rng() % 8);
    for (int d = 0; d < depth; ++d)
      w.open("", d % 3 ? "" : p + "layout" + std::to_string(block % 40), "android.view.ViewGroup",
             0, y, 1080, y + 600);
    for (int row = 0; row < 6; ++row) {
      const int top = y + row * 90;
      const bool texty = rng() % 3 == 0;
      const std::string& t = copy[rng() % copy.size()];
      w.leaf(texty ? t : "", texty ? p + "tvTitle" : "", "android.widget.TextView", 40, top, 700,
             top + 60);
      w.leaf("", p + "ivIcon", "android.widget.ImageView", 720, top, 800, top + 60,
             rng() % 5 == 0 ? "关闭" : "", true);
      w.leaf(rng() % 4 == 0 ? "¥" + std::to_string(100 + rng() % 9000) : "", p + "tvPrice",
             "android.widget.TextView", 820, top, 1040, top + 60);
    }
    for (int d = 0; d < depth; ++d) w.close();
    y = (y + 600) % 2000 + 100;
    ++block;
  }
  w.leaf("立即购买", p + "buyButton", "android.widget.TextView", 540, 2250, 1040, 2380, "", true);
  w.close();
  w.close();
  w.raw("</hierarchy>");
  return w.take();
}

// Processor time of one call (the program is single-threaded, so other load on the machine does
// not count). Figures take the best of many single calls, alternating with the baseline: a short
// sample is the one most likely to run undisturbed.
double seconds_of(const std::function<void()>& op) {
  const std::clock_t start = std::clock();
  op();
  return static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--emit") {
    std::ofstream(argv[2], std::ios::binary) << generate_detail_dump(300 * 1024);
    return 0;
  }
  Dump dump;
  const fs::path dir =
      fs::temp_directory_path() / ("vtq-bench-" + std::to_string(std::random_device()()));
  if (argc > 1) {
    dump.path = argv[1];
    std::ifstream in(dump.path, std::ios::binary);
    dump.bytes.assign(std::istreambuf_iterator<char>(in), {});
  } else {
    fs::create_directories(dir);
    dump.path = dir / "detail.xml";
    dump.bytes = generate_detail_dump(300 * 1024);
    std::ofstream(dump.path, std::ios::binary) << dump.bytes;
  }

  constexpr int SAMPLES = 300;
  std::printf("dump_bytes %zu\n", dump.bytes.size());
  std::printf("dump_nodes %zu\n", vtq::collect_ui_nodes(dump.path).size());
  // All figures are sampled in one loop, so a noisy stretch of the run hits every one alike.
  const std::vector<Figure> all = figures();
  for (const Figure& figure : all) figure.run(dump);  // warm up
  double best_base = 1e9;
  std::vector<double> best(all.size(), 1e9);
  for (int i = 0; i < SAMPLES; ++i) {
    for (std::size_t f = 0; f < all.size(); ++f) {
      best_base = std::min(best_base, seconds_of([&] { bare_parse(dump); }));
      best[f] = std::min(best[f], seconds_of([&] { all[f].run(dump); }));
    }
  }
  for (std::size_t f = 0; f < all.size(); ++f) {
    std::printf("%s %.3f\n", all[f].name, best[f] / best_base);
  }
  std::printf("parse_ms %.3f\n", best_base * 1e3);
  std::fflush(stdout);
  if (argc <= 1) fs::remove_all(dir);
  return sink == 42 ? 1 : 0;
}
