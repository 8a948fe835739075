/*
 * Checks how the program finds, loads and uses the PDFium library: the runtime probe, the page
 * counts, the lookup of a job's PDF and the drawing of a page. Tests that leave the resource
 * folder alone use the library from the build; the others point the app at a folder under the
 * test's root and decide what lies there. The page counts bind the library themselves when they
 * need it. The rendering test calls the bound functions directly, so it has to hold the PDFium
 * mutex itself.
 */
#include "pdf_pages/pdfium_binding.h"
#include "pdf_pages/pdf_job.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "pdf_test_support.h"
#include "platform/json/record.h"
#include "velmora_jobs/store_test_support.h"

namespace velmora::pdf_pages {
namespace {

namespace fs = std::filesystem;
using jobs::testing_support::StoreTest;
using namespace testing_support;

// The build puts libpdfium.so under resources/ beside the test program, as beside the app.
class PdfiumBindingTest : public StoreTest {
 protected:
  fs::path built_library() const { return fs::path(VELMORA_BINARY_DIR) / std::string(kPdfiumRelativePath); }
  // A resource folder of our own, so the lookup rules can be seen without touching the build.
  fs::path fake_resources() {
    // The folder starts without a library, so a lookup finds nothing until the test puts something
    // there. Call this before the first probe or count that should see the folder.
    fs::path dir = root_ / "resources-root";
    fs::create_directories(dir);
    app_->use_resource_dir(dir);
    return dir;
  }
  // `resources` is the folder to which the relative library path is added, which may be a
  // subfolder such as "_up_". The version text goes into a VERSION file beside the library.
  void install_library(const fs::path& resources, std::string_view version_text) {
    fs::path target = resources / std::string(kPdfiumRelativePath);
    fs::create_directories(target.parent_path());
    // A link lets the real library load under the test folder's path. create_symlink throws if the
    // name is already taken, so anything standing there, even a folder, must be removed first.
    fs::create_symlink(built_library(), target);
    jobs::testing_support::write_file(target.parent_path() / "VERSION", version_text);
  }
};

TEST_F(PdfiumBindingTest, ProbeFindsTheBuiltLibraryBesideTheProgram) {
  PdfRuntimeProbe probe = probe_pdf_runtime(app());
  EXPECT_EQ(probe.pdfium_lib_path, built_library().string());
  EXPECT_TRUE(probe.pdfium_lib_loaded);
  ASSERT_TRUE(probe.pdfium_version_tag);
  // rfind with start 0 can match at index 0 alone, so this is a test for a prefix and leaves the
  // rest of the tag open.
  EXPECT_EQ(probe.pdfium_version_tag->rfind("velmora-pdfium-subset", 0), 0u);
  EXPECT_FALSE(probe.error);
}

TEST_F(PdfiumBindingTest, MissingLibraryIsReportedByProbeAndPageCount) {
  fs::path resources = fake_resources();
  // A folder carrying the library's name is no candidate.
  fs::create_directories(resources / std::string(kPdfiumRelativePath));
  PdfRuntimeProbe probe = probe_pdf_runtime(app());
  // Comparing the written text fixes the key names, their order and that missing values appear as
  // null instead of being left out.
  EXPECT_EQ(
      json::write_text(probe, json::Style::Compact),
      R"({"pdfium_lib_path":null,"pdfium_lib_loaded":false,"pdfium_version_tag":null,"error":"找不到 pdfium 库文件。期望位置：resources/pdf-sidecar/pdfium/linux-x64/libpdfium.so"})");
  write_pdf(root_ / "one.pdf", 1);
  // The file itself is a valid one-page PDF, so the error can come from the runtime alone; its
  // message is the probe's error behind a prefix.
  auto count = pdfium_page_count(app(), root_ / "one.pdf");
  ASSERT_FALSE(count);
  EXPECT_EQ(
      pdf_job_error_message(count.error()),
      "PDF 翻译运行时未就绪：找不到 pdfium 库文件。期望位置：resources/pdf-sidecar/pdfium/linux-x64/libpdfium.so");
  // Installed while running: the next use binds it.
  fs::remove(resources / std::string(kPdfiumRelativePath));
  install_library(resources, "v1");
  EXPECT_EQ(pdfium_page_count(app(), root_ / "one.pdf"), 1u);
}

TEST_F(PdfiumBindingTest, UpFolderIsTheSecondCandidateAndVersionIsTrimmed) {
  fs::path resources = fake_resources();
  // Nothing lies directly under the resource folder yet, so the lookup goes on to "_up_".
  install_library(resources / "_up_", "  chromium/1234 \n");
  PdfRuntimeProbe probe = probe_pdf_runtime(app());
  EXPECT_EQ(probe.pdfium_lib_path, (resources / "_up_" / std::string(kPdfiumRelativePath)).string());
  EXPECT_EQ(probe.pdfium_version_tag, "chromium/1234");
  EXPECT_TRUE(probe.pdfium_lib_loaded);

  // Now both places hold a library, and the direct one must win although "_up_" was reported
  // before. The path is thus looked up again on each probe.
  install_library(resources, " \n");
  probe = probe_pdf_runtime(app());
  EXPECT_EQ(probe.pdfium_lib_path, (resources / std::string(kPdfiumRelativePath)).string());
  EXPECT_EQ(probe.pdfium_version_tag, "");  // blank, not null
}

TEST_F(PdfiumBindingTest, ProbeAfterBindingStaysLoadedWhenTheFileGoes) {
  fs::path resources = fake_resources();
  install_library(resources, "v1");
  // This probe also binds the library, which the rest of the test relies on.
  ASSERT_TRUE(probe_pdf_runtime(app()).pdfium_lib_loaded);
  // Removes the link and leaves the library of the build in place.
  fs::remove(resources / std::string(kPdfiumRelativePath));
  PdfRuntimeProbe probe = probe_pdf_runtime(app());
  // The path tells what is on disk now, the loaded flag what is already bound. With a library
  // bound, a missing file is no error, unlike in the test where none was ever found.
  EXPECT_FALSE(probe.pdfium_lib_path);
  EXPECT_TRUE(probe.pdfium_lib_loaded);
  EXPECT_FALSE(probe.error);
}

TEST_F(PdfiumBindingTest, UnusableLibraryNamesItsPath) {
  fs::path resources = fake_resources();
  fs::path target = resources / std::string(kPdfiumRelativePath);
  // A regular file of the right name passes the lookup, so the failure comes from loading it.
  jobs::testing_support::write_file(target, "not an ELF file");
  PdfRuntimeProbe probe = probe_pdf_runtime(app());
  ASSERT_TRUE(probe.error);
  EXPECT_EQ(probe.error->rfind("加载 pdfium 失败 (" + target.string() + "): ", 0), 0u) << *probe.error;
  EXPECT_FALSE(probe.pdfium_lib_loaded);
}

TEST_F(PdfiumBindingTest, PageCountsAndErrorsOfFiles) {
  write_pdf(root_ / "one.pdf", 1);
  write_pdf(root_ / "three.pdf", 3);
  // A document with an empty page list is still valid: its count is a successful 0, not an error.
  write_pdf(root_ / "zero.pdf", 0);
  write_bytes(root_ / "damaged.pdf", damaged_pdf_bytes());
  write_bytes(root_ / "text.pdf", "hello, I am plain text\n");
  ASSERT_TRUE(write_encrypted_pdf(root_ / "three.pdf", root_ / "locked.pdf")) << "qpdf is needed";

  EXPECT_EQ(pdfium_page_count(app(), root_ / "one.pdf"), 1u);
  EXPECT_EQ(pdfium_page_count(app(), root_ / "three.pdf"), 3u);
  EXPECT_EQ(pdfium_page_count(app(), root_ / "zero.pdf"), 0u);

  // A password has its own message, apart from the parse failures below.
  auto locked = pdfium_page_count(app(), root_ / "locked.pdf");
  ASSERT_FALSE(locked);
  EXPECT_EQ(pdf_job_error_message(locked.error()), "这份 PDF 加了密码，当前版本暂不支持加密 PDF 的翻译。");

  // A file that does not exist gets the same kind and prefix as one with broken content.
  for (const char* name : {"damaged.pdf", "text.pdf", "missing.pdf"}) {
    SCOPED_TRACE(name);
    auto bad = pdfium_page_count(app(), root_ / name);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, PdfJobError::Kind::ParseFailed);
    EXPECT_EQ(pdf_job_error_message(bad.error()).rfind("PDF 文件解析失败：打开 PDF 失败: ", 0), 0u);
  }

