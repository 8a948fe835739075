// Real READMEs from Debian packages (scripts/setup installs them) through the Markdown splitter
// and the translation-only export, translated by the echo stand-in and by Chinese answers: the
// export, read again, gives the source's blocks (kinds, markers, quote and list prefixes,
// setext underlines, table rows), and every skipped block (code, HTML, a table's delimiter row,
// link definitions) comes back line for line.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "peers/answers/chinese_answers.h"
#include "platform/json/writer.h"
#include "platform/unicode.h"
#include "velmora_jobs/export/text_export.h"
#include "velmora_jobs/formats/markdown/block_splitter.h"
#include "velmora_jobs/segmenter/segmenter.h"

namespace velmora::jobs {
namespace {

std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    ::pclose(pipe);
  }
  return out;
}

std::string read_doc(const std::string& path) {
  return command_output(path.ends_with(".gz") ? "gzip -dc '" + path + "'" : "cat '" + path + "'");
}

bool is_blank_line_block(const VelmoraBlock& b) {
  return b.type == "metadata" && b.source_text.empty() && b.style && (*b.style)->is_object() &&
         (*b.style)->as_object().find("prefix") == (*b.style)->as_object().end();
}

// One line per block: its kind and style, and the text of a skipped one. The export writes a
// run of blank lines as one, so runs count once here, and none at the ends.
std::vector<std::string> shape(const ParsedSource& parsed) {
  std::vector<std::string> out;
  bool blank = false;
  for (const VelmoraBlock& b : parsed.blocks) {
    if (is_blank_line_block(b)) {
      blank = !out.empty();
      continue;
    }
    if (blank) out.emplace_back("(blank line)");
    blank = false;
    std::string line = b.type + " " + (b.style ? json::write_text(*b.style, json::Style::Compact) : "null");
    if (!b.should_translate) line += " |" + b.source_text + "|";
    out.push_back(std::move(line));
  }
  return out;
}

std::string translated_export(ParsedSource parsed, bool chinese) {
  for (Segment& s : parsed.segments) {
    s.translated_text = chinese ? peers::chinese_answer(s.source_text) : "[Chinese] " + s.source_text;
    s.status = "done";
  }
  return render_export_text(parsed.blocks, parsed.segments, ExportKind::Translation, "markdown");
}

