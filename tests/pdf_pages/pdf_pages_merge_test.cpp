#include <gtest/gtest.h>

#include <map>

#include "pdf_pages/pdf_merge.h"
#include "pdf_pages_support.h"
#include "platform/pdf_objects.h"
#include "velmora_jobs/store_test_support.h"

namespace velmora::pdf_pages {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using jobs::testing_support::read_file;
using jobs::testing_support::StoreTest;

const fs::path kSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const fs::path kSansBold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
// From libtasn1-doc (scripts/setup installs it): pdfTeX output with subset fonts shared by pages.
const fs::path kManual = "/usr/share/doc/libtasn1-doc/libtasn1.pdf";

// Pages showing `labels` in the TrueType font `font`, embedded once and shared by every page.
std::string embedded_font_pdf(const std::vector<std::string>& labels, const fs::path& font) {
  const std::string program = read_file(font);
  std::vector<std::string> objects;
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (std::size_t i = 0; i < labels.size(); ++i) kids += std::to_string(6 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(labels.size()) + " >>");
  std::string widths;
  for (int c = 32; c <= 126; ++c) widths += "600 ";
  objects.push_back("<< /Type /Font /Subtype /TrueType /BaseFont /Embedded /FirstChar 32 /LastChar 126 /Widths [" +
                    widths + "] /Encoding /WinAnsiEncoding /FontDescriptor 4 0 R >>");
  objects.push_back(
      "<< /Type /FontDescriptor /FontName /Embedded /Flags 32 /FontBBox [-1021 -463 1793 1232] "
      "/ItalicAngle 0 /Ascent 928 /Descent -236 /CapHeight 729 /StemV 80 /FontFile2 5 0 R >>");
  objects.push_back("<< /Length " + std::to_string(program.size()) + " /Length1 " + std::to_string(program.size()) +
                    " >>\nstream\n" + program + "\nendstream");
  for (std::size_t i = 0; i < labels.size(); ++i) {
    objects.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
        "/Contents " +
        std::to_string(7 + 2 * i) + " 0 R >>");
    std::string content = "BT /F1 24 Tf 72 700 Td (" + labels[i] + ") Tj ET\n";
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
  }
  return pdf_from_objects(objects);
}

// How often `needle` occurs in the file written out by qpdf with every object on its own and
// every stream decoded.
std::size_t count_in_qdf(const fs::path& pdf, std::string_view needle) {
  const std::string qdf = command_output("qpdf --qdf --object-streams=disable '" + pdf.string() + "' - 2>/dev/null");
  std::size_t count = 0;
  for (std::size_t at = qdf.find(needle); at != std::string::npos; at = qdf.find(needle, at + needle.size())) ++count;
  return count;
}

class TranslatedPdfMergeTest : public StoreTest {
 protected:
  fs::path artefact(int page) {
    fs::path path = root_ / ("page-" + std::to_string(page) + ".pdf");
    write_labelled_pdf(path, {"Translated " + std::to_string(page)});
    return path;
  }
  // Merges with page n taken from pages[n] where present, else from the source.
  std::expected<void, std::string> merge(const fs::path& source, const std::map<std::uint32_t, fs::path>& pages,
                                         const fs::path& output) {
    return merge_translated_pdf(
        source,
        [&](std::uint32_t n) -> std::optional<fs::path> {
          if (auto it = pages.find(n); it != pages.end()) return it->second;
          return std::nullopt;
        },
        output, platform::process_environment());
  }
};

