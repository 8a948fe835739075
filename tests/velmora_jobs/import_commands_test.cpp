// Imports of files and folders through tools/velmora-invoke, as the front end calls them.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "import_invoke_support.h"
#include "pdf_pages/pdf_pages_support.h"
#include "store_test_support.h"
#include "velmora_jobs/formats/source_format.h"

namespace velmora::jobs {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using pdf_pages::testing_support::write_bytes;
using pdf_pages::testing_support::write_pdf;

// Two pages, the second of which is the number 42: PDFium counts two pages and shows the first,
// but no merge can take the second, so such a file would translate and fail only at its export.
std::string non_dictionary_page_pdf_bytes() {
  // The first page has real text, so the file cannot be turned down for lacking any; what is left
  // to refuse is the second page.
  const std::string body = "BT /F1 12 Tf 72 700 Td (Section 1 describes the settings page.) Tj ET";
  // An object's number is its place here plus one, and the references are written by hand to
  // match: "42" is the fifth entry, so the page list names it as "5 0 R", and the font is "6 0 R".
  // Adding or moving an entry means renumbering them.
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 6 0 R >> >> /Contents 4 0 R >>",
      "<< /Length " + std::to_string(body.size()) + " >>\nstream\n" + body + "\nendstream",
      "42",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  std::string out = "%PDF-1.7\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, so the offset points at the first digit of "N 0 obj",
    // which is where the cross-reference table must point.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  // Seven entries for six objects, because number 0 is the reserved free entry written here by
  // hand. The same count goes into /Size below.
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  // An entry must be exactly 20 bytes, as readers find entry n by multiplying: 10 digits, a space,
  // 5 digits, a space, "n", then a space and a newline. Dropping the space before the newline
  // would shift the entries after it.
  for (std::size_t offset : offsets) out += fmt::format("{:010} 00000 n \n", offset);
  // The table and startxref are correct on purpose, so a refusal comes from the page object and
  // not from a damaged structure that a reader would first try to rebuild.
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// Source files go under `in` below the test's root, apart from the jobs folder that the imports
// fill. Tests of many files join their requests into one invoke call and match answers to requests
// by position; import_file is the short way for a single one.
class ImportCommands : public StoreTest {
 protected:
  // Builds a path without creating or checking anything, so it serves for missing files too. The
  // string_view keeps its length, so a name with a NUL in the middle reaches the request whole.
  fs::path src(std::string_view name) const { return root_ / "in" / name; }
  InvokeAnswer import_file(const fs::path& path) {
    auto answers = invoke(root_, request("import_velmora_document_from_path", path_args(path)));
    // With no answer at all, front() on the empty vector would be undefined; a failed answer with
    // its own text lets the caller's check report it instead.
    return answers.empty() ? InvokeAnswer{std::nullopt, "<no answer>"} : answers.front();
  }
  // Job folders in the jobs folder (the trash and files aside).
  std::vector<std::string> job_folders() const {
    std::vector<std::string> out;
    // A jobs folder that was not created sets the error code and yields an empty range, so the
    // tests of refusals see no jobs instead of an exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(jobs_dir(), ec)) {
      // A search from position 0 can match only at the start, which makes this a prefix test.
      if (e.is_directory() && e.path().filename().string().rfind("job-", 0) == 0) out.push_back(e.path().filename());
    }
    return out;
  }
};

TEST_F(ImportCommands, SmallTextBecomesAJobWithItsRecordsAndCache) {
  // A single newline stays inside a paragraph, while the two blank lines separate once and leave
  // no empty block between. The text therefore gives two segments, the first being "Hello\nworld".
  write_file(src("Reading Notes.txt"), "Hello\nworld\n\n\nSecond one\r\n");
  InvokeAnswer a = import_file(src("Reading Notes.txt"));
  ASSERT_TRUE(a.ok) << a.err;
  const json::Value& b = *a.ok;
  const std::string id = str(at(b, {"job", "id"}));
  EXPECT_EQ(id.rfind("job-", 0), 0u);
  // The suffix has 14 characters: the file's name in lower case, its space turned into a hyphen
  // and its extension dropped. The part between prefix and suffix is left open here.
  EXPECT_EQ(id.substr(id.size() - 14), "-reading-notes");
  EXPECT_EQ(str(at(b, {"job", "filename"})), "Reading Notes.txt");
  EXPECT_EQ(str(at(b, {"job", "sourceFilename"})), "Reading Notes.txt");
  EXPECT_EQ(str(at(b, {"job", "sourcePath"})), src("Reading Notes.txt").string());
  EXPECT_EQ(str(at(b, {"job", "status"})), "ready");
  EXPECT_EQ(at(b, {"job", "segmentCount"}).as_number().u, 2u);
  EXPECT_EQ(str(at(b, {"job", "createdAt"})), str(at(b, {"job", "updatedAt"})));
  EXPECT_EQ(str(at(b, {"document", "id"})), "document-" + id);
  EXPECT_EQ(str(at(b, {"document", "sourceLang"})), "en");
  EXPECT_EQ(str(at(b, {"document", "targetLang"})), "zh-CN");
  EXPECT_EQ(str(at(b, {"document", "files", 0, "relativePath"})), "Reading Notes.txt");
  // Index 1 holds block 2, because ids count from 1 and the array from 0.
  EXPECT_EQ(str(at(b, {"document", "files", 0, "blockIds", 1})), "document-" + id + "-block-2");
  EXPECT_EQ(str(at(b, {"document", "blocks", 0, "sourceText"})), "Hello\nworld");
  EXPECT_EQ(str(at(b, {"document", "blocks", 0, "fileId"})), "file-1");
  EXPECT_EQ(str(at(b, {"segments", 1, "id"})), "document-" + id + "-block-2-segment-1");
  EXPECT_EQ(len(at(b, {"translationFiles"})), 0u);
  // The cached source is the text untouched.
  EXPECT_EQ(read_file(job_dir(id) / "source.txt"), "Hello\nworld\n\n\nSecond one\r\n");
  EXPECT_NE(read_file(jobs_dir() / "index.json").find(id), std::string::npos);
  // The answer, made while the records went to disk, is the job as it lies there.
  EXPECT_EQ(at(b, {"document"}), json::parse(read_file(job_dir(id) / "document.json")).value());
  // Both sides are compared as parsed values, so the layout of the file on disk does not matter.
  EXPECT_EQ(at(b, {"segments"}), json::parse(read_file(job_dir(id) / "segments.json")).value());

  // The same file twice: two jobs.
  ASSERT_TRUE(import_file(src("Reading Notes.txt")).ok);
  // Importing does not look for an earlier job of the same path; a second folder must appear
  // beside the first.
  EXPECT_EQ(job_folders().size(), 2u);
}

TEST_F(ImportCommands, MarkdownWithEveryBlockKindKeepsItsSyntax) {
  // The input has one of each kind in a fixed order, and the blank line after the title counts as
  // a block too: it is the first of the two "metadata" entries expected below. The address on the
  // last line is the other.
  write_file(src("guide.md"),
             "# Title\n\nSome text\nmore text\n- one\n2. two\n> quoted\n```\ncode line\n```\nhttps://example.org/x\n");
  InvokeAnswer a = import_file(src("guide.md"));
  ASSERT_TRUE(a.ok) << a.err;
  const json::Value& blocks = at(*a.ok, {"document", "blocks"});
  const char* types[] = {"heading",   "metadata",   "paragraph", "list_item",
                         "list_item", "blockquote", "code",      "metadata"};
  ASSERT_EQ(len(blocks), 8u);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(str(at(blocks, {i, "type"})), types[i]) << i;
  // The number of an ordered item is kept as its marker, so the syntax can be put back around the
  // translated text.
  EXPECT_EQ(str(at(blocks, {4, "style", "marker"})), "2.");
  EXPECT_EQ(str(at(blocks, {7, "style", "markdownKind"})), "url");
  EXPECT_EQ(str(at(blocks, {6, "status"})), "skipped");
  // Eight blocks give five segments: the heading, the paragraph, two list items and the quote. The
  // code block and the two metadata blocks have nothing to translate.
  EXPECT_EQ(len(at(*a.ok, {"segments"})), 5u);
  EXPECT_EQ(str(at(*a.ok, {"document", "format"})), "markdown");
  const std::string id = str(at(*a.ok, {"job", "id"}));
  EXPECT_TRUE(fs::exists(job_dir(id) / "source.md"));
}

TEST_F(ImportCommands, RefusedFilesLeaveNoJobBehind) {
  write_file(src("notes.csv"), "a,b");
  // A folder with a Markdown name gets past the extension check, so it must be turned down for not
  // being a file.
  fs::create_directories(src("book.md"));
  write_file(src("empty.txt"), " \n\t\n");
  // 0xC3 opens a two-byte sequence, but 0x28 is a plain "(" and cannot continue it.
  write_file(src("bad.txt"), "ok \xC3\x28 broken");
  // Unlike the blank file, this one has content, but none that becomes a segment, hence a
  // different message in the table below.
  write_file(src("code.md"), "```\nonly code\n```\n");
  // UTF-16 with its mark, and of ASCII letters without it (valid UTF-8 then, with NULs); a NUL.
  write_file(src("utf16.txt"), std::string("\xFF\xFEH\0i\0", 6));
  // The length is given explicitly because the bytes contain NULs; built from the bare literal,
  // the string would end before its first character.
  write_file(src("utf16be.txt"), std::string("\0H\0i\0!\0\n", 8));
  write_file(src("nul.txt"), std::string("text\nmore\0", 10));
  // One byte over 5 * 1024 * 1024; the size test further down imports a file of exactly that
  // limit.
  write_file(src("big.txt"), std::string(5'242'881, 'a'));
  // Under 5 MB, but 1.2 million paragraphs: gigabytes as records and as the answer.
  std::string tiny;
  // Four bytes a paragraph make 4,800,000 bytes, below the size limit of 5,242,880, so the segment
  // count is what has to stop it.
  for (int i = 0; i < 1'200'000; ++i) tiny += "a.\n\n";
  write_file(src("tiny.txt"), tiny);
  struct Case {
    // A std::string and not a C string, since one name carries a NUL that a C string would end at.
    std::string name;
    std::string message;
  };
  const Case cases[] = {
      {"notes.csv", "当前只支持导入 .txt、.md、.markdown、.pdf 文件。"},
      // The extension check read past the NUL, while the file opened was notes.csv.
      {std::string("notes.csv") + '\0' + ".md", "路径不能包含空字符。"},
      {"missing.txt", "无法读取文件信息: No such file or directory"},
      {"book.md", "只能导入文件。"},
      {"empty.txt", "文件没有可导入的文本内容。"},
      {"bad.txt", "无法按 UTF-8 读取文件: 第 1 行含有不是 UTF-8 编码的字节，请把文件另存为 UTF-8 编码后重新导入。"},
      {"code.md", "文件没有可翻译的文本段落。"},
      {"utf16.txt",
       "无法按 UTF-8 读取文件: 第 1 行含有不是 UTF-8 编码的字节（文件是 UTF-16 编码），请把文件另存为 UTF-8 "
       "编码后重新导入。"},
      {"utf16be.txt",
       "无法按 UTF-8 读取文件: 第 1 行含有不是 UTF-8 编码的字节（文件是 UTF-16 编码），请把文件另存为 UTF-8 "
       "编码后重新导入。"},
      {"nul.txt", "无法按 UTF-8 读取文件: 第 2 行含有 NUL 字节，不是文本内容，无法导入。"},
      {"big.txt", "文件超过 5 MB，当前原型暂不导入超大文件。"},
      {"tiny.txt", std::string(kTooManySegmentsMessage)},
  };
  std::string requests;
  for (const Case& c : cases) requests += request("import_velmora_document_from_path", path_args(src(c.name)));
  // A relative path was read from wherever the program ran; no path at all was told its file
  // type was not supported.
  requests += request("import_velmora_document_from_path", path_args("in/empty.txt"));
  // These two are appended last and have no entry in the table, which is why the count below adds
  // 2 and why they are taken off the back before the loop.
  requests += request("import_velmora_document_from_path", path_args(""));
  auto answers = invoke(root_, requests);
  ASSERT_EQ(answers.size(), std::size(cases) + 2);
  // The empty path was sent last, so it is checked and popped first; after both pops, answer i
  // belongs to case i again.
  EXPECT_EQ(answers.back().err, "导入路径必须是绝对路径: ");
  answers.pop_back();
  EXPECT_EQ(answers.back().err, "导入路径必须是绝对路径: in/empty.txt");
  answers.pop_back();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_FALSE(answers[i].ok) << cases[i].name;
    EXPECT_EQ(answers[i].err, cases[i].message) << cases[i].name;
  }
  EXPECT_TRUE(job_folders().empty());
  // Checked once after all the refusals: not even an empty index may be written when nothing was
  // imported.
  EXPECT_FALSE(fs::exists(jobs_dir() / "index.json")) << read_file(jobs_dir() / "index.json");
}