TEST(MarkdownRoundTrip, RealReadmesKeepTheirStructure) {
  struct Case {
    const char* path;
    const char* kind;      // a block kind the document must hold
    const char* contains;  // what the export must hold as written
  };
  const Case cases[] = {
      {"/usr/share/doc/procps/bugs.md", "blockquote", "\n> "},
      {"/usr/share/doc/zstd/README.md.gz", "table_row",
       "\n| ---------------         | ------| -----------| ---------- |\n"},
      {"/usr/share/doc/openssl/README.md.gz", "code", "\n    git clone https://github.com/openssl/openssl.git\n"},
      {"/usr/share/doc/minisign/README.md", "list_item", "\n    $ zig build -Drelease-safe\n"},
      {"/usr/share/doc/git/README.md", "heading", "\n=========================================================\n"},
      {"/usr/share/doc/libgtk-3-dev/README.md", "list_item",
       "\n- https://developer-old.gnome.org/gtk3/3.24/gtk-migrating-3-x-to-y.html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string text = read_doc(c.path);
    ASSERT_FALSE(text.empty()) << "missing: install the package that ships " << c.path << " (scripts/setup)";
    const ParsedSource parsed = parse_markdown_blocks("p", text);
    const std::vector<std::string> source_shape = shape(parsed);
    EXPECT_TRUE(std::any_of(parsed.blocks.begin(), parsed.blocks.end(),
                            [&](const VelmoraBlock& b) { return b.type == c.kind; }));
    for (bool chinese : {false, true}) {
      SCOPED_TRACE(chinese ? "Chinese answers" : "echo");
      const std::string out = translated_export(parsed, chinese);
      EXPECT_NE(out.find(c.contains), std::string::npos);
      const std::vector<std::string> out_shape = shape(parse_markdown_blocks("p", out));
      ASSERT_EQ(out_shape.size(), source_shape.size());
      for (std::size_t i = 0; i < source_shape.size(); ++i) ASSERT_EQ(out_shape[i], source_shape[i]) << i;
    }
  }
}

// A README's case, small: a wrapped quote holding a fence inside a list item, a table and
// a footnote come back in place, each quote line quoted, the fence whole.
TEST(MarkdownRoundTrip, QuotesFencesAndTablesInsideContainers) {
  const std::string source =
      "1. Clone:\n\n"
      "   > Symlinks can be enabled by cloning\n"
      "   > with the -c core.symlinks=true flag.\n"
      "   >\n"
      "   > ```powershell\n"
      "   > git clone -c core.symlinks=true <repository_url>\n"
      "   > ```\n\n"
      "| OS | Requirement |\n"
      "| -- | ----------- |\n"
      "| GNU/Linux | glibc >= 2.36[^1] |\n\n"
      "[^1]: Older versions may work.\n";
  ParsedSource parsed = parse_markdown_blocks("p", source);
  ASSERT_EQ(parsed.segments.size(), 7u);
  EXPECT_EQ(parsed.segments[1].source_text, "Symlinks can be enabled by cloning\nwith the -c core.symlinks=true flag.");
  EXPECT_EQ(translated_export(parsed, false),
            "1. [Chinese] Clone:\n\n"
            "   > [Chinese] Symlinks can be enabled by cloning\n"
            "   > with the -c core.symlinks=true flag.\n"
            "   >\n"
            "   > ```powershell\n"
            "   > git clone -c core.symlinks=true <repository_url>\n"
            "   > ```\n\n"
            "| [Chinese] OS | [Chinese] Requirement |\n"
            "| -- | ----------- |\n"
            "| [Chinese] GNU/Linux | [Chinese] glibc >= 2.36[^1] |\n\n"
            "[^1]: [Chinese] Older versions may work.");
  // Bilingual, the table stays one table, each cell holding its translation over its source.
  for (Segment& s : parsed.segments) {
    s.translated_text = "[Chinese] " + s.source_text;
    s.status = "done";
  }
  EXPECT_NE(render_export_text(parsed.blocks, parsed.segments, ExportKind::Bilingual, "markdown")
                .find("\n\n| [Chinese] OS<br>OS | [Chinese] Requirement<br>Requirement |\n| -- | ----------- |\n"
                      "| [Chinese] GNU/Linux<br>GNU/Linux | [Chinese] glibc >= 2.36[^1]<br>glibc >= 2.36[^1] |\n\n"),
            std::string::npos);
}

// The blocks CommonMark's reference reader (cmark, scripts/setup) finds in a text, one line each:
// the element at its depth. Quotes that hold an "Original:" paragraph are left out with what
// they hold, so a bilingual export compares with its source.
std::vector<std::string> cmark_blocks(const std::string& text, const std::string& reader = "cmark") {
  static const char* kBlocks[] = {"block_quote",  "list",      "item",         "code_block",     "html_block",
                                  "paragraph",    "heading",   "custom_block", "thematic_break", "table",
                                  "table_header", "table_row", "table_cell"};
  const std::string path =
      (std::filesystem::temp_directory_path() / ("velmora-cmark-" + std::to_string(::getpid()) + ".md")).string();
  std::ofstream(path, std::ios::binary) << text;
  const std::string xml = command_output(reader + " --to xml '" + path + "'");
  std::filesystem::remove(path);
  std::vector<std::string> lines;
  std::istringstream in(xml);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::vector<std::string> out;
  std::size_t skip_deeper_than = std::string::npos;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t depth = lines[i].find_first_not_of(' ');
    if (depth == std::string::npos || lines[i][depth] != '<' || lines[i][depth + 1] == '/') continue;
    if (skip_deeper_than != std::string::npos) {
      if (depth > skip_deeper_than) continue;
      skip_deeper_than = std::string::npos;
    }
    const std::string tag = lines[i].substr(depth + 1, lines[i].find_first_of(" >/", depth + 1) - depth - 1);
    if (std::find(std::begin(kBlocks), std::end(kBlocks), tag) == std::end(kBlocks)) continue;
    if (tag == "block_quote" && i + 2 < lines.size() && lines[i + 1].find("<paragraph>") != std::string::npos &&
        lines[i + 2].find(">Original:") != std::string::npos) {
      skip_deeper_than = depth;
      continue;
    }
    out.push_back(std::string(depth, ' ') + tag);
  }
  EXPECT_FALSE(out.empty()) << reader << " missing or silent: scripts/setup installs it";
  return out;
}

