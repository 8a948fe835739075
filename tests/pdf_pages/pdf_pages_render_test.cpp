#include <gtest/gtest.h>

#include <thread>

#include "pdf_test_support.h"
#include "platform/pdf_objects.h"
#include "platform/png_encoder.h"
#include "velmora_jobs/store_test_support.h"
#include "pdf_pages/png_cache.h"
#include "pdf_pages/rasterize.h"
#include "pdf_pages/pdfium_binding.h"

namespace velmora::pdf_pages {
namespace {

namespace fs = std::filesystem;
using jobs::testing_support::StoreTest;
using namespace testing_support;

class PdfRenderTest : public StoreTest {
 protected:
  fs::path pdf(int pages, std::string name = "doc.pdf") {
    fs::path path = root_ / name;
    write_pdf(path, pages);
    return path;
  }
  PngCache cache_;
};

TEST_F(PdfRenderTest, RendersAWhiteRgbaPageOfTheClampedWidth) {
  fs::path path = pdf(2);
  struct Case {
    std::uint32_t requested;
    std::uint32_t width;
  };
  for (Case c : {Case{0, 200}, Case{150, 200}, Case{200, 200}, Case{720, 720}, Case{5000, 1800}}) {
    SCOPED_TRACE(c.requested);
    auto png = render_pdf_page_png(app(), nullptr, path, 1, c.requested);
    ASSERT_TRUE(png) << pdf_job_error_message(png.error());
    auto image = png::decode_rgba(*png);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, c.width);
    // US letter: 792 / 612 of the width.
    EXPECT_NEAR(image->height, c.width * 792.0 / 612.0, 1.0);
    // The top-left corner is the white background, opaque.
    EXPECT_EQ(image->rgba[0], 255);
    EXPECT_EQ(image->rgba[3], 255);
    // The blue box near the bottom left (72..272 x 72..172 points from the bottom) is drawn
    // in the page's colour, so the channels are in R, G, B, A order.
    std::size_t x = c.width * 150 / 612;
    std::size_t y = static_cast<std::size_t>(image->height - c.width * 120.0 / 612);
    const std::uint8_t* px = &image->rgba[(y * image->width + x) * 4];
    EXPECT_LT(px[0], 40);
    EXPECT_LT(px[1], 40);
    EXPECT_GT(px[2], 200);
    EXPECT_EQ(px[3], 255);
  }
}

// A page too tall for the height cap used to keep the full width and come out squashed.
TEST_F(PdfRenderTest, PagesKeepTheirProportionsUnderTheHeightCap) {
  struct Case {
    std::string box;
    std::uint32_t requested;
    std::uint32_t width;
    std::uint32_t height;
  };
  const Case cases[] = {
      {"0 0 612 792", 1800, 1800, 2329}, {"0 0 200 14400", 1800, 278, 20000}, {"0 0 200 14400", 200, 200, 14400},
      {"0 0 10 1000", 200, 200, 20000},  {"0 0 10 1010", 200, 198, 20000},    {"0 0 14400 200", 200, 200, 3},
      {"0 0 14400 20", 200, 200, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.box + " at " + std::to_string(c.requested));
    fs::path path = root_ / "sized.pdf";
    write_bytes(path, make_pdf_bytes(1, 0, c.box));
    auto png = render_pdf_page_png(app(), nullptr, path, 0, c.requested);
    ASSERT_TRUE(png) << pdf_job_error_message(png.error());
    auto image = png::decode_rgba(*png);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, c.width);
    EXPECT_EQ(image->height, c.height);
  }
}

TEST_F(PdfRenderTest, FailuresCarryTheirDetail) {
  fs::path path = pdf(4);
  auto past_end = render_pdf_page_png(app(), &cache_, path, 4, 720);
  ASSERT_FALSE(past_end);
  EXPECT_EQ(pdf_job_error_message(past_end.error()), "无法读取 PDF 文件：页码越界：请求第 5 页，共 4 页");
  EXPECT_TRUE(render_pdf_page_png(app(), &cache_, path, 3, 720));

  write_bytes(root_ / "broken.pdf", damaged_pdf_bytes());
  auto broken = render_pdf_page_png(app(), &cache_, root_ / "broken.pdf", 0, 720);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, PdfJobError::Kind::ParseFailed);
  EXPECT_EQ(broken.error().detail.rfind("打开 PDF 失败: ", 0), 0u);

  if (write_encrypted_pdf(path, root_ / "locked.pdf")) {
    auto locked = render_pdf_page_png(app(), &cache_, root_ / "locked.pdf", 0, 720);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error(), PdfJobError::encrypted());
  }
  // Only the one good page was cached.
  EXPECT_EQ(cache_.size(), 1u);
}

TEST_F(PdfRenderTest, CacheAnswersRepeatsWithoutPdfiumAndSharesClampedWidths) {
  fs::path path = pdf(1);
  auto first = render_pdf_page_png(app(), &cache_, path, 0, 200);
  ASSERT_TRUE(first);
  // With the library gone, only a cache hit can answer.
  fs::create_directories(root_ / "no-library");
  app_->use_resource_dir(root_ / "no-library");
  auto again = render_pdf_page_png(app(), &cache_, path, 0, 199);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  auto other_width = render_pdf_page_png(app(), &cache_, path, 0, 300);
  ASSERT_FALSE(other_width);
  EXPECT_EQ(other_width.error().kind, PdfJobError::Kind::RuntimeNotReady);
}