// A byte-order mark is no text: alone it leaves nothing to translate, and before a heading it
// no longer made the heading a paragraph "\ufeff# Title" sent with the mark.
TEST_F(ImportCommands, SizeLimitIsInclusiveAndAByteOrderMarkIsNoText) {
  // Exactly 5 * 1024 * 1024 bytes, which must still pass; one byte more is refused in the test
  // above.
  write_file(src("exact.txt"), std::string(5'242'880, 'a'));
  write_file(src("bom.txt"), "\xEF\xBB\xBF");
  write_file(src("bom.md"), "\xEF\xBB\xBF# Title\n");
  auto answers = invoke(root_, request("import_velmora_document_from_path", path_args(src("exact.txt"))) +
                                   request("import_velmora_document_from_path", path_args(src("bom.txt"))) +
                                   request("import_velmora_document_from_path", path_args(src("bom.md"))));
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_TRUE(answers[0].ok) << answers[0].err;
  // A lone mark counts as a file without translatable paragraphs, not as one without content, so
  // it shares the message of the code-only file and not that of the blank one.
  EXPECT_EQ(answers[1].err, "文件没有可翻译的文本段落。");
  ASSERT_TRUE(answers[2].ok) << answers[2].err;
  EXPECT_EQ(str(at(*answers[2].ok, {"document", "blocks", 0, "type"})), "heading");
  // The segment has lost both the mark and the "# ", while the block's type still records that it
  // was a heading.
  EXPECT_EQ(str(at(*answers[2].ok, {"segments", 0, "sourceText"})), "Title");
}