  // The byte 0xFF never occurs in valid UTF-8. Such a path gets a read error about its characters
  // and not the parse failure of a missing file.
  auto bad_path = pdfium_page_count(app(), root_ / "bad\xff.pdf");
  ASSERT_FALSE(bad_path);
  EXPECT_EQ(pdf_job_error_message(bad_path.error()), "无法读取 PDF 文件：PDF 路径包含无效字符。");
}

TEST_F(PdfiumBindingTest, ConcurrentCountsRunOneAfterTheOther) {
  write_pdf(root_ / "a.pdf", 3);
  write_pdf(root_ / "b.pdf", 7);
  std::vector<std::uint32_t> a, b;
  // A failed count becomes 0, which is neither 3 nor 7, so it shows in the checks after the
  // threads are joined. Each thread fills its own vector, so the vectors need no lock.
  std::thread ta([&] {
    for (int i = 0; i < 20; ++i) a.push_back(pdfium_page_count(app(), root_ / "a.pdf").value_or(0));
  });
  std::thread tb([&] {
    for (int i = 0; i < 20; ++i) b.push_back(pdfium_page_count(app(), root_ / "b.pdf").value_or(0));
  });
  ta.join();
  tb.join();
  EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](auto n) { return n == 3; }));
  EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](auto n) { return n == 7; }));
}