// Bilingual, each original is a quote inside its block's containers: the export holds the
// source's blocks, the same kinds at the same depths, with the originals beside them. At the left
// margin a nested item's original ended its list and made the item code, and an item's later
// paragraph became code too.
TEST(MarkdownRoundTrip, BothExportsKeepTheSourceBlocks) {
  const char* cases[] = {
      "- Build:\n  - run make\n    - as root\n",
      "1.  Install it:\n\n        make install\n\n    Then run it.\n",
      "- one\n- two\n\n  second paragraph\n- # heading item\n",
      "> quoted\n> lines\n>\n> # quoted heading\n> - quoted item\n>   wrapped\n",
      "Title\n=====\n\n> Sub\n> ---\n\ntext\n",
      "    code first\n\npara\n",
      "1. item\n   > quote in item\n   > more\n\n   [^1]: a note\n\n[^2]: top note\n    wrapped\n",
      "* a\n\n  ```\n  code\n  ```\n* b\n  - c\n    d\n",
      // The quote's blank line, written with its mark, let the next original join the quote.
      "> bar\n>\nbaz\n\n> one\n>\n> ```\n> code\n> ```\n",
      // Several spaces after a marker set the item's content column: the translation keeps them.
      " -    one\n\n     two\n",
      "-    foo\n\n  bar\n",
      // A tab reaches the line's next tab stop, wherever the containers' marks end.
      "- a\n    - b\n      \t- **bridge**\n",
      "- a\n  - b\n   \t- **bridge**\n",
      // A tab-indented item keeps its tab: written as spaces, the next item would nest in it.
      "* Install\n\n\t- Run it.\n\t- Copy it.\n    - You will need it.\n",
      // A line opened by \". \" carries on its paragraph (and its code span).
      "Run `make\n. all` now.\n",
      "## \n#\n### ###\n",
      // A paragraph of one code span, indented, was written indented twice: code.
      "Options:\n\n  `-b, --cookie`\n\n  Sends the cookie.\n",
      "- item\n\n  `-b, --cookie`\n\n  Sends the cookie.\n",
      // Inline HTML over several lines, written on one line, became an HTML block.
      "<img align=\"right\"\n     src=\"logo.png\" width=\"100\">\n\nText.\n",
      "A logo <img align=\"right\"\n     src=\"logo.png\"> and text.\n",
      "Line one\\\nline two  \nline three\n",
      // A tab after a marker: the item holds code.
      "-\t\tfoo\n",
      // A table's header of empty cells lost its quote mark; a blank line without marks before a
      // quote's marked blank line was dropped, and the quote joined the one before.
      "Intro:\n\n> |   |   |\n> |:--|:--|\n> | ascii | 8bcc |\n",
      "> > deep text\n\n>   \n>\n> Note\n",
      // A task list's boxes were sent with their items' text.
      "- [x] Fix the error\n- [ ] Add support\n  for more\n",
      // An empty quote vanished; a nested quote's code, then the outer quote's blank line.
      "# Title\n\n>\n\nText.\n",
      "> > text\n> >\n> >     code\n> >   \n>\n> Outer text.\n",
  };
  for (const char* source : cases) {
    SCOPED_TRACE(source);
    ParsedSource parsed = parse_markdown_blocks("p", source);
    // cmark knows no footnotes: a one-word translation after "[^1]:" would read as a link definition.
    for (Segment& s : parsed.segments) {
      s.translated_text = "译 " + peers::chinese_answer(s.source_text);
      s.status = "done";
    }
    const std::string bilingual = render_export_text(parsed.blocks, parsed.segments, ExportKind::Bilingual, "markdown");
    EXPECT_EQ(cmark_blocks(bilingual), cmark_blocks(source)) << bilingual;
    const std::string translation =
        render_export_text(parsed.blocks, parsed.segments, ExportKind::Translation, "markdown", source);
    EXPECT_EQ(cmark_blocks(translation), cmark_blocks(source)) << translation;
  }
}