TEST_F(ImportCommands, ATextAtTheSegmentLimitImportsAndLoads) {
  std::string text;
  // The blank line after each sentence makes it a paragraph of its own, so the text yields exactly
  // kMaxImportSegments segments.
  for (std::size_t i = 0; i < kMaxImportSegments; ++i) text += "Line " + std::to_string(i) + ".\n\n";
  write_file(src("limit.txt"), text);
  auto imported = invoke(root_, request("import_velmora_document_from_path", path_args(src("limit.txt"))));
  ASSERT_EQ(imported.size(), 1u);
  ASSERT_TRUE(imported[0].ok) << imported[0].err;
  const std::string id = str(at(*imported[0].ok, {"job", "id"}));
  json::Object args;
  args.emplace("jobId", json::Value(id));
  // Loading goes through a call of its own, so the limit is tested on the stored records as well
  // as on the import's answer.
  auto loaded = invoke(root_, request("load_velmora_job", std::move(args)));
  ASSERT_EQ(loaded.size(), 1u);
  ASSERT_TRUE(loaded[0].ok) << loaded[0].err;
  EXPECT_EQ(len(at(*loaded[0].ok, {"segments"})), kMaxImportSegments);
  // Numbering starts at 0, so the last sentence carries the limit minus one; finding it in the
  // last place shows that the end was not cut off or reordered.
  EXPECT_EQ(str(at(*loaded[0].ok, {"segments", static_cast<int>(kMaxImportSegments - 1), "sourceText"})),
            "Line " + std::to_string(kMaxImportSegments - 1) + ".");
}