// Every page file carried its own copy of the fonts into the merge, which made a translated
// manual eleven times the size of its source.
TEST_F(TranslatedPdfMergeTest, CarriesAFontProgramSharedByThePageFilesOnce) {
  fs::path source = root_ / "source.pdf";
  write_bytes(source, embedded_font_pdf(numbered_labels("Source", 4), kSans));
  std::map<std::uint32_t, fs::path> translated;
  for (int n : {1, 3, 4}) {
    translated[n] = root_ / ("page-" + std::to_string(n) + ".pdf");
    write_bytes(translated[n], embedded_font_pdf({"Translated " + std::to_string(n)}, n == 4 ? kSansBold : kSans));
  }
  fs::path output = root_ / "translated.pdf";
  auto merged = merge(source, translated, output);
  ASSERT_TRUE(merged) << merged.error();

  const std::vector<std::string> expected = {"Translated 1", "Source 2", "Translated 3", "Translated 4"};
  for (int page = 1; page <= 4; ++page) EXPECT_EQ(page_text(output, page), expected[page - 1]) << page;
  // The regular face of the source and of pages 1 and 3 is one program; the bold one differs.
  EXPECT_EQ(count_in_qdf(output, "/FontFile2 "), 2u);
  EXPECT_EQ(count_in_qdf(output, "/Type /Font\n"), 2u);
  EXPECT_LT(fs::file_size(output), fs::file_size(kSans) + fs::file_size(kSansBold));
  std::string check = command_output("qpdf --check '" + output.string() + "' 2>&1");
  EXPECT_NE(check.find("No syntax or stream encoding errors"), std::string::npos) << check;
}

// The engine's page files are single pages cut from the source, each with its own copies of
// the fonts the page uses. With every page of a real manual taken from such a file, the merge
// shows the manual's pages unchanged at about the manual's size.
TEST_F(TranslatedPdfMergeTest, ARealManualMergedFromItsSinglePagesKeepsItsTextAndSize) {
  if (!fs::exists(kManual)) GTEST_SKIP() << kManual << " is missing: run scripts/setup";
  const int pages = qpdf_page_count(kManual);
  ASSERT_GT(pages, 1);
  // qpdf names the files page-01.pdf .. page-36.pdf.
  command_output("qpdf --split-pages '" + kManual.string() + "' '" + (root_ / "page.pdf").string() + "'");
  std::map<std::uint32_t, fs::path> translated;
  std::uintmax_t page_files = 0;
  for (int n = 1; n <= pages; ++n) {
    std::string number = std::to_string(n);
    number.insert(0, std::to_string(pages).size() - number.size(), '0');
    translated[n] = root_ / ("page-" + number + ".pdf");
    ASSERT_TRUE(fs::exists(translated[n])) << translated[n];
    page_files += fs::file_size(translated[n]);
  }
  fs::path output = root_ / "translated.pdf";
  auto merged = merge(kManual, translated, output);
  ASSERT_TRUE(merged) << merged.error();

  ASSERT_EQ(qpdf_page_count(output), pages);
  const std::vector<std::string> source_texts = page_texts(kManual);
  ASSERT_EQ(source_texts.size(), static_cast<std::size_t>(pages));
  EXPECT_EQ(page_texts(output), source_texts);
  EXPECT_LE(count_in_qdf(output, "/Type /FontDescriptor"), count_in_qdf(kManual, "/Type /FontDescriptor"));
  const std::uintmax_t size = fs::file_size(output), source_size = fs::file_size(kManual);
  RecordProperty("merged_bytes", std::to_string(size));
  EXPECT_LE(size, source_size * 11 / 10) << "page files " << page_files << " bytes";
}