TEST_F(PdfRenderTest, ARewrittenFileIsRenderedAfreshUnderTheSamePath) {
  fs::path path = root_ / "artefact.pdf";
  write_pdf(path, 1);
  auto before = render_pdf_page_png(app(), &cache_, path, 0, 400);
  ASSERT_TRUE(before);
  // The same path now holds a different page (one more padding byte changes its size).
  write_bytes(path, make_pdf_bytes(1, 10));
  fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(2));
  fs::create_directories(root_ / "no-library");
  app_->use_resource_dir(root_ / "no-library");
  // A stale entry would answer here; the new file misses and needs PDFium.
  auto after = render_pdf_page_png(app(), &cache_, path, 0, 400);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, PdfJobError::Kind::RuntimeNotReady);
}

// Three pages: plain text; contents that inflate to `inflated` bytes; a plain page drawing a
// form XObject whose stream inflates to `inflated` bytes.
std::string pdf_with_heavy_pages(std::uint64_t inflated) {
  const std::string heavy = deflated_drawing(inflated);
  const std::string plain = "BT /F1 24 Tf 72 700 Td (Plain) Tj ET\n";
  const std::string draw = "/X1 Do\n";
  auto stream = [](const std::string& dict, const std::string& bytes) {
    return "<< " + dict + " /Length " + std::to_string(bytes.size()) + " >>\nstream\n" + bytes + "\nendstream";
  };
  return pdf_from_objects({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R 5 0 R 7 0 R] /Count 3 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>",
      stream("", plain),
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 6 0 R >>",
      stream("/Filter /FlateDecode", heavy),
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /X1 9 0 R >> >> "
      "/Contents 8 0 R >>",
      stream("", draw),
      stream("/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Filter /FlateDecode", heavy),
  });
}

TEST_F(PdfRenderTest, PagesWhoseContentInflatesPastTheBoundAreFound) {
  const fs::path path = root_ / "heavy.pdf";
  write_bytes(path, pdf_with_heavy_pages(std::uint64_t{3} << 20));
  auto over = pdf_objects::pages_over_content_limit(path, {1, 2, 3, 9}, std::uint64_t{2} << 20);
  ASSERT_TRUE(over) << over.error();
  EXPECT_EQ(*over, (std::vector<std::uint32_t>{2, 3}));
  auto within = pdf_objects::pages_over_content_limit(path, {1, 2, 3}, std::uint64_t{4} << 20);
  ASSERT_TRUE(within) << within.error();
  EXPECT_TRUE(within->empty());
  EXPECT_FALSE(pdf_objects::pages_over_content_limit(root_ / "missing.pdf", {1}, 1));
}

// A 3 MB file whose page inflated to 1.5 GB held a preview for 20 s and more; past the bound it
// is refused before PDFium sees it, and the pages around it render as before.
TEST_F(PdfRenderTest, APageOverTheContentBoundIsRefusedWithoutRendering) {
  const fs::path path = root_ / "heavy.pdf";
  write_bytes(path, pdf_with_heavy_pages(kMaxPageContentBytes + (std::uint64_t{1} << 20)));
  for (std::uint32_t index : {1u, 2u}) {
    auto refused = render_pdf_page_png(app(), &cache_, path, index, 400);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, PdfJobError::Kind::OverProcessingLimit);
    EXPECT_EQ(pdf_job_error_message(refused.error()),
              "PDF 超过当前版本的处理上限：第 " + std::to_string(index + 1) + " 页的内容解压后超过 128 MiB。");
  }
  auto plain = render_pdf_page_png(app(), &cache_, path, 0, 400);
  EXPECT_TRUE(plain) << pdf_job_error_message(plain.error());
}

TEST(PngCacheTest, EvictsTheLeastRecentlyUsedOfSixtyFour) {
  PngCache cache;
  auto key = [](std::uint32_t page) { return PngCacheKey{"/doc.pdf", page, 720, 10, 20}; };
  for (std::uint32_t page = 0; page < 64; ++page) cache.insert(key(page), {static_cast<std::uint8_t>(page)});
  // Page 0 is looked up, so page 1 is now the oldest.
  ASSERT_TRUE(cache.lookup(key(0)));
  cache.insert(key(64), {64});
  EXPECT_EQ(cache.size(), 64u);
  EXPECT_TRUE(cache.lookup(key(0)));
  EXPECT_FALSE(cache.lookup(key(1)));
  EXPECT_TRUE(cache.lookup(key(64)));
  // Inserting under a present key replaces its bytes without growing.
  cache.insert(key(2), {99});
  EXPECT_EQ(cache.lookup(key(2)), std::vector<std::uint8_t>{99});
  EXPECT_EQ(cache.size(), 64u);
  // Another spelling of the path, or another stamp, is another key.
  EXPECT_FALSE(cache.lookup(PngCacheKey{"//doc.pdf", 2, 720, 10, 20}));
  EXPECT_FALSE(cache.lookup(PngCacheKey{"/doc.pdf", 2, 720, 11, 20}));
}

TEST_F(PdfRenderTest, ConcurrentRendersAndHitsDoNotInterfere) {
  fs::path path = pdf(3);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint32_t i = 0; i < 6; ++i) {
        if (!render_pdf_page_png(app(), &cache_, path, (i + t) % 3, 200 + 64 * (i % 2))) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(cache_.size(), 6u);
}

}  // namespace
}  // namespace velmora::pdf_pages