TEST_F(ImportCommands, PdfsOfOneAndThreePagesAndTheirTimeline) {
  write_pdf(src("one.pdf"), 1);
  write_pdf(src("three.pdf"), 3);
  auto answers = invoke(root_, request("import_velmora_document_from_path", path_args(src("one.pdf"))) +
                                   request("import_velmora_document_from_path", path_args(src("three.pdf"))));
  ASSERT_EQ(answers.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(answers[i].ok) << answers[i].err;
    const json::Value& b = *answers[i].ok;
    EXPECT_EQ(str(at(b, {"job", "format"})), "pdf");
    EXPECT_EQ(str(at(b, {"job", "status"})), "ready");
    EXPECT_EQ(at(b, {"job", "fileCount"}).as_number().u, 1u);
    // A PDF job is ready with one file but no blocks or segments: the import stores the source and
    // its record without splitting the text.
    EXPECT_EQ(len(at(b, {"document", "blocks"})), 0u);
    EXPECT_EQ(len(at(b, {"segments"})), 0u);
    EXPECT_EQ(len(at(b, {"document", "files", 0, "blockIds"})), 0u);
  }
  const std::string id = str(at(*answers[1].ok, {"job", "id"}));
  // The stored source must equal the imported file byte for byte.
  EXPECT_EQ(read_file(job_dir(id) / "source.pdf"), read_file(src("three.pdf")));
  auto record = json::parse(read_file(job_dir(id) / "pdf_source.json"));
  ASSERT_TRUE(record);
  EXPECT_EQ(at(*record, {"pageCount"}).as_number().u, 3u);
  EXPECT_EQ(str(at(*record, {"originalPath"})), src("three.pdf").string());
  // Record and job carry the same time, so the import must use one timestamp for both and not read
  // the clock twice.
  EXPECT_EQ(str(at(*record, {"importedAt"})), str(at(*answers[1].ok, {"job", "createdAt"})));

  std::string timeline = read_file(job_dir(id) / "diagnostics" / "pdf-timeline.jsonl");
  ASSERT_FALSE(timeline.empty());
  EXPECT_EQ(timeline.back(), '\n');
  // The log holds one JSON value per line. Without its final newline, the whole file must parse as
  // the single event of this import.
  auto event = json::parse(timeline.substr(0, timeline.size() - 1));
  ASSERT_TRUE(event) << timeline;
  EXPECT_EQ(str(at(*event, {"phase"})), "import");
  EXPECT_EQ(str(at(*event, {"event"})), "import.completed");
  EXPECT_TRUE(at(*event, {"durationMs"}).is_number());
  // The details are compared as one string, so an added field or another key order fails here. The
  // duration varies from run to run and is checked above only for being a number.
  EXPECT_EQ(json::to_string(at(*event, {"details"})),
            "{\"fileBytes\":" + std::to_string(fs::file_size(src("three.pdf"))) +
                ",\"pageCount\":3,\"sourceFilename\":\"three.pdf\"}");
}

