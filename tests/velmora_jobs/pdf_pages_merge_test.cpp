/*
 * Runs merge_translated_pdf on small labelled PDFs and reads the result back with qpdf and text
 * extraction. The merge asks a callback for each page number: a path means that file's first page
 * replaces the source page, and nullopt keeps the source page. Each page's label names its origin,
 * so the text alone proves which file it came from and in what order. The failure cases check the
 * start of the error message and that no output appears. A last test checks the page counter on
 * its own.
 */
#include <gtest/gtest.h>

#include "pdf_pages_support.h"
#include "platform/pdf_objects.h"
#include "store_test_support.h"
#include "velmora_jobs/export/translated_pdf.h"

namespace velmora::jobs {
namespace {

namespace fs = std::filesystem;
using namespace pdf::testing_support;
using testing_support::read_file;
using testing_support::StoreTest;

class TranslatedPdfMergeTest : public StoreTest {
 protected:
  // Writes a one-page PDF whose file name and label both carry the page number, so a page placed
  // at the wrong position is recognised by its text.
  fs::path artefact(int page) {
    fs::path path = root_ / ("page-" + std::to_string(page) + ".pdf");
    write_labelled_pdf(path, {"Translated " + std::to_string(page)});
    return path;
  }
};

TEST_F(TranslatedPdfMergeTest, MixesTranslatedAndSourcePagesInSourceOrder) {
  // The source inherits MediaBox and Resources from its page tree; the merged pages must keep
  // showing their text without that tree.
  fs::path source = root_ / "source.pdf";
  write_labelled_pdf(source, numbered_labels("Source", 5), /*inherited=*/true);
  // Pages 2 and 5 cover a replacement between source pages and one at the end; as page 5 is the
  // last page, the catalog checked below comes from a translated file.
  std::map<std::uint32_t, fs::path> translated{{2, artefact(2)}, {5, artefact(5)}};
  fs::path output = root_ / "exports" / "translated.pdf";
  auto merged = merge_translated_pdf(source, [&](std::uint32_t n) -> std::optional<fs::path> {
    if (auto it = translated.find(n); it != translated.end()) return it->second;
    return std::nullopt;
  }, output);
  ASSERT_TRUE(merged) << merged.error();

  EXPECT_EQ(qpdf_page_count(output), 5);
  std::vector<std::string> expected = {"Source 1", "Translated 2", "Source 3", "Source 4", "Translated 5"};
  // Page numbers start at 1 and the vector at 0, so page 2 is compared with expected[1],
  // "Translated 2".
  for (int page = 1; page <= 5; ++page) EXPECT_EQ(page_text(output, page), expected[page - 1]) << page;
  std::string bytes = read_file(output);
  // rfind with position 0 can match only at the very start, which makes it a prefix test. PDF 1.5
  // is the first version that allows cross-reference streams.
  EXPECT_EQ(bytes.rfind("%PDF-1.5", 0), 0u);
  EXPECT_NE(bytes.find("/XRef"), std::string::npos) << "cross-reference stream";
  // The catalog is that of the last page's file, without outlines or page mode.
  std::string check = command_output("qpdf --check '" + output.string() + "' 2>&1");
  EXPECT_NE(check.find("No syntax or stream encoding errors"), std::string::npos) << check;
  std::string catalog = command_output("qpdf --json --json-key=qpdf '" + output.string() + "'");
  // qpdf's JSON marks text strings with the prefix u:, so this is the language entry en.
  EXPECT_NE(catalog.find("\"/Lang\": \"u:en\""), std::string::npos);
  EXPECT_EQ(catalog.find("/PageMode"), std::string::npos);
  // No temporary file is left beside the output.
  std::size_t entries = 0;
  // The test puts nothing else into this folder, so the merged file must be its single entry.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(output.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(TranslatedPdfMergeTest, ReplacesAnEarlierOutputAndUsesOnlyFirstPageOfAnArtefact) {
  fs::path source = root_ / "source.pdf";
  write_labelled_pdf(source, numbered_labels("Source", 2));
  fs::path two_pages = root_ / "two.pdf";
  write_labelled_pdf(two_pages, {"First", "Second"});
  fs::path output = root_ / "out.pdf";
  // Something that is not a PDF already stands at the output path, so the page count below passes
  // only if it was replaced and not kept or appended to.
  testing_support::write_file(output, "old export");
  auto merged = merge_translated_pdf(source, [&](std::uint32_t n) -> std::optional<fs::path> {
    return n == 1 ? std::optional(two_pages) : std::nullopt;
  }, output);
  ASSERT_TRUE(merged) << merged.error();
  // Two pages, not three: "Second" from the two-page file must not slip in after "First".
  EXPECT_EQ(qpdf_page_count(output), 2);
  EXPECT_EQ(page_text(output, 1), "First");
  EXPECT_EQ(page_text(output, 2), "Source 2");
}

TEST_F(TranslatedPdfMergeTest, FailuresNameTheirCauseAndWriteNothing) {
  fs::path source = root_ / "source.pdf";
  write_labelled_pdf(source, numbered_labels("Source", 2));
  fs::path empty_file = root_ / "empty.pdf";
  testing_support::write_file(empty_file, "");
  fs::path no_pages = root_ / "no-pages.pdf";
  write_labelled_pdf(no_pages, {});
  fs::path not_pdf = root_ / "garbage.pdf";
  testing_support::write_file(not_pdf, "this is not a PDF");
  struct Case {
    std::string name;
    fs::path source;
    std::optional<fs::path> page_two;
    std::string prefix;
  };
  // The prefix stops where the underlying reader's own wording begins; the two messages without a
  // trailing colon are compared up to their full stop.
  std::vector<Case> cases = {
      {"source unreadable", root_ / "missing.pdf", std::nullopt, "无法读取源 PDF 用于导出: "},
      {"source without pages", no_pages, std::nullopt, "源 PDF 没有页面，无法导出。"},
      {"empty artefact", source, empty_file, "无法读取 PDF 页面 " + empty_file.string() + ": "},
      {"garbage artefact", source, not_pdf, "无法读取 PDF 页面 " + not_pdf.string() + ": "},
      {"artefact without pages", source, no_pages, "PDF 中不存在第 1 页。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own output name, so a file left by one case cannot affect the existence
    // check of another.
    fs::path output = root_ / "out" / (c.name + ".pdf");
    auto merged = merge_translated_pdf(c.source, [&](std::uint32_t n) -> std::optional<fs::path> {
      // Only page 2 gets the case's file; page 1 falls back to the source.
      return n == 2 ? c.page_two : std::nullopt;
    }, output);
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().rfind(c.prefix, 0), 0u) << merged.error();
    EXPECT_FALSE(fs::exists(output));
  }
  // An output folder that cannot be made (a file stands in its way).
  testing_support::write_file(root_ / "blocked", "file");
  // Source and pages are good here, so the folder is the only thing that can fail.
  auto blocked = merge_translated_pdf(source, [](std::uint32_t) { return std::optional<fs::path>(); },
                                      root_ / "blocked" / "exports" / "translated.pdf");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().rfind("无法创建 PDF 导出目录: ", 0), 0u) << blocked.error();
}

TEST(PdfObjectsTest, CountsPagesOrNamesTheFault) {
  fs::path dir = fs::path(::testing::TempDir()) / "velmora-pdf-objects";
  fs::create_directories(dir);
  write_labelled_pdf(dir / "three.pdf", numbered_labels("P", 3), true);
  // The result equals 3u only if it holds a value, so an error fails this line as well.
  EXPECT_EQ(pdf_objects::count_pages(dir / "three.pdf"), 3u);
  auto missing = pdf_objects::count_pages(dir / "absent.pdf");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("absent.pdf"), std::string::npos);
  // This test does not use the store fixture and so removes its folder itself.
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velmora::jobs