TEST_F(TranslatedPdfMergeTest, MixesTranslatedAndSourcePagesInSourceOrder) {
  // The source inherits MediaBox and Resources from its page tree; the merged pages must keep
  // showing their text without that tree.
  fs::path source = root_ / "source.pdf";
  write_labelled_pdf(source, numbered_labels("Source", 5), /*inherited=*/true);
  std::map<std::uint32_t, fs::path> translated{{2, artefact(2)}, {5, artefact(5)}};
  fs::path output = root_ / "exports" / "translated.pdf";
  auto merged = merge_translated_pdf(
      source,
      [&](std::uint32_t n) -> std::optional<fs::path> {
        if (auto it = translated.find(n); it != translated.end()) return it->second;
        return std::nullopt;
      },
      output, platform::process_environment());
  ASSERT_TRUE(merged) << merged.error();

  EXPECT_EQ(qpdf_page_count(output), 5);
  std::vector<std::string> expected = {"Source 1", "Translated 2", "Source 3", "Source 4", "Translated 5"};
  for (int page = 1; page <= 5; ++page) EXPECT_EQ(page_text(output, page), expected[page - 1]) << page;
  std::string bytes = read_file(output);
  EXPECT_EQ(bytes.rfind("%PDF-1.5", 0), 0u);
  EXPECT_NE(bytes.find("/XRef"), std::string::npos) << "cross-reference stream";
  // The catalog is that of the last page's file, without outlines or page mode.
  std::string check = command_output("qpdf --check '" + output.string() + "' 2>&1");
  EXPECT_NE(check.find("No syntax or stream encoding errors"), std::string::npos) << check;
  std::string catalog = command_output("qpdf --json --json-key=qpdf '" + output.string() + "'");
  EXPECT_NE(catalog.find("\"/Lang\": \"u:en\""), std::string::npos);
  EXPECT_EQ(catalog.find("/PageMode"), std::string::npos);
  // No temporary file is left beside the output.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(output.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

// A form (a filled text field and a ticked box on page 1, a text field on page 2) made with
// fitz, and a page file for page 1 that carries a widget of its own, as the engine's might.
// The merge used to keep the last page file's catalog: the fields were gone.
TEST_F(TranslatedPdfMergeTest, KeepsTheSourceFormWithItsValuesOnTranslatedPages) {
  const fs::path source = root_ / "form.pdf", page_file = root_ / "page-1.pdf";
  const std::string make = R"(
import sys, fitz
def make(path, pages, label):
    doc = fitz.open()
    for fields in pages:
        page = doc.new_page(width=300, height=300)
        page.insert_text((20, 40), label, fontsize=12)
        for i, (kind, name, value) in enumerate(fields):
            w = fitz.Widget()
            w.rect = fitz.Rect(20, 80 + 40 * i, 200, 100 + 40 * i)
            w.field_name = name
            w.field_type = fitz.PDF_WIDGET_TYPE_TEXT if kind == "text" else fitz.PDF_WIDGET_TYPE_CHECKBOX
            w.field_value = value
            page.add_widget(w)
    doc.xref_set_key(doc.pdf_catalog(), "AcroForm/NeedAppearances", "true")
    doc.save(path)
make(sys.argv[1], [[("text", "name", "Ada Lovelace"), ("check", "agree", True)], [("text", "city", "Paris")]], "Source")
make(sys.argv[2], [[("text", "own", "of the page file")]], "Translated")
)";
  jobs::testing_support::write_file(root_ / "make.py", make);
  ASSERT_EQ(command_output("/usr/bin/python3 '" + (root_ / "make.py").string() + "' '" + source.string() + "' '" +
                           page_file.string() + "' 2>&1"),
            "");
  // Every widget as "page field type value", and whether the form asks for appearances.
  auto fields = [&](const fs::path& pdf) {
    return command_output(
        "/usr/bin/python3 -c \"import fitz, sys\nd = fitz.open(sys.argv[1])\n"
        "for p in d:\n    for w in p.widgets(): print(p.number + 1, w.field_name, "
        "w.field_type_string, repr(w.field_value))\n"
        "print(d.xref_get_key(d.pdf_catalog(), 'AcroForm/NeedAppearances'))\" '" +
        pdf.string() + "' 2>&1");
  };
  const std::string before = fields(source);
  ASSERT_NE(before.find("1 name Text 'Ada Lovelace'"), std::string::npos) << before;
  ASSERT_NE(before.find("1 agree CheckBox 'Yes'"), std::string::npos) << before;

  fs::path output = root_ / "translated.pdf";
  auto merged = merge(source, {{1, page_file}}, output);
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(page_text(output, 1).rfind("Translated", 0), 0u);  // then the field's appearance
  EXPECT_EQ(fields(output), before);
  // The widgets name the page that shows them, and no copy of the replaced source page rides
  // along with them.
  EXPECT_EQ(count_in_qdf(output, "/Type /Page\n"), 2u);
  std::string check = command_output("qpdf --check '" + output.string() + "' 2>&1");
  EXPECT_NE(check.find("No syntax or stream encoding errors"), std::string::npos) << check;
}