TEST_F(ImportCommands, RefusedPdfsLeaveNoJobBehind) {
  write_pdf(src("plain.pdf"), 3);
  ASSERT_TRUE(pdf_pages::testing_support::write_encrypted_pdf(src("plain.pdf"), src("locked.pdf"))) << "qpdf is needed";
  write_bytes(src("damaged.pdf"), pdf_pages::testing_support::damaged_pdf_bytes());
  write_bytes(src("text.pdf"), "just some text, not a PDF\n");
  // A PDF with no pages has no text either, so it is expected to get the message for scans.
  write_pdf(src("zero.pdf"), 0);
  // One page over the limit of 500.
  write_pdf(src("many.pdf"), 501);
  // Written here but imported only at the end, because its success creates a job folder and would
  // spoil the check that the refusals left none.
  write_pdf(src("limit.pdf"), 500);
  write_bytes(src("huge.pdf"), "%PDF-1.7\n");
  // Extends the 9-byte header with zeros to one byte over 100 * 1024 * 1024. Nothing in it could
  // be parsed, so getting the size message shows that the size is checked before the file is
  // opened as a PDF. The message still says 100.0 MB, as one byte vanishes in the rounding.
  ASSERT_EQ(::truncate(src("huge.pdf").c_str(), 104'857'601), 0);
  // A real manual cut off at half its size was reported as a scan; with its cross-reference
  // stream misplaced it translated and only its export failed.
  const std::string manual = pdf_pages::testing_support::read_bytes(pdf_pages::testing_support::kRealManualPdf);
  ASSERT_FALSE(manual.empty()) << "shared-mime-info is needed";
  write_bytes(src("truncated.pdf"), pdf_pages::testing_support::truncated_pdf_bytes(manual, manual.size() / 2));
  write_bytes(src("broken-xref.pdf"), pdf_pages::testing_support::misplaced_xref_pdf_bytes(manual, 5));
  write_bytes(src("not-a-page.pdf"), non_dictionary_page_pdf_bytes());

  struct Case {
    const char* name;
    std::string message;  // a prefix for the parse failures, whose cause is not fixed
    // Cases that leave this out are compared in full, among them the one for the bad page, whose
    // message must name page 2 and the cause.
    bool prefix = false;
  };
  const Case cases[] = {
      {"locked.pdf", "这份 PDF 加了密码，当前版本暂不支持加密 PDF 的翻译。"},
      {"damaged.pdf", "PDF 文件解析失败：打开 PDF 失败: ", true},
      {"text.pdf", "PDF 文件解析失败：打开 PDF 失败: ", true},
      {"zero.pdf", "这份 PDF 看起来是扫描件或纯图片，没有可提取的文字。Velmora 当前版本暂不做 OCR。"},
      {"many.pdf", "PDF 超过当前版本的处理上限：页数 501，当前上限是 500 页。"},
      {"huge.pdf", "PDF 超过当前版本的处理上限：文件大小 100.0 MB，当前上限是 100 MB。"},
      {"missing.pdf", "无法读取文件信息: No such file or directory"},
      {"truncated.pdf", "PDF 文件解析失败：打开 PDF 失败: ", true},
      {"broken-xref.pdf", "PDF 文件解析失败：打开 PDF 失败: ", true},
      {"not-a-page.pdf", "PDF 文件解析失败：打开 PDF 失败: page 2: page object is not a dictionary"},
  };
  std::string requests;
  for (const Case& c : cases) requests += request("import_velmora_document_from_path", path_args(src(c.name)));
  auto answers = invoke(root_, requests);
  ASSERT_EQ(answers.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_FALSE(answers[i].ok);
    if (cases[i].prefix) {
      EXPECT_EQ(answers[i].err.rfind(cases[i].message, 0), 0u) << answers[i].err;
    } else {
      EXPECT_EQ(answers[i].err, cases[i].message);
    }
  }
  // This must come before limit.pdf is imported below, which does create a job.
  EXPECT_TRUE(job_folders().empty());
  EXPECT_FALSE(fs::exists(jobs_dir() / "index.json"));

  // 500 pages is the limit itself.
  InvokeAnswer limit = import_file(src("limit.pdf"));
  EXPECT_TRUE(limit.ok) << limit.err;
}