TEST_F(PdfiumBindingTest, PathForKindAndTheCountCommand) {
  // The kind must match exactly: "Source" is unknown while "source" is accepted below.
  EXPECT_EQ(pdf_path_for_kind(app(), "job-1", "Source").error(), "未知的 PDF 类型: Source");
  EXPECT_EQ(pdf_path_for_kind(app(), "job-1", "").error(), "未知的 PDF 类型: ");
  // The id becomes part of a path, so one that climbs out of its folder is refused.
  EXPECT_EQ(pdf_path_for_kind(app(), "../x", "source").error(), "项目 id 不安全。");

  fs::path translated = job_dir("job-1") / "exports" / "translated.pdf";
  // The path is returned although no such file exists yet; it is the count command that reports
  // the missing file.
  EXPECT_EQ(*pdf_path_for_kind(app(), "job-1", "translated"), translated);
  EXPECT_EQ(count_velmora_pdf_pages(app(), "job-1", "translated").error(), "文件不存在: " + translated.string());

  write_pdf(job_dir("job-1") / "source.pdf", 4);
  EXPECT_EQ(count_velmora_pdf_pages(app(), "job-1", "source"), 4u);
  write_bytes(job_dir("job-1") / "source.pdf", "nope");
  EXPECT_EQ(count_velmora_pdf_pages(app(), "job-1", "source").error().rfind("PDF 文件解析失败：", 0), 0u);
}