// A cell over the segment limit is sent in several segments; both exports join them back into
// the one cell, so the GitHub reader (cmark-gfm) finds the same table, row for row and cell for
// cell, after a translation into another script.
TEST(MarkdownRoundTrip, ALongCellStaysOneCell) {
  std::string sentences;
  for (int i = 0; i < 40; ++i) sentences += "The value is read from the configuration file when the service starts. ";
  std::string figures = "Totals";
  for (int i = 0; i < 250; ++i) figures += " 17,493 units";
  const std::string source = "| Option | Meaning | Figures |\n|---|---|---|\n| `--config` | " + sentences + "| " +
                             figures + " |\n| `-v` | Verbose. | 3 |\n";
  ParsedSource parsed = parse_markdown_blocks("p", source);
  std::size_t long_row = 0;
  for (Segment& s : parsed.segments) {
    EXPECT_LE(unicode::scalar_count(s.source_text), MAX_SEGMENT_CHARS);
    if (s.block_id == parsed.segments[3].block_id) ++long_row;
    s.translated_text = "译 " + peers::chinese_answer(s.source_text);
    s.status = "done";
  }
  EXPECT_GE(long_row, 4u);
  const std::string gfm = "cmark-gfm -e table";
  const std::vector<std::string> blocks = cmark_blocks(source, gfm);
  ASSERT_EQ(
      std::count_if(blocks.begin(), blocks.end(), [](const std::string& b) { return b.ends_with(" table_cell"); }), 9);
  for (ExportKind kind : {ExportKind::Translation, ExportKind::Bilingual}) {
    const std::string out = render_export_text(parsed.blocks, parsed.segments, kind, "markdown", source);
    EXPECT_EQ(cmark_blocks(out, gfm), blocks) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4) << out;
    // Every piece of the long cells is translated, the source only under it in the bilingual.
    EXPECT_EQ(out.find("service starts") == std::string::npos, kind == ExportKind::Translation);
    EXPECT_EQ(out.find("units") == std::string::npos, kind == ExportKind::Translation);
  }
}

// Texts made of Markdown's pieces at random: a translated export, read and exported again,
// keeps every block where it was. It found a lazy "===" that became an underline once quoted,
// "    <!--" inside an item read as a comment, and a deep line that turned into a quote.
TEST(MarkdownRoundTrip, ExportingAnExportKeepsItsBlocks) {
  const char* pieces[] = {"> ",          "  ",    "    ",       "   ",    "\t",   "- ",        "* ",          "1. ",
                          "2. ",         "1) ",   "```",        "~~~",    "## ",  "| a | b |", "\n|---|---|", "---",
                          "===",         "<div>", "<pre>",      "</pre>", "<!--", "-->",       "[^1]: ",      "[x]: /y",
                          "https://a.b", "text",  "more words", ">",      "\n",   "\n",        "\n",          "\n"};
  auto kinds = [](const ParsedSource& p) {
    std::vector<std::string> out;
    for (const VelmoraBlock& b : p.blocks) {
      if (b.type == "metadata" && b.source_text.empty()) continue;
      out.push_back(b.type + (b.should_translate ? "" : "|" + b.source_text));
    }
    return out;
  };
  auto exported = [](const std::string& text) {
    ParsedSource p = parse_markdown_blocks("p", text);
    for (Segment& s : p.segments) {
      if (!s.source_text.empty()) s.translated_text = "T " + s.source_text;
      s.status = "done";
    }
    return render_export_text(p.blocks, p.segments, ExportKind::Translation, "markdown");
  };
  std::mt19937 random(11);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (int n = static_cast<int>(random() % 32); n > 0; --n) text += pieces[random() % std::size(pieces)];
    const std::string once = exported(text);
    const std::vector<std::string> before = kinds(parse_markdown_blocks("p", once));
    const std::vector<std::string> after = kinds(parse_markdown_blocks("p", exported(once)));
    ASSERT_EQ(after, before) << "source:\n" << text << "\nexport:\n" << once;
  }
}

}  // namespace
}  // namespace velmora::jobs
