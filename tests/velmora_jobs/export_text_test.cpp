// Text export: the rendering rules, the refusals and the records an export stamps.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>

#include "shared/test_environment.h"

#include "store_test_support.h"
#include "velmora_jobs/export/text_export.h"
#include "velmora_jobs/formats/markdown/block_splitter.h"
#include "velmora_jobs/formats/source_format.h"
#include "velmora_jobs/store/record_files.h"
#include "velmora_jobs/store/translation_file_commands.h"
#include "velmora_jobs/store/translation_files.h"
#include "shared/machine_store.h"

namespace velmora::jobs {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

json::Value marker(std::string_view m) {
  json::Object o;
  o.emplace("marker", json::Value(m));
  return json::Value(std::move(o));
}

VelmoraBlock block(std::string id, std::string type, std::string source, std::optional<json::Value> style = {},
                   bool translate = true) {
  VelmoraBlock b;
  b.id = std::move(id);
  b.type = std::move(type);
  b.source_text = std::move(source);
  b.style = std::move(style);
  b.should_translate = translate;
  b.status = translate ? "done" : "skipped";
  return b;
}

Segment seg(std::string block_id, std::string translated, std::string target = "zh-CN", std::uint64_t index = 0,
            std::string status = "done", std::string source = "src") {
  Segment s;
  s.id = block_id + "-segment-" + std::to_string(index + 1);
  s.block_id = std::move(block_id);
  s.translated_text = std::move(translated);
  s.target_lang = std::move(target);
  s.segment_index_in_block = index;
  s.status = std::move(status);
  s.source_text = std::move(source);
  return s;
}

json::Value blank_style() {
  json::Object o;
  o.emplace("markdownKind", json::Value("blank"));
  return json::Value(std::move(o));
}

// Translation-only, blocks that stood on adjacent source lines stay adjacent and a blank line
// stays one: the file keeps the source's lines.
TEST(RenderExport, MarkdownTranslationAndBilingual) {
  std::vector<VelmoraBlock> blocks = {block("h", "heading", "Title", marker("##")),
                                      block("b1", "metadata", "", blank_style(), false),
                                      block("p", "paragraph", "Body"),
                                      block("b2", "metadata", "", blank_style(), false),
                                      block("l1", "list_item", "one", marker("-")),
                                      block("l2", "list_item", "two", marker("-")),
                                      block("b3", "metadata", "", blank_style(), false),
                                      block("c", "code", "```\nx\n```", std::nullopt, false)};
  std::vector<Segment> segments = {seg("h", "标题"), seg("p", "正文"), seg("l1", "一"), seg("l2", "二")};
  EXPECT_EQ(render_export_text(blocks, segments, ExportKind::Translation, "markdown"),
            "## 标题\n\n正文\n\n- 一\n- 二\n\n```\nx\n```");
  blocks.erase(std::remove_if(blocks.begin(), blocks.end(), [](const VelmoraBlock& b) { return b.type == "metadata"; }),
               blocks.end());
  EXPECT_EQ(render_export_text(blocks, segments, ExportKind::Translation, "markdown"),
            "## 标题\n正文\n- 一\n- 二\n```\nx\n```");
  // Bilingual, an item's original is a quote inside the item, its translation under it.
  EXPECT_EQ(render_export_text(blocks, segments, ExportKind::Bilingual, "markdown"),
            "> Original: Title\n\n## 标题\n> Original: Body\n\n正文\n- > Original: one\n\n  一\n"
            "- > Original: two\n\n  二\n```\nx\n```");
}

TEST(RenderExport, BlankBlockBetweenListItemsLeavesABlankLine) {
  std::vector<VelmoraBlock> blocks = {
      block("l1", "list_item", "one", marker("*")), block("b", "metadata", "", blank_style(), false),
      block("l2", "list_item", "two", marker("*")), block("b2", "metadata", "", blank_style(), false),
      block("q", "blockquote", "quote", marker(">"))};
  std::vector<Segment> segments = {seg("l1", "一"), seg("l2", "二"), seg("q", "引\n文")};
  // Every line of a quote's translation is quoted.
  EXPECT_EQ(render_export_text(blocks, segments, ExportKind::Translation, "markdown"), "* 一\n\n* 二\n\n> 引\n> 文");
}

TEST(RenderExport, LinkDefinitionsAndCommentsComeBackAsRead) {
  ParsedSource parsed = parse_markdown_blocks(
      "p", "See [the guide][g].\n\n<!-- keep\n- this -->\n[g]: https://github.com/a/b.md \"Guide\"\n");
  for (Segment& s : parsed.segments) {
    s.translated_text = "见指南。";
    s.status = "done";
  }
  EXPECT_EQ(render_export_text(parsed.blocks, parsed.segments, ExportKind::Translation, "markdown"),
            "见指南。\n\n<!-- keep\n- this -->\n[g]: https://github.com/a/b.md \"Guide\"");
}

// Nested items came back at the left margin and wrapped items as paragraphs of their own.
TEST(RenderExport, MarkdownListsKeepTheirDepthAndWrappedLines) {
  ParsedSource parsed = parse_markdown_blocks(
      "p", "* Ruby:\n  * [ruby-gumbo] by N. M.\n1. first\n   wrapped\n\n   Second paragraph\n   of the item.\n");
  const char* translations[] = {"鲁比：", "[ruby-gumbo] 作者\n某人", "第一\n续行", "第二段\n续行。"};
  ASSERT_EQ(parsed.segments.size(), std::size(translations));
  for (std::size_t i = 0; i < parsed.segments.size(); ++i) {
    parsed.segments[i].translated_text = translations[i];
    parsed.segments[i].status = "done";
  }
  EXPECT_EQ(render_export_text(parsed.blocks, parsed.segments, ExportKind::Translation, "markdown"),
            "* 鲁比：\n  * [ruby-gumbo] 作者\n    某人\n1. 第一\n   续行\n\n   第二段\n   续行。");
  // With no translation the source text stands in, its indentation not doubled.
  for (Segment& s : parsed.segments) s.translated_text.reset();
  EXPECT_EQ(render_export_text(parsed.blocks, parsed.segments, ExportKind::Translation, "markdown"),
            "* Ruby:\n  * [ruby-gumbo] by N. M.\n1. first\n   wrapped\n\n   Second paragraph\n   of the item.");
}

// Real READMEs from Debian packages (scripts/setup installs them): every list item is one
// block, and a translation that keeps the words gives back each list exactly as written.
TEST(RenderExport, RealReadmesKeepTheirLists) {
  struct Case {
    const char* path;
    std::size_t items;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"/usr/share/doc/minisign/README.md",
       17,
       {"* [minizign](https://github.com/jedisct1/zig-minisign) is a compact\n"
        "  implementation in Zig, that can also use ssh-encoded keys.\n"
        "* [minisign-misc](https://github.com/JayBrown/minisign-misc) is a very\n"
        "  nice set of workflows and scripts for macOS to verify and sign files\n  with minisign.\n"}},
      {"/usr/share/doc/git/README.md",
       4,
       {" - random three-letter combination that is pronounceable, and not\n"
        "   actually used by any common UNIX command.  The fact that it is a\n"
        "   mispronunciation of \"get\" may or may not be relevant.\n"
        " - stupid. contemptible and despicable. simple. Take your pick from the\n   dictionary of slang.\n"}},
      // Its three items that hold only an address are kept as read, untranslated.
      {"/usr/share/doc/libgtk-3-dev/README.md",
       6,
       {"   - What operating system and version\n   - For Linux, what version of the C library\n\n"
        "  And anything else you think is relevant.\n",
        "* If the bug was a crash, the exact text that was printed out\n  when the crash occurred.\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::ifstream in(c.path, std::ios::binary);
    ASSERT_TRUE(in) << "missing: install the package that ships " << c.path << " (scripts/setup)";
    std::stringstream text;
    text << in.rdbuf();
    ParsedSource parsed = parse_markdown_blocks("p", text.str());
    EXPECT_EQ(std::count_if(parsed.blocks.begin(), parsed.blocks.end(),
                            [](const VelmoraBlock& b) { return b.type == "list_item"; }),
              static_cast<std::ptrdiff_t>(c.items));
    for (Segment& s : parsed.segments) {
      s.translated_text = s.source_text;
      s.status = "done";
    }
    const std::string out = render_export_text(parsed.blocks, parsed.segments, ExportKind::Translation, "markdown");
    for (const std::string& kept : c.kept) EXPECT_NE(out.find(kept), std::string::npos) << kept;
  }
}

// A plain text's rule lines ("=====", "*    *    *") were sent to the model, and a paragraph's
// first line lost its indentation in the export while its later lines kept theirs.
TEST(RenderExport, PlainTextKeepsRulesAndIndentationUnsent) {
  const std::string source =
      "  Indented first line\n  second line\n\nTitle\n=====\nBody text.\n\n*    *    *\n\n\u3000Full-width.\n";
  auto parsed = parse_source(SourceFormat::Txt, "p", source);
  ASSERT_TRUE(parsed.has_value());
  std::vector<std::string> sent;
  for (Segment& s : parsed->segments) {
    sent.push_back(s.source_text);
    s.translated_text = s.source_text;
    s.status = "done";
  }
  EXPECT_EQ(sent,
            (std::vector<std::string>{"Indented first line\n  second line", "Title", "Body text.", "Full-width."}));
  // Translated as itself, the file comes back as it was.
  EXPECT_EQ(render_export_text(parsed->blocks, parsed->segments, ExportKind::Translation, "txt"),
            source.substr(0, source.size() - 1));
  parsed->segments[0].translated_text = "缩进的第一行";
  EXPECT_TRUE(render_export_text(parsed->blocks, parsed->segments, ExportKind::Translation, "txt")
                  .starts_with("  缩进的第一行\n\nTitle\n=====\n"));
}

// A source parsed, with every segment translated by `translate` (the identity by default).
ParsedSource translated(
    SourceFormat format, std::string_view source,
    std::string (*translate)(std::string_view) = [](std::string_view s) { return std::string(s); },
    std::string_view target = "zh-CN") {
  auto parsed = parse_source(format, "p", source);
  EXPECT_TRUE(parsed.has_value());
  for (Segment& s : parsed->segments) {
    s.translated_text = translate(s.source_text);
    s.target_lang = std::string(target);
    s.status = "done";
  }
  return *std::move(parsed);
}

// Bilingual: a block that sent nothing was written twice, its "> Original:" quote holding
// nothing readable; a footnote's original stood after the definition before it; a text file's
// original lost its first line's indentation.
TEST(RenderExport, BilingualOriginalsStandBesideWhatTheyQuote) {
  const struct {
    SourceFormat format;
    const char* source;
    const char* bilingual;
  } cases[] = {
      {SourceFormat::Markdown, "## 1.9.0 -- 2022-06-27\n\n- [`Type::name`]\n- Fixed it.\n",
       "## 1.9.0 -- 2022-06-27\n\n- [`Type::name`]\n- > Original: Fixed it.\n\n  T Fixed it.\n"},
      {SourceFormat::Markdown, "Text[^1] and[^2].\n\n[^1]: First note.\n[^2]: Second note,\n    wrapped.\n",
       "> Original: Text[^1] and[^2].\n\nT Text[^1] and[^2].\n\n[^1]: T First note.\n    > Original: First note.\n"
       "[^2]: T Second note,\n    wrapped.\n    > Original: Second note,\n    > wrapped.\n"},
      {SourceFormat::Txt, "  Indented first\n  and second line\n",
       "Original:\n  Indented first\n  and second line\n\nChinese:\n  T Indented first\n  and second line\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const ParsedSource p = translated(c.format, c.source, [](std::string_view s) { return "T " + std::string(s); });
    EXPECT_EQ(render_export_text(p.blocks, p.segments, ExportKind::Bilingual,
                                 c.format == SourceFormat::Markdown ? "markdown" : "txt", c.source),
              c.bilingual);
  }
}

// Translated as itself, a file comes back byte for byte: its line ends, blank-line runs,
// indentation, marker spacing, trailing white space, tabs, lazy lines and final line end.
TEST(SourceLayout, IdentityExportIsTheSourceByteForByte) {
  const std::vector<std::pair<SourceFormat, std::string>> cases = {
      {SourceFormat::Markdown, "# Title\r\n\r\nSome text\r\nmore text.\r\n\r\n- one\r\n- two\r\n"},
      {SourceFormat::Markdown, "Para one.\n\n\n\nPara two.   \n\n\n"},
      {SourceFormat::Markdown, "-   filters\n\n    -   exited\n    -   status\n-   label\n"},
      {SourceFormat::Markdown, "> quoted\nlazy line\n>\n> more\n"},
      {SourceFormat::Markdown, "1.  First item\n    wrapped line\n\t- tabbed child\n\n## Heading ##\n"},
      {SourceFormat::Markdown, "| a | b |\n|---|---|\n|  x  |  y |\n\n```\ncode  \n```\nend"},
      {SourceFormat::Markdown, "\xEF\xBB\xBFText with a mark\n"},
      {SourceFormat::Txt, "  Indented\r\n  second\r\n\r\n\r\n\tTabbed   \r\n"},
      {SourceFormat::Txt, "Title\n=====\n\n\n\nBody.  \n   \n"},
      {SourceFormat::Txt, "Old Mac\rline two\r\rnext\r"},
  };
  for (const auto& [format, source] : cases) {
    const ParsedSource parsed = translated(format, source);
    const std::string_view name = format == SourceFormat::Txt ? "txt" : "markdown";
    std::string_view expected = source;
    if (expected.starts_with(kByteOrderMark)) expected.remove_prefix(kByteOrderMark.size());  // never written
    EXPECT_EQ(render_export_text(parsed.blocks, parsed.segments, ExportKind::Translation, name, source), expected)
        << source;
  }
}

// Changed blocks are written in the source's line ends, between the source's own blank lines;
// the blocks left as they were keep their lines as read. Bilingual keeps the line ends too.
TEST(SourceLayout, ChangedBlocksTakeTheFilesLineEndsAndGaps) {
  const std::string source = "# Title\r\n\r\n\r\nSome text\r\nmore text\r\n\r\n```\r\ncode  \r\n```\r\n";
  ParsedSource parsed = translated(SourceFormat::Markdown, source,
                                   [](std::string_view s) { return s == "Title" ? std::string("标题") : "甲\n乙"; });
  EXPECT_EQ(render_export_text(parsed.blocks, parsed.segments, ExportKind::Translation, "markdown", source),
            "# 标题\r\n\r\n\r\n甲\r\n乙\r\n\r\n```\r\ncode  \r\n```\r\n");
  const std::string bilingual =
      render_export_text(parsed.blocks, parsed.segments, ExportKind::Bilingual, "markdown", source);
  EXPECT_TRUE(bilingual.starts_with("> Original: Title\r\n\r\n# 标题\r\n")) << bilingual;
  EXPECT_TRUE(bilingual.ends_with("```\r\n")) << bilingual;
  EXPECT_EQ(bilingual.find("\n", 0) - 1, bilingual.find("\r\n"));
  // A source that no longer holds the blocks (the text was edited since): the export's own layout.
  EXPECT_EQ(render_export_text(parsed.blocks, parsed.segments, ExportKind::Translation, "markdown", "Other\n"),
            "# 标题\n\n甲\n乙\n\n```\ncode  \n```\n");
}

// A block cut into several segments gets back, at each cut, the line break or space the source
// had there, whatever the target language.
TEST(SourceLayout, CutsKeepTheSourcesLineBreakOrSpace) {
  const std::string first(1000, 'a'), second(900, 'b');
  const std::string text = first + ".\n" + second + ". " + std::string(5, 'c') + ".";
  for (const std::string_view target : {"zh-CN", "en"}) {
    ParsedSource parsed = translated(
        SourceFormat::Txt, text, [](std::string_view s) { return std::string(s); }, target);
    ASSERT_EQ(parsed.segments.size(), 2u);
    EXPECT_EQ(render_export_text(parsed.blocks, parsed.segments, ExportKind::Translation, "txt"), text) << target;
    for (Segment& s : parsed.segments) s.translated_text = s.source_text.substr(0, 3) + "。";
    EXPECT_EQ(render_export_text(parsed.blocks, parsed.segments, ExportKind::Translation, "txt"), "aaa。\nbbb。")
        << target;
  }
}

// A row's cells take the segments that are their texts: a record of old that sent a "-" cell
// exports like a new one that keeps it.
TEST(RenderExport, TableCellsTakeTheSegmentsOfTheirText) {
  json::Object style;
  style.emplace("markdownKind", json::Value("table_row"));
  const std::vector<VelmoraBlock> blocks = {block("r", "table_row", "| - | Yes |", json::Value(std::move(style)))};
  const std::vector<Segment> old_record = {seg("r", "-", "zh-CN", 0, "done", "-"),
                                           seg("r", "是", "zh-CN", 1, "done", "Yes")};
  const std::vector<Segment> new_record = {seg("r", "是", "zh-CN", 0, "done", "Yes")};
  EXPECT_EQ(render_export_text(blocks, old_record, ExportKind::Translation, "markdown"), "| - | 是 |");
  EXPECT_EQ(render_export_text(blocks, new_record, ExportKind::Translation, "markdown"), "| - | 是 |");
  EXPECT_EQ(render_export_text(blocks, new_record, ExportKind::Bilingual, "markdown"), "| - | 是<br>Yes |");
}

TEST(RenderExport, PlainBilingualUsesFixedLabelsAndJoinRules) {
  std::vector<VelmoraBlock> blocks = {block("a", "paragraph", "First"), block("b", "paragraph", "Second")};
  std::vector<Segment> en = {seg("a", "One", "en", 0), seg("a", "two", "en", 1), seg("b", "Three", "en")};
  EXPECT_EQ(render_export_text(blocks, en, ExportKind::Bilingual, "txt"),
            "Original:\nFirst\n\nChinese:\nOne two\n\nOriginal:\nSecond\n\nChinese:\nThree");
  std::vector<Segment> zh = {seg("a", "一", "ZH-cn", 1), seg("a", "二", "ZH-cn", 0), seg("b", " 三 ", "ko")};
  EXPECT_EQ(render_export_text(blocks, zh, ExportKind::Translation, "txt"), "二一\n\n三");
  std::vector<Segment> one_letter = {seg("a", "x", "z", 0), seg("a", "y", "z", 1)};
  EXPECT_EQ(render_export_text({blocks.data(), 1}, one_letter, ExportKind::Translation, "txt"), "x y");
}

TEST(RenderExport, PlainFormKeepsOneBlankRenderingBetweenBlocks) {
  std::vector<VelmoraBlock> blocks = {block("e0", "metadata", "", std::nullopt, false),
                                      block("a", "paragraph", "A"),
                                      block("e1", "metadata", "", std::nullopt, false),
                                      block("e2", "metadata", "", std::nullopt, false),
                                      block("b", "paragraph", "B"),
                                      block("e3", "metadata", "", std::nullopt, false)};
  std::vector<Segment> segments = {seg("a", "甲"), seg("b", "乙")};
  EXPECT_EQ(render_export_text(blocks, segments, ExportKind::Translation, "txt"), "甲\n\n\n\n乙");
}

TEST(CheckExportable, RefusalsInOrder) {
  std::vector<Segment> none = {seg("a", "", "zh-CN", 0, "skipped"), seg("b", "x", "zh-CN", 0, "done", "  ")};
  EXPECT_EQ(check_file_exportable(none).error(), "当前文件没有可导出的译文。");
  std::vector<Segment> unfinished = {seg("a", "", "zh-CN", 0, "done"), seg("b", "", "zh-CN", 0, "pending")};
  EXPECT_EQ(check_file_exportable(unfinished).error(), "当前文件还没有完成翻译，不能导出。");
  std::vector<Segment> empty = {seg("a", " ", "zh-CN", 0, "edited")};
  EXPECT_EQ(check_file_exportable(empty).error(), "当前文件存在空译文，不能导出。");
  std::vector<Segment> skipped_blank = {seg("a", "ok"), seg("b", "", "zh-CN", 0, "skipped")};
  EXPECT_TRUE(check_file_exportable(skipped_blank));
  std::vector<TranslationSegment> ts(1);
  ts[0].status = "translating";
  EXPECT_EQ(check_translation_file_exportable(ts).error(), "当前译文文件还没有完成翻译，不能导出。");
}

class ExportCommands : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    VelmoraJobBundle b = make_text_job("job-a", 2);
    for (Segment& s : b.segments) {
      s.status = "done";
      s.translated_text = "中文" + std::to_string(s.order);
      s.file_id = "file-1";
    }
    ASSERT_TRUE(create_text_job(jobs(), b, "x", machine_store()));
  }
};

// The export reads the source the job cached: a CRLF Markdown file translated as itself comes
// back byte for byte, a changed block in CRLF too.
TEST_F(ExportCommands, JobFileExportKeepsTheCachedSourcesLayout) {
  const std::string source = "# Title\r\n\r\n\r\n-   one\r\n-   two  \r\n";
  VelmoraJobBundle b = make_text_job("job-m", 0, "1700000000000", "markdown");
  auto parsed = parse_source(SourceFormat::Markdown, b.document.id, source);
  ASSERT_TRUE(parsed);
  assign_file_id(parsed->blocks, parsed->segments, "file-1");
  for (Segment& s : parsed->segments) {
    s.status = "done";
    s.translated_text = s.source_text;
  }
  b.document.blocks = parsed->blocks;
  b.segments = parsed->segments;
  b.document.files.front().format = "markdown";
  ASSERT_TRUE(create_text_job(jobs(), b, source, machine_store()));
  const fs::path target = root_ / "out" / "README.md";
  auto exported = [&] {
    auto result =
        export_job_file_to_path(jobs(), "job-m", "file-1", "translation", target.string(), jobs::machine_store());
    EXPECT_TRUE(result) << result.error();
    return read_file(target);
  };
  EXPECT_EQ(exported(), source);
  b.segments[1].translated_text = "一";
  ASSERT_TRUE(create_text_job(jobs(), b, source, machine_store()));
  EXPECT_EQ(exported(), "# Title\r\n\r\n\r\n-   一\r\n-   two  \r\n");
}

TEST_F(ExportCommands, JobFileExportWritesTheTextAndStampsOnlyTheIndex) {
  const std::string document_before = read_file(job_dir("job-a") / "document.json");
  fs::path target = root_ / "out" / "new" / "notes.txt";
  EXPECT_EQ(
      export_job_file_to_path(jobs(), "job-a", "file-1", "Translation", target.string(), jobs::machine_store()).error(),
      "导出类型必须是 translation 或 bilingual。");
  auto result =
      export_job_file_to_path(jobs(), "job-a", "file-1", "translation", target.string(), jobs::machine_store());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(read_file(target), "中文1\n\n中文2");
  EXPECT_EQ(result->bytes_written, std::string("中文1\n\n中文2").size());
  EXPECT_EQ(result->files_written, 1u);
  EXPECT_EQ(result->kind, "translation");
  EXPECT_EQ(result->message, "导出完成。");
  ASSERT_TRUE(result->job.exported_at);
  EXPECT_EQ(*result->job.exported_at, result->job.updated_at);
  EXPECT_EQ(read_file(job_dir("job-a") / "document.json"), document_before);
  auto index = read_job_index(jobs_dir(), machine_store());
  ASSERT_TRUE(index);
  EXPECT_EQ(index->jobs.at(0).exported_at, result->job.exported_at);

  EXPECT_EQ(
      export_job_file_to_path(jobs(), "job-a", "file-2", "bilingual", target.string(), jobs::machine_store()).error(),
      "当前文件不存在，无法导出。");
  EXPECT_EQ(
      export_job_file_to_path(jobs(), "job-b", "file-1", "bilingual", target.string(), jobs::machine_store()).error(),
      "项目不存在，无法导出。");
  write_file(root_ / "blocker", "a file where a folder must go");
  EXPECT_EQ(export_job_file_to_path(jobs(), "job-a", "file-1", "bilingual", (root_ / "blocker" / "x.txt").string(),
                                    jobs::machine_store())
                .error()
                .rfind("无法创建导出目录: ", 0),
            0u);
}

// A failed export truncated the chosen file first; a FIFO at the target hung the command; a
// relative target landed wherever the program ran; a NUL cut the path the system opened.
TEST_F(ExportCommands, RefusedOrFailedTargetsLeaveTheFileAndTheRecordsAsTheyWere) {
  const std::string index_before = read_file(jobs_dir() / "index.json");
  const fs::path fifo = root_ / "pipe.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  fs::create_directories(root_ / "folder.txt");
  struct Case {
    const char* name;
    std::string target;
    std::string message;
  };
  const Case cases[] = {
      {"relative", "out/notes.txt", "导出路径必须是绝对路径: out/notes.txt"},
      {"fifo", fifo.string(), "导出目标已存在且不是普通文件: " + fifo.string()},
      {"folder", (root_ / "folder.txt").string(), "导出目标已存在且不是普通文件: " + (root_ / "folder.txt").string()},
      {"nul", (root_ / "a.txt").string() + std::string(1, '\0') + ".md", "路径不能包含空字符。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = export_job_file_to_path(jobs(), "job-a", "file-1", "translation", c.target, jobs::machine_store());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.message);
  }
  EXPECT_FALSE(fs::exists(root_ / "a.txt"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "out" / "notes.txt"));

  // The write itself fails: the file that was there keeps its text.
  const fs::path existing = root_ / "existing.txt";
  write_file(existing, "keep me");
  test::TestEnvironment blocked;
  blocked.replace_file_with(
      test::replacement_of_fails(existing, test::temporary_file_taken(root_ / "existing.txt.tmp")));
  auto failed =
      export_job_file_to_path(jobs(), "job-a", "file-1", "translation", existing.string(), store_environment(blocked));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("无法写入导出文件: ")) << failed.error();
  EXPECT_EQ(read_file(existing), "keep me");
  EXPECT_EQ(read_file(jobs_dir() / "index.json"), index_before);
}

// Exporting onto a link wrote through it: the file it named (a copy of /etc/passwd) was
// replaced. The link itself is replaced now; the new file keeps the named file's mode.
TEST_F(ExportCommands, AnExistingTargetIsReplacedWholeAndALinkThereIsReplacedItself) {
  const fs::path existing = root_ / "existing.txt";
  write_file(existing, std::string(10000, 'o'));  // longer than the export: nothing of it may remain
  ASSERT_EQ(::chmod(existing.c_str(), 0600), 0);
  auto replaced =
      export_job_file_to_path(jobs(), "job-a", "file-1", "translation", existing.string(), jobs::machine_store());
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(read_file(existing), "中文1\n\n中文2");

  const fs::path real = root_ / "passwd";
  write_file(real, "root:x:0:0");
  ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
  const fs::path link = root_ / "link.txt";
  fs::create_symlink(real, link);
  auto result = export_job_file_to_path(jobs(), "job-a", "file-1", "translation", link.string(), jobs::machine_store());
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(read_file(link), "中文1\n\n中文2");
  EXPECT_EQ(read_file(real), "root:x:0:0");
  for (const fs::path& p : {existing, link}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << p;
  }
  EXPECT_EQ(result->target_path, link.string());
}

TEST_F(ExportCommands, TranslationFileExportUsesItsOwnTextsAndStampsBothRecords) {
  // A translation file made from the segments' translations, as a run leaves it.
  auto ensured = ensure_translation_file(jobs(), "job-a", "file-1", "zh-CN", jobs::machine_store());
  ASSERT_TRUE(ensured) << ensured.error();
  const std::string tf_id = ensured->translation_file.id;
  std::vector<TranslationSegment> entries;
  auto job_segments = read_segments_json(job_dir("job-a") / "segments.json", machine_store().tables);
  ASSERT_TRUE(job_segments);
  for (const Segment& s : *job_segments) {
    TranslationSegment t;
    t.source_segment_id = s.id;
    t.translated_text = "日本語" + std::to_string(s.order);
    t.target_lang = "zh-CN";
    t.status = "edited";
    entries.push_back(t);
  }
  ASSERT_TRUE(write_translation_segments(job_dir("job-a"), tf_id, entries, machine_store()));
  fs::path target = root_ / "tf.txt";
  auto result =
      export_translation_file_to_path(jobs(), "job-a", tf_id, "bilingual", target.string(), jobs::machine_store());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(read_file(target), "Original:\nSource 1\n\nChinese:\n日本語1\n\nOriginal:\nSource 2\n\nChinese:\n日本語2");
  auto stored = read_translation_files(job_dir("job-a"), machine_store().tables);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->at(0).exported_at, stored->at(0).updated_at);
  EXPECT_EQ(stored->at(0).exported_at, result->job.exported_at);
  EXPECT_EQ(
      export_translation_file_to_path(jobs(), "job-a", "tr-none", "bilingual", target.string(), jobs::machine_store())
          .error(),
      "译文文件不存在，无法导出。");
}

}  // namespace
}  // namespace velmora::jobs