// Rendering is what the page previews build on: a page drawn at a given width into a bitmap,
// over a white fill, antialiased, in BGRA or (reversed byte order) RGBA.
TEST_F(PdfiumBindingTest, RendersAPageIntoBgraAndRgbaBitmaps) {
  write_pdf(root_ / "one.pdf", 1);
  // PDFium is not thread-safe, so the lock covers binding, loading, drawing and closing, up to the
  // end of the test.
  platform::MutexLock lock(pdfium_mutex());
  auto bound = bind_pdfium(app());
  ASSERT_TRUE(bound) << bound.error();
  const PdfiumApi& api = **bound;
  FPDF_DOCUMENT doc = api.FPDF_LoadDocument((root_ / "one.pdf").c_str(), nullptr);
  ASSERT_NE(doc, nullptr);
  FPDF_PAGE page = api.FPDF_LoadPage(doc, 0);
  ASSERT_NE(page, nullptr);
  EXPECT_FLOAT_EQ(api.FPDF_GetPageWidthF(page), 612.0f);
  EXPECT_FLOAT_EQ(api.FPDF_GetPageHeightF(page), 792.0f);
  const int width = 1240;
  // Keeps the page's proportions, rounded to the nearest pixel: 792 * 1240 / 612 is about 1604.7,
  // which gives 1605.
  const int height = static_cast<int>(792.0 * width / 612.0 + 0.5);

  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "RGBA" : "BGRA");
    // With a null buffer and stride 0, PDFium allocates the pixels itself and chooses the row
    // length, so the stride is read back below.
    FPDF_BITMAP bitmap = api.FPDFBitmap_CreateEx(width, height, FPDFBitmap_BGRA, nullptr, 0);
    ASSERT_NE(bitmap, nullptr);
    // The page is drawn over what the bitmap already holds and paints no background of its own;
    // the white corner checked below comes from this fill.
    api.FPDFBitmap_FillRect(bitmap, 0, 0, width, height, 0xFFFFFFFF);
    api.FPDF_RenderPageBitmap(bitmap, page, 0, 0, width, height, 0,
                              FPDF_ANNOT | (reversed ? FPDF_REVERSE_BYTE_ORDER : 0));
    const auto* pixels = static_cast<const std::uint8_t*>(api.FPDFBitmap_GetBuffer(bitmap));
    const int stride = api.FPDFBitmap_GetStride(bitmap);
    ASSERT_GE(stride, width * 4);
    // Points at the four bytes of a pixel, with y counted from the top. Rows are stepped by stride
    // because they may be longer than width * 4.
    auto at = [&](int x, int y) { return pixels + y * stride + x * 4; };
    // Background: opaque white.
    const std::uint8_t* corner = at(5, 5);
    EXPECT_EQ((std::vector<int>{corner[0], corner[1], corner[2], corner[3]}), (std::vector<int>{255, 255, 255, 255}));
    // The blue rectangle (72..272 x 72..172 points from the bottom left).
    const double scale = width / 612.0;
    // PDF points count upward from the bottom, bitmap rows downward from the top. The point (170,
    // 120) inside the rectangle is 792 - 120 = 672 points from the top, which at a scale of about
    // 2.026 is pixel (344, 1361).
    const std::uint8_t* blue = at(static_cast<int>(170 * scale), static_cast<int>((792 - 120) * scale));
    // The reversed order swaps bytes 0 and 2; green and alpha keep their places.
    const int b = reversed ? blue[2] : blue[0];
    const int r = reversed ? blue[0] : blue[2];
    EXPECT_EQ(b, 255);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(blue[3], 255);
    // Antialiased text: the heading row holds grey levels between black and white.
    int greys = 0, darks = 0;
    // The text's baseline is at 700 points, 92 below the top edge, so the band from 60 to 100
    // points covers the 36-point heading. At this scale it is rows 121 to 201.
    for (int y = static_cast<int>(60 * scale); y < static_cast<int>(100 * scale); ++y) {
      for (int x = static_cast<int>(72 * scale); x < static_cast<int>(250 * scale); ++x) {
        // Green is byte 1 in both orders, and for black text on white it serves as the grey level.
        int g = at(x, y)[1];
        if (g > 30 && g < 225) ++greys;
        if (g <= 30) ++darks;
      }
    }
    EXPECT_GT(darks, 100);
    EXPECT_GT(greys, 50);
    api.FPDFBitmap_Destroy(bitmap);
  }
  // The page belongs to the document and is closed before it.
  api.FPDF_ClosePage(page);
  api.FPDF_CloseDocument(doc);
}

}  // namespace
}  // namespace velmora::pdf_pages