// A page file names a link's target by its page index; the output points the link at that
// page, and leaves out one to a page it does not have.
TEST_F(TranslatedPdfMergeTest, PointsLinksByPageIndexAtTheirOutputPages) {
  fs::path source = root_ / "source.pdf";
  write_labelled_pdf(source, numbered_labels("Source", 3));
  const std::string content = "BT /F1 24 Tf 72 700 Td (Translated 1) Tj ET\n";
  auto link = [](int index) {
    return "<< /Type /Annot /Subtype /Link /Rect [72 690 300 720] /Dest [" + std::to_string(index) +
           " /XYZ 0 792 null] >>";
  };
  fs::path page_file = root_ / "page-1.pdf";
  write_bytes(page_file, pdf_from_objects(
                             {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [4 0 R] /Count 1 >>",
                              "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
                              "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font "
                              "<< /F1 3 0 R >> >> /Contents 5 0 R /Annots [6 0 R 7 0 R] >>",
                              "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
                              link(2), link(7)}));
  fs::path output = root_ / "translated.pdf";
  auto merged = merge(source, {{1, page_file}}, output);
  ASSERT_TRUE(merged) << merged.error();
  const std::string links = command_output(
      "/usr/bin/python3 -c \"import fitz, sys\nd = fitz.open(sys.argv[1])\n"
      "for p in d:\n    for l in p.get_links(): print('%d: %s' % (p.number, l.get('page')))\" '" +
      output.string() + "' 2>&1");
  EXPECT_EQ(links, "0: 2\n");
  std::string check = command_output("qpdf --check '" + output.string() + "' 2>&1");
  EXPECT_NE(check.find("No syntax or stream encoding errors"), std::string::npos) << check;
}

// A source page kept as it is (nothing on it to translate) links to pages that were replaced:
// its links, written out, through a GoTo action or named in either of the catalog's places,
// reach the output's pages. qpdf's copy of the page had left each target out (a null page).
TEST_F(TranslatedPdfMergeTest, PointsAKeptPagesLinksAtThePagesThatReplacedTheirTargets) {
  fs::path source = root_ / "source.pdf";
  auto content = [](const std::string& text) {
    const std::string stream = "BT /F1 24 Tf 72 700 Td (" + text + ") Tj ET\n";
    return "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "endstream";
  };
  auto page = [](int contents, const std::string& more) {
    return "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents " +
           std::to_string(contents) + " 0 R" + more + " >>";
  };
  auto link = [](int y, const std::string& to) {
    return "<< /Type /Annot /Subtype /Link /Rect [72 " + std::to_string(y) + " 300 " + std::to_string(y + 20) +
           "] /Border [0 0 0] " + to + " >>";
  };
  write_bytes(source,
              pdf_from_objects({"<< /Type /Catalog /Pages 2 0 R /Dests 13 0 R /Names << /Dests 14 0 R >> >>",
                                "<< /Type /Pages /Kids [4 0 R 5 0 R 6 0 R] /Count 3 >>",
                                "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
                                page(7, " /Annots [10 0 R 11 0 R 12 0 R]"), page(8, ""), page(9, ""), content("Index"),
                                content("Source 2"), content("Source 3"), link(600, "/Dest [6 0 R /XYZ 0 500 null]"),
                                link(560, "/A << /S /GoTo /D (second) >>"), link(520, "/Dest /third"),
                                "<< /third [6 0 R /Fit] >>", "<< /Names [(second) [5 0 R /XYZ 0 700 null]] >>"}));
  fs::path output = root_ / "translated.pdf";
  auto merged = merge(source, {{2, artefact(2)}, {3, artefact(3)}}, output);
  ASSERT_TRUE(merged) << merged.error();
  const std::string links = command_output(
      "/usr/bin/python3 -c \"import fitz, sys\nd = fitz.open(sys.argv[1])\n"
      "for p in d:\n    for l in p.get_links(): print('%d: %s %s' % (p.number, l.get('page', l.get('name')), "
      "d.xref_get_key(l['xref'], 'Border')[1]))\" '" +
      output.string() + "' 2>&1");
  // (MuPDF names a /Fit view by its page from 1)
  EXPECT_EQ(links, "0: 2 [0 0 0]\n0: 1 [0 0 0]\n0: page=3&view=Fit [0 0 0]\n");
  EXPECT_EQ(count_in_qdf(output, "/Type /Page\n"), 3u);
  std::string check = command_output("qpdf --check '" + output.string() + "' 2>&1");
  EXPECT_NE(check.find("No syntax or stream encoding errors"), std::string::npos) << check;
}