// File names up to the file system's 255 bytes import, in ASCII and in UTF-8: the job folder's
// name is cut in bytes, and names alike up to the cut still get folders of their own.
TEST_F(ImportCommands, NamesOfUpTo255BytesImport) {
  // Builds a name of exactly `bytes` bytes: as many whole units as fit, then "x" as padding, then
  // the extension. For 229 bytes of "报" (3 bytes) with ".md", 75 units take 225, one "x" makes 226
  // and the extension completes 229. No character is split, so the name stays valid UTF-8.
  const auto name_of = [](std::size_t bytes, std::string_view unit, std::string_view ext) {
    std::string name;
    while (name.size() + unit.size() + ext.size() <= bytes) name += unit;
    name.append(bytes - name.size() - ext.size(), 'x');
    return name + std::string(ext);
  };
  std::vector<std::string> names;
  // The names of one kind are runs of the same character, so they agree over their first bytes and
  // would share a folder if the cut name alone told them apart.
  for (std::size_t bytes : {229u, 233u, 234u, 247u, 254u, 255u}) {
    names.push_back(name_of(bytes, "a", ".txt"));
    names.push_back(name_of(bytes, "报", ".md"));
  }
  names.push_back(name_of(255, "a", ".pdf"));
  std::string requests;
  for (const std::string& name : names) {
    if (name.ends_with(".pdf")) write_pdf(src(name), 1);
    else write_file(src(name), "A line of " + name + "\n");
    // Checks the test's own input: the length counts in bytes, not in characters, because that is
    // what the file system limits.
    ASSERT_EQ(src(name).filename().native().size(), name.size());
    requests += request("import_velmora_document_from_path", path_args(src(name)));
  }
  auto answers = invoke(root_, requests);
  ASSERT_EQ(answers.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The length identifies the case well enough and keeps a 255-byte name out of the failure
    // output.
    SCOPED_TRACE(names[i].size());
    ASSERT_TRUE(answers[i].ok) << answers[i].err;
    EXPECT_TRUE(fs::is_directory(job_dir(str(at(*answers[i].ok, {"job", "id"})))));
  }
  // Two jobs sharing a folder would both pass the check in the loop; only the count shows that the
  // folders are distinct.
  EXPECT_EQ(job_folders().size(), names.size());
}

// A classic cross-reference table in the wrong place is rebuilt by both PDF readers: the file is
// imported, and its export (which reads it with the object layer) succeeds with every page.
TEST_F(ImportCommands, APdfBothReadersRepairImportsAndExports) {
  fs::path classic = root_ / "classic.pdf";
  ASSERT_TRUE(pdf_pages::testing_support::write_classic_xref_pdf(pdf_pages::testing_support::kRealManualPdf, classic))
      << "qpdf is needed";
  // The table is put in its classic form first because a misplaced cross-reference stream is
  // refused, as the case broken-xref.pdf shows.
  write_bytes(src("moved-xref.pdf"),
              pdf_pages::testing_support::misplaced_xref_pdf_bytes(pdf_pages::testing_support::read_bytes(classic), 7));
  InvokeAnswer imported = import_file(src("moved-xref.pdf"));
  ASSERT_TRUE(imported.ok) << imported.err;
  json::Object args;
  args.emplace("jobId", at(*imported.ok, {"job", "id"}));
  args.emplace("targetPath", json::Value((root_ / "out.pdf").string()));
  // Nothing was translated in this job, so the export has only the source's own pages to write,
  // and none of them may be missing.
  auto exported = invoke(root_, request("export_velmora_translated_pdf", std::move(args)));
  ASSERT_EQ(exported.size(), 1u);
  ASSERT_TRUE(exported[0].ok) << exported[0].err;
  EXPECT_EQ(pdf_pages::testing_support::qpdf_page_count(root_ / "out.pdf"),
            pdf_pages::testing_support::kRealManualPages);
}