TEST_F(TranslatedPdfMergeTest, ReplacesAnEarlierOutputAndUsesOnlyFirstPageOfAnArtefact) {
  fs::path source = root_ / "source.pdf";
  write_labelled_pdf(source, numbered_labels("Source", 2));
  fs::path two_pages = root_ / "two.pdf";
  write_labelled_pdf(two_pages, {"First", "Second"});
  fs::path output = root_ / "out.pdf";
  jobs::testing_support::write_file(output, "old export");
  auto merged = merge_translated_pdf(
      source,
      [&](std::uint32_t n) -> std::optional<fs::path> { return n == 1 ? std::optional(two_pages) : std::nullopt; },
      output, platform::process_environment());
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(qpdf_page_count(output), 2);
  EXPECT_EQ(page_text(output, 1), "First");
  EXPECT_EQ(page_text(output, 2), "Source 2");
}

TEST_F(TranslatedPdfMergeTest, FailuresNameTheirCauseAndWriteNothing) {
  fs::path source = root_ / "source.pdf";
  write_labelled_pdf(source, numbered_labels("Source", 2));
  fs::path empty_file = root_ / "empty.pdf";
  jobs::testing_support::write_file(empty_file, "");
  fs::path no_pages = root_ / "no-pages.pdf";
  write_labelled_pdf(no_pages, {});
  fs::path not_pdf = root_ / "garbage.pdf";
  jobs::testing_support::write_file(not_pdf, "this is not a PDF");
  struct Case {
    std::string name;
    fs::path source;
    std::optional<fs::path> page_two;
    std::string prefix;
  };
  std::vector<Case> cases = {
      {"source unreadable", root_ / "missing.pdf", std::nullopt, "无法读取源 PDF 用于导出: "},
      {"source without pages", no_pages, std::nullopt, "源 PDF 没有页面，无法导出。"},
      {"empty artefact", source, empty_file, "无法读取 PDF 页面 " + empty_file.string() + ": "},
      {"garbage artefact", source, not_pdf, "无法读取 PDF 页面 " + not_pdf.string() + ": "},
      {"artefact without pages", source, no_pages, "PDF 中不存在第 1 页。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path output = root_ / "out" / (c.name + ".pdf");
    auto merged = merge_translated_pdf(
        c.source, [&](std::uint32_t n) -> std::optional<fs::path> { return n == 2 ? c.page_two : std::nullopt; },
        output, platform::process_environment());
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().rfind(c.prefix, 0), 0u) << merged.error();
    EXPECT_FALSE(fs::exists(output));
  }
  // An output folder that cannot be made (a file stands in its way).
  jobs::testing_support::write_file(root_ / "blocked", "file");
  auto blocked = merge_translated_pdf(
      source, [](std::uint32_t) { return std::optional<fs::path>(); }, root_ / "blocked" / "exports" / "translated.pdf",
      platform::process_environment());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().rfind("无法创建 PDF 导出目录: ", 0), 0u) << blocked.error();
}

TEST(PdfObjectsTest, CountsPagesOrNamesTheFault) {
  fs::path dir = fs::path(::testing::TempDir()) / "velmora-pdf-objects";
  fs::create_directories(dir);
  write_labelled_pdf(dir / "three.pdf", numbered_labels("P", 3), true);
  EXPECT_EQ(pdf_objects::count_pages(dir / "three.pdf"), 3u);
  auto missing = pdf_objects::count_pages(dir / "absent.pdf");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("absent.pdf"), std::string::npos);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velmora::pdf_pages