// A FIFO named like a text file hung the folder import (its read never ends).
TEST_F(ImportCommands, FolderOfThreeFilesSkipsDotFoldersLinksPdfsAndFifos) {
  fs::path folder = root_ / "project";
  write_file(folder / "a.md", "# A\n\nalpha one\n");
  write_file(folder / "b" / "c.txt", "gamma\n\ndelta\n");
  write_file(folder / "B.md", "beta\n");
  // Only the folder's leading dot keeps this file out; .notes.md beside it is a dotted file and
  // must be imported.
  write_file(folder / ".git" / "x.md", "hidden\n");
  write_file(folder / ".notes.md", "dotted but a file\n");
  write_pdf(folder / "paper.pdf", 1);
  write_file(root_ / "elsewhere" / "linked.md", "through a link\n");
  // Both links lead to a real Markdown file that would qualify by itself, so its absence below
  // shows that links are not followed, whether to a folder or to a file.
  fs::create_directory_symlink(root_ / "elsewhere", folder / "linked-dir");
  fs::create_symlink(root_ / "elsewhere" / "linked.md", folder / "linked.md");
  ASSERT_EQ(::mkfifo((folder / "pipe.txt").c_str(), 0644), 0);
  // One FIFO lies at the top and one a level down. No process opens them for writing, so opening
  // either for a blocking read would stall the import.
  ASSERT_EQ(::mkfifo((folder / "b" / "pipe.md").c_str(), 0644), 0);

  auto answers = invoke(root_, request("import_velmora_project_from_directory", path_args(folder)));
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_TRUE(answers[0].ok) << answers[0].err;
  const json::Value& b = *answers[0].ok;
  const json::Value& files = at(b, {"document", "files"});
  ASSERT_EQ(len(files), 4u);
  // The order is by byte value: "." comes before "B", capitals before "a", and "a.md" before
  // "b/c.txt". File ids are numbered in this order, so a sort that ignores case would change them.
  const char* paths[] = {".notes.md", "B.md", "a.md", "b/c.txt"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(str(at(files, {i, "relativePath"})), paths[i]);
    EXPECT_EQ(str(at(files, {i, "id"})), "file-" + std::to_string(i + 1));
  }
  EXPECT_EQ(str(at(files, {3, "filename"})), "c.txt");
  EXPECT_EQ(str(at(files, {3, "format"})), "txt");
  EXPECT_EQ(str(at(b, {"document", "format"})), "markdown");
  EXPECT_EQ(str(at(b, {"document", "filename"})), "project");
  EXPECT_EQ(str(at(b, {"job", "sourceKind"})), "directory");
  EXPECT_EQ(at(b, {"job", "fileCount"}).as_number().u, 4u);

  // Orders run on through the job; ids restart behind each file's prefix.
  const json::Value& blocks = at(b, {"document", "blocks"});
  const std::string doc_id = str(at(b, {"document", "id"}));
  // The order starts at 1 and does not restart at a new file, unlike the block numbers in the ids.
  for (std::size_t i = 0; i < len(blocks); ++i) EXPECT_EQ(at(blocks, {i, "order"}).as_number().u, i + 1);
  const json::Value& last = blocks.as_array().back();
  // The fourth file has two paragraphs, gamma and delta, so the job's last block is number 2
  // within that file.
  EXPECT_EQ(str(at(last, {"id"})), doc_id + "-file-4-block-2");
  EXPECT_EQ(str(at(last, {"fileId"})), "file-4");
  const json::Value& segments = at(b, {"segments"});
  for (std::size_t i = 0; i < len(segments); ++i) EXPECT_EQ(at(segments, {i, "order"}).as_number().u, i + 1);

  const std::string id = str(at(b, {"job", "id"}));
  // Copies keep their relative path under `sources`, so files of the same name in different
  // subfolders do not collide.
  EXPECT_EQ(read_file(job_dir(id) / "sources" / "b" / "c.txt"), "gamma\n\ndelta\n");
  EXPECT_FALSE(fs::exists(job_dir(id) / "sources" / "linked.md"));
}

TEST_F(ImportCommands, FolderRefusals) {
  fs::path pdfs = root_ / "pdfs";
  write_pdf(pdfs / "a.pdf", 1);
  write_file(pdfs / "img.png", "png");
  fs::path blank = root_ / "blank";
  // This folder does have files of the right type, but no text in them, so it must get another
  // message than the folder of a PDF and an image.
  write_file(blank / "a.txt", "  \n");
  write_file(blank / "b.md", "\n\n");
  fs::path big = root_ / "big";
  write_file(big / "ok.txt", "fine\n");
  // One oversized file, even in a subfolder, refuses the whole folder; ok.txt is not imported
  // without it.
  write_file(big / "deep" / "huge.txt", std::string(5'242'881, 'x'));
  // One Latin-1 file among good ones: the whole folder is refused, in Chinese, naming the file.
  fs::path latin1 = root_ / "latin1";
  write_file(latin1 / "a.md", "# Fine\n");
  // In the content, 0xE9 followed by a space is not UTF-8, and it sits on the third line, which
  // the message must name. The file's own name is valid UTF-8 and is shown as it is.
  write_file(latin1 / "notes" / "caf\xC3\xA9.txt", "line one\nline two\ncaf\xE9 au lait\n");
  write_file(latin1 / "z.txt", "also fine\n");
  // A name that is not UTF-8 is named too, as well as it can be shown.
  fs::path unnamed = root_ / "unnamed";
  write_file(unnamed / "a.md", "# Fine\n");
  // Here the name is the invalid part and the content is fine. The single byte 0xE9 appears in the
  // message as one replacement character.
  write_file(unnamed / "sub" / "caf\xE9.txt", "line one\n");
  fs::path many = root_ / "many";
  // Names run from f1000.txt to f1200.txt, one file over the limit of 200; the last is removed
  // further down to reach the limit itself.
  for (int i = 0; i < 201; ++i) write_file(many / ("f" + std::to_string(1000 + i) + ".txt"), "t\n");
  write_file(root_ / "file.txt", "x");

  struct Case {
    fs::path path;
    std::string message;
  };
  // The path with a NUL begins with the existing folder `big`. Cut at the NUL, it would be
  // answered with that folder's size message, so the expected text shows that the NUL is noticed
  // first.
  const Case cases[] = {
      {root_ / "file.txt", "请选择一个文件夹。"},
      {root_ / "nowhere", "无法读取文件夹信息: No such file or directory"},
      {pdfs, "这个文件夹里没有 TXT 或 Markdown 文件。"},
      {blank, "这个文件夹里没有可翻译的文本段落。"},
      {big, "文件 " + (big / "deep" / "huge.txt").string() + " 超过 5 MB，当前原型暂不导入超大文件。"},
      {many, "这个文件夹包含超过 200 个可导入文件，请先拆分项目。"},
      {latin1, "无法按 UTF-8 读取文件 " + (latin1 / "notes" / "caf\xC3\xA9.txt").string() +
                   ": 第 3 行含有不是 UTF-8 编码的字节，请把文件另存为 UTF-8 编码后重新导入。"},
      {unnamed, "文件路径包含无法识别的字符：" + (unnamed / "sub").string() +
                    "/caf\uFFFD.txt。请把它改成有效的 UTF-8 名称后重新导入。"},
      {fs::path(big.string() + std::string(1, '\0') + "x"), "路径不能包含空字符。"},
      {"big/deep", "导入路径必须是绝对路径: big/deep"},
  };
  std::string requests;
  for (const Case& c : cases) requests += request("import_velmora_project_from_directory", path_args(c.path));
  auto answers = invoke(root_, requests);
  ASSERT_EQ(answers.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_FALSE(answers[i].ok) << cases[i].path;
    EXPECT_EQ(answers[i].err, cases[i].message);
  }
  EXPECT_TRUE(job_folders().empty());

  // Exactly 200 files are accepted.
  fs::remove(many / "f1200.txt");
  answers = invoke(root_, request("import_velmora_project_from_directory", path_args(many)));
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_TRUE(answers[0].ok) << answers[0].err;
  // The limit must let all 200 through, not just accept the folder and drop some.
  EXPECT_EQ(len(at(*answers[0].ok, {"document", "files"})), 200u);
}

TEST_F(ImportCommands, BlankAndWelcomeDocuments) {
  json::Object blank_args;
  // The name exercises the clean-up in one go: the outer spaces go, the colon becomes a space and
  // the doubled extension is reduced to one, giving "My notes.txt".
  blank_args.emplace("filename", json::Value(" My:notes.txt.txt "));
  auto answers = invoke(root_, request("create_blank_txt_document", blank_args) + request("create_welcome_document"));
  ASSERT_EQ(answers.size(), 2u);
  ASSERT_TRUE(answers[0].ok) << answers[0].err;
  const json::Value& blank = *answers[0].ok;
  const std::string id = str(at(blank, {"job", "id"}));
  const std::string ms = str(at(blank, {"job", "createdAt"}));
  // The creation time is part of the id, so the expected id can be built from the answer and needs
  // no fixed clock.
  EXPECT_EQ(id, "job-" + ms + "-txt");
  EXPECT_EQ(str(at(blank, {"document", "id"})), "document-job-" + ms + "-txt");
  EXPECT_EQ(str(at(blank, {"job", "filename"})), "My notes.txt");
  // An empty document has nothing to translate, so its job starts out as completed and not as
  // ready.
  EXPECT_EQ(str(at(blank, {"job", "status"})), "completed");
  EXPECT_TRUE(at(blank, {"job", "sourcePath"}).is_null());
  EXPECT_EQ(read_file(job_dir(id) / "source.txt"), "");

  ASSERT_TRUE(answers[1].ok) << answers[1].err;
  const json::Value& welcome = *answers[1].ok;
  // The id is fixed and has no time in it, which is how a later call can find the same job again.
  EXPECT_EQ(str(at(welcome, {"job", "id"})), "job-welcome");
  EXPECT_EQ(str(at(welcome, {"job", "targetLang"})), "en");
  EXPECT_EQ(str(at(welcome, {"document", "sourceLang"})), "zh-CN");
  EXPECT_EQ(str(at(welcome, {"document", "files", 0, "filename"})), "欢迎使用 Velmora.md");
  EXPECT_EQ(str(at(welcome, {"document", "blocks", 0, "sourceText"})), "欢迎使用 Velmora");
  EXPECT_EQ(str(at(welcome, {"segments", 0, "targetLang"})), "zh-CN");  // the segmenter's default
  std::string source = read_file(job_dir("job-welcome") / "source.md");
  // Pins the length of the stored welcome text; changing its number of lines means changing this
  // count.
  EXPECT_EQ(std::count(source.begin(), source.end(), '\n'), 30);

  // A second call answers the stored job, edits included, and writes nothing.
  std::string document = read_file(job_dir("job-welcome") / "document.json");
  // The search includes the closing quote, so it finds a JSON string that ends there and skips the
  // file name, which goes on with ".md". The replacement puts the quote back to keep the JSON
  // valid.
  write_file(
      job_dir("job-welcome") / "document.json",
      document.replace(document.find("欢迎使用 Velmora\""), std::string("欢迎使用 Velmora\"").size(), "Edited\""));
  answers = invoke(root_, request("create_welcome_document"));
  ASSERT_TRUE(answers.at(0).ok) << answers[0].err;
  // Creating the document afresh would bring back the original heading, so the edited text proves
  // that the answer came from disk.
  EXPECT_EQ(str(at(*answers[0].ok, {"document", "blocks", 0, "sourceText"})), "Edited");
}

}  // namespace
}  // namespace velmora::jobs
