/*
 * Follows a translated page's PDF into the job folder, through lookup, and out again when the page
 * is cleared. A commit checks the engine's result for one page, stores its file and updates that
 * page's record in a state held in memory; lookup and clearing then work from those records and
 * the files on disk. The tests therefore tend to check record and folder side by side, since a
 * refusal must leave both as they were. The last test covers the message for a page that stayed in
 * its source text, which is later recognised by its wording.
 */
#include <gtest/gtest.h>

#include "pdf_pages_job_support.h"
#include "pdf_pages/page_artifacts.h"
#include "shared/machine_store.h"

namespace velmora::pdf_pages {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// Names the folder below .tmp/pdf-runs that artifacts are accepted from, and is also the id a
// commit writes into last_run_id. rendered() and the commits must use the same value, or valid
// pages would be refused as lying outside the run.
constexpr std::string_view kRun = "run-pdf-1700000000000";

class PageArtifactTest : public PdfJobTest {
 protected:
  // The state is filled by hand instead of being loaded, so its page count has to match the
  // import: 80 pages puts the page numbers used below, 2 to 14, in range.
  void SetUp() override {
    PdfJobTest::SetUp();
    import_pdf(80);
    state_.source_page_count = 80;
    state_.target_lang = "zh-CN";
  }
  // Where the engine writes a page for the run.
  fs::path rendered(std::uint32_t page, const std::string& label, int pages = 1) {
    // The name is made of page, page count and label length: rendered(7, "Translated 7") writes
    // page-7-1-12.pdf and rendered(7, "Again 7") writes page-7-1-7.pdf. Two labels of equal length
    // for one page share a file, and the later call overwrites the earlier one.
    fs::path path =
        dir_ / ".tmp" / "pdf-runs" / std::string(kRun) / "chunk-0000" /
        ("page-" + std::to_string(page) + "-" + std::to_string(pages) + "-" + std::to_string(label.size()) + ".pdf");
    write_labelled_pdf(path, pages == 1 ? std::vector<std::string>{label} : numbered_labels(label, pages));
    return path;
  }
  // The defaults describe a fully translated page: 3 source units equal 3 translated plus 0
  // fallbacks. A test then changes just the field it is about. The status is taken from text so
  // that an unknown word such as "done" can reach the commit.
  PdfPageResult result(std::uint32_t page, std::string status, std::optional<fs::path> artifact) {
    PdfPageResult r;
    r.page_number = page;
    r.status = Recorded<PageResultStatus>::from_text(status);
    if (artifact) r.artifact_path = artifact->string();
    r.source_unit_count = 3;
    r.translated_unit_count = 3;
    r.source_chars = 30;
    r.translated_chars = 20;
    return r;
  }
  // Counts hidden entries as well, so a dot-named temporary file left beside a stored page raises
  // the count above 1.
  std::size_t entries_in(const fs::path& folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++n;
    return n;
  }
  PdfPageTranslationState state_;
};

TEST_F(PageArtifactTest, TranslatedResultIsStoredAtItsCurrentPlaceWithItsKind) {
  PdfPageResult full = result(7, "translated", rendered(7, "Translated 7"));
  auto outcome = commit_pdf_page_result(dir_, state_, LangKey("zh-CN"), kRun, full, jobs::machine_store());
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->result_kind, pdf_pages::PageResultKind::Translated);
  EXPECT_EQ(outcome->translated_pdf_path, "translated-pages/zh-CN/page-0007.pdf");
  fs::path stored = dir_ / "translated-pages" / "zh-CN" / "page-0007.pdf";
  // The size is compared with the stored file, not the rendered one, because storing may rewrite
  // the page: the record below is marked with Fast compression.
  EXPECT_EQ(outcome->artifact_bytes, fs::file_size(stored));
  EXPECT_EQ(page_text(stored, 1), "Translated 7");
  const PdfPageTranslation* record = find_page(state_, 7);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->status.text(), "translated");
  EXPECT_EQ(record->artifact_compression, pdf_pages::ArtifactCompression::Fast);
  EXPECT_EQ(record->last_run_id, std::string(kRun));
  EXPECT_TRUE(record->artifact_version);
  EXPECT_EQ(record->source_unit_count, 3u);

  // Committed again with one unit kept in its source text: "partial", the file replaced.
  PdfPageResult partial = result(7, "translated", rendered(7, "Again 7"));
  partial.translated_unit_count = 2;
  // 2 translated plus 1 fallback still adds up to the 3 source units, so the count check passes
  // and the single fallback is what turns the kind into Partial.
  partial.fallback_unit_count = 1;
  auto second = commit_pdf_page_result(dir_, state_, LangKey("zh-CN"), kRun, partial, jobs::machine_store());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->result_kind, pdf_pages::PageResultKind::Partial);
  EXPECT_EQ(page_text(stored, 1), "Again 7");
  // No temporary file is left beside the page.
  EXPECT_EQ(entries_in(stored.parent_path()), 1u);
}

// A page without text counts as translated although nothing is stored, so code that reads a record
// must not assume that a translated status comes with a path. Only result_kind tells the two
// apart.
TEST_F(PageArtifactTest, NoTextPageIsTranslatedWithoutAFile) {
  PdfPageResult r = result(4, "no_text", std::nullopt);
  r.source_unit_count = 0;
  r.translated_unit_count = 0;
  auto outcome = commit_pdf_page_result(dir_, state_, LangKey("zh-CN"), kRun, r, jobs::machine_store());
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->result_kind, pdf_pages::PageResultKind::NoText);
  const PdfPageTranslation* record = find_page(state_, 4);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->status.text(), "translated");
  EXPECT_EQ(record->result_kind, pdf_pages::PageResultKind::NoText);
  EXPECT_FALSE(record->translated_pdf_path);
  EXPECT_FALSE(record->artifact_version);
  EXPECT_FALSE(record->artifact_compression);
  EXPECT_FALSE(find_translated_page_artifact(dir_, state_.pages, LangKey("zh-CN"), 4));
}

TEST_F(PageArtifactTest, RefusalsLeaveRecordAndFilesAlone) {
  fs::path outside = root_ / "elsewhere" / "page.pdf";
  write_labelled_pdf(outside, {"Outside"});
  fs::path link = dir_ / ".tmp" / "pdf-runs" / std::string(kRun) / "chunk-0000" / "link.pdf";
  fs::create_directories(link.parent_path());
  // The link itself lies in this run's own folder and only its target is elsewhere, so comparing
  // path text would accept it. The refusal depends on resolving the link first.
  fs::create_symlink(outside, link);
  fs::path other_run = dir_ / ".tmp" / "pdf-runs" / "run-pdf-1" / "chunk-0000" / "page.pdf";
  write_labelled_pdf(other_run, {"Other run"});
  struct Case {
    std::string name;
    PdfPageResult result;
    std::string message;
  };
  // Starts from a valid result and applies one change, so that each case has a single deviation to
  // be refused for. Cases that need no change pass `same`.
  auto with = [&](std::uint32_t page, std::string status, std::optional<fs::path> artifact, auto&& change) {
    PdfPageResult r = result(page, std::move(status), std::move(artifact));
    change(r);
    return r;
  };
  auto same = [](PdfPageResult&) {};
  std::vector<Case> cases = {
      {"unknown status", with(7, "done", rendered(7, "x"), same), "PDF 第 7 页返回未知 PageResult 状态 `done`。"},
      {"failed with error", with(7, "failed", std::nullopt, [](PdfPageResult& r) { r.error = "engine broke"; }),
       "engine broke"},
      {"failed without error", with(7, "failed", std::nullopt, same), "PDF 第 7 页 engine render failed。"},
      {"unit counts",
       with(7, "translated", rendered(7, "x"),
            [](PdfPageResult& r) {
              // 3 translated plus 1 fallback gives 4, not 5, and the message reports all three
              // numbers.
              r.source_unit_count = 5;
              r.translated_unit_count = 3;
              r.fallback_unit_count = 1;
            }),
       "PDF 第 7 页渲染单元数量不一致：期望 5，译文 3，原文回退 1。"},
      {"empty translation not fallen back",
       with(7, "translated", rendered(7, "x"),
            [](PdfPageResult& r) {
              // The 3 translated units left from the defaults do not match 0 source units either,
              // yet the expected message is about the empty translation: 1 empty against 0
              // fallbacks.
              r.source_unit_count = 0;
              r.empty_translation_count = 1;
            }),
       "PDF 第 7 页报告了未回退的无效译文单元。"},
      {"blank artifact path", with(7, "translated", std::nullopt, [](PdfPageResult& r) { r.artifact_path = "   "; }),
       "PDF 第 7 页已标记 translated，但缺少单页 artifact。"},
      {"missing artifact", with(7, "translated", dir_ / "nope.pdf", same),
       "PDF 第 7 页 artifact 不存在或不可读: " + (dir_ / "nope.pdf").string()},
      {"outside the run", with(7, "translated", outside, same),
       "PDF 第 7 页 artifact 不在本次运行的输出目录中: " + outside.string()},
      {"link leading out", with(7, "translated", link, same),
       "PDF 第 7 页 artifact 不在本次运行的输出目录中: " + link.string()},
      {"another run's folder", with(7, "translated", other_run, same),
       "PDF 第 7 页 artifact 不在本次运行的输出目录中: " + other_run.string()},
      {"two pages", with(7, "translated", rendered(7, "Two", 2), same), "译文页 PDF 页数异常: 期望 1 页，实际 2 页。"},
  };
  // An earlier translation of page 7 that must survive every refusal.
  ASSERT_TRUE(commit_pdf_page_result(dir_, state_, LangKey("zh-CN"), kRun,
                                     result(7, "translated", rendered(7, "Kept 7")), jobs::machine_store()));
  // Copied after the successful commit, so the comparison in the loop covers the whole state,
  // including records of pages other than 7.
  const PdfPageTranslationState before = state_;
  fs::path stored = dir_ / "translated-pages" / "zh-CN" / "page-0007.pdf";
  // The artifacts of the cases were rendered before the earlier commit and have other names than
  // its page-7-1-6.pdf, so that commit cannot have replaced or consumed them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = commit_pdf_page_result(dir_, state_, LangKey("zh-CN"), kRun, c.result, jobs::machine_store());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.message);
    EXPECT_EQ(state_, before);
    EXPECT_EQ(page_text(stored, 1), "Kept 7");
    // One entry means that a refusal also removes whatever it had begun to write, even when the
    // fault is found late, as with the two-page file.
    EXPECT_EQ(entries_in(stored.parent_path()), 1u);
  }
}

TEST_F(PageArtifactTest, ABrokenReplacementKeepsThePreviousPage) {
  fs::path target = put_page("translated-pages/zh-CN/page-0003.pdf", "Old 3");
  fs::path broken = root_ / "broken.pdf";
  // The file begins like a PDF but has no usable body, so looking at the first bytes would not be
  // enough; it has to be opened before the old page is given up.
  jobs::testing_support::write_file(broken, "%PDF-1.4 not really");
  auto saved = save_translated_page_artifact(broken, target, platform::process_environment());
  ASSERT_FALSE(saved);
  // rfind with position 0 is a prefix test. The rest of the text depends on the path and the
  // cause, so it is not pinned down.
  EXPECT_EQ(saved.error().rfind("译文页 PDF 无法打开: 无法读取 PDF ", 0), 0u) << saved.error();
  EXPECT_EQ(page_text(target, 1), "Old 3");
  EXPECT_EQ(entries_in(target.parent_path()), 1u);
  // A folder in the way of the page is reported, not replaced.
  fs::create_directories(dir_ / "translated-pages" / "zh-CN" / "page-0004.pdf" / "x");
  // The folder at the target holds an entry, so it can be neither overwritten by a file nor
  // removed as an empty folder.
  auto blocked = save_translated_page_artifact(put_page("scratch/p.pdf", "New 4"),
                                               dir_ / "translated-pages" / "zh-CN" / "page-0004.pdf",
                                               platform::process_environment());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().rfind("无法替换旧译文页: ", 0), 0u) << blocked.error();

  // The commit goes through the environment's replacement: a full disk there keeps the page.
  app_->settings().replace_file_with([](const fs::path& path, const auto&,
                                        const files::ReplaceOptions&) -> std::expected<void, files::ReplaceFailure> {
    // Fails at the step that writes the temporary file, which comes before the target is touched,
    // so the old page must still be readable afterwards.
    return std::unexpected(
        files::ReplaceFailure{files::ReplaceStep::WriteTemporary, path, ENOSPC, files::disk_full_text(path)});
  });
  // The substitute is installed in the app's settings, so this call has to pass the app's
  // environment; process_environment(), as used above, would not go through it.
  auto full = save_translated_page_artifact(put_page("scratch/p3.pdf", "New 3"), target, app().environment());
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().rfind("无法保存译文页临时文件: 磁盘空间不足：", 0), 0u) << full.error();
  EXPECT_EQ(page_text(target, 1), "Old 3");
}

TEST_F(PageArtifactTest, ClearingRemovesThePagesFilesAndLeftoversOnly) {
  put_page("translated-pages/zh-CN/page-0007.pdf", "Current 7");
  put_page("pdf-pages/zh-CN/page-0007.pdf", "Old 7");
  put_page("pdf-pages/page-0007.pdf", "Oldest 7");
  put_page("translated-pages/page-0007.pdf", "Language-less 7");
  put_page("translated-pages/zh-CN/.page-0007.pdf.1700000000000.compressing.tmp.pdf", "tmp");
  put_page("translated-pages/zh-CN/.page-0007.pdf.1700000000000.precompress.bak", "bak");
  // Belongs to page 70. Leftovers must be matched on the full four-digit number, as a looser match
  // for 7 could take this one too.
  put_page("translated-pages/zh-CN/.page-0070.pdf.1700000000000.precompress.bak", "bak 70");
  put_page("outside.pdf", "Outside");
  // The recorded path starts with translated-pages but its ".." leads to outside.pdf in the job
  // folder. Following it would delete a file that is no page.
  state_.pages = {translated_record(7, "translated-pages/../outside.pdf")};
  clear_page_artifacts(dir_, state_, LangKey("zh-CN"), 7, jobs::machine_store());
  EXPECT_FALSE(fs::exists(dir_ / "translated-pages/zh-CN/page-0007.pdf"));
  EXPECT_FALSE(fs::exists(dir_ / "pdf-pages/zh-CN/page-0007.pdf"));
  EXPECT_FALSE(fs::exists(dir_ / "pdf-pages/page-0007.pdf"));
  EXPECT_FALSE(fs::exists(dir_ / "translated-pages/zh-CN/.page-0007.pdf.1700000000000.compressing.tmp.pdf"));
  EXPECT_FALSE(fs::exists(dir_ / "translated-pages/zh-CN/.page-0007.pdf.1700000000000.precompress.bak"));
  EXPECT_TRUE(fs::exists(dir_ / "translated-pages/zh-CN/.page-0070.pdf.1700000000000.precompress.bak"));
  // Of the two places without a language, clearing empties the one under pdf-pages and leaves this
  // one. Lookup can still return a file from here, as page 9 in the next test shows.
  EXPECT_TRUE(fs::exists(dir_ / "translated-pages/page-0007.pdf"));
  EXPECT_TRUE(fs::exists(dir_ / "outside.pdf")) << "a record path with .. is not followed";
  // The record is kept and set back to pending with its path, compression and run id dropped,
  // instead of being removed from the state.
  const PdfPageTranslation* record = find_page(state_, 7);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->status.text(), "pending");
  EXPECT_FALSE(record->translated_pdf_path);
  EXPECT_FALSE(record->artifact_compression);
  EXPECT_FALSE(record->last_run_id);
}

TEST_F(PageArtifactTest, LookupTriesTheRecordThenTheOlderPlaces) {
  put_page("pdf-pages/zh-CN/page-0007.pdf", "Old 7");
  put_page("pdf-pages/page-0008.pdf", "Oldest 8");
  put_page("translated-pages/page-0009.pdf", "Language-less 9");
  put_page("recorded/p10.pdf", "Recorded 10");
  fs::path absolute = put_page("absolute.pdf", "Absolute");
  // Page 7's record names a missing file, so the search goes on to the older places. Page 11's
  // record holds an absolute path, which is not used although the file exists inside the job
  // folder.
  std::vector<PdfPageTranslation> pages = {translated_record(7, "translated-pages/zh-CN/missing.pdf"),
                                           translated_record(8, std::nullopt), translated_record(9, std::nullopt),
                                           translated_record(10, "recorded/p10.pdf"),
                                           translated_record(11, absolute.string())};
  // A failed page shows the earlier page it kept; one that kept none shows nothing.
  pages.push_back(translated_record(12, std::nullopt));
  pages.back().status = PageStatus::Failed;
  put_page("translated-pages/zh-CN/page-0012.pdf", "Kept 12");
  pages.push_back(translated_record(14, std::nullopt));
  pages.back().status = PageStatus::Failed;
  // A file lies at the usual place for page 14, but for a failed page without a recorded path it
  // must not be shown. Page 12 has the same set-up without this reset, and its file is found.
  pages.back().translated_pdf_path.reset();
  put_page("translated-pages/zh-CN/page-0014.pdf", "Failed 14");
  struct Case {
    std::uint32_t page;
    std::optional<std::string> found;
  };
  // Page 13 has neither a record nor a file.
  for (Case c : {Case{7, "pdf-pages/zh-CN/page-0007.pdf"}, Case{8, "pdf-pages/page-0008.pdf"},
                 Case{9, "translated-pages/page-0009.pdf"}, Case{10, "recorded/p10.pdf"}, Case{11, std::nullopt},
                 Case{12, "translated-pages/zh-CN/page-0012.pdf"}, Case{13, std::nullopt}, Case{14, std::nullopt}}) {
    SCOPED_TRACE(c.page);
    auto found = find_translated_page_artifact(dir_, pages, LangKey("zh-CN"), c.page);
    if (!c.found) {
      EXPECT_FALSE(found);
    } else {
      EXPECT_EQ(found, dir_ / *c.found);
    }
  }
}

// A link at translated-pages/<lang>/page-NNNN.pdf pointing elsewhere was taken as the page by
// the previews and the export: the check was textual only.
TEST_F(PageArtifactTest, LinksLeadingOutOfTheJobFolderAreNoPages) {
  const fs::path outside = root_ / "outside";
  write_labelled_pdf(outside / "p.pdf", {"Outside"});
  fs::create_directories(dir_ / "translated-pages" / "zh-CN");
  fs::create_symlink(outside / "p.pdf", dir_ / "translated-pages/zh-CN/page-0002.pdf");
  // Here the link is a folder in the middle of the path: recorded/p.pdf looks like an ordinary
  // file in the job folder, but it is read from outside.
  fs::create_symlink(outside, dir_ / "recorded");
  // A chain of two links: page-0005.pdf points to hop beside it, and hop leads outside by a
  // relative path. Checking only the first target would accept it, since hop is in the job folder.
  fs::create_symlink("hop", dir_ / "translated-pages/zh-CN/page-0005.pdf");
  fs::create_symlink((outside / "p.pdf").lexically_relative(dir_ / "translated-pages/zh-CN"),
                     dir_ / "translated-pages/zh-CN/hop");
  put_page("pdf-pages/page-0004.pdf", "Inside 4");
  // Links are not refused as such. This one goes up two folders and ends inside the job folder, so
  // page 4 is found, and the path returned is that of the link, not of its target.
  fs::create_symlink("../../pdf-pages/page-0004.pdf", dir_ / "translated-pages/zh-CN/page-0004.pdf");
  std::vector<PdfPageTranslation> pages = {translated_record(2, std::nullopt), translated_record(3, "recorded/p.pdf"),
                                           translated_record(4, std::nullopt), translated_record(5, std::nullopt)};
  struct Case {
    std::uint32_t page;
    std::optional<std::string> found;
  };
  for (Case c : {Case{2, std::nullopt}, Case{3, std::nullopt}, Case{4, "translated-pages/zh-CN/page-0004.pdf"},
                 Case{5, std::nullopt}}) {
    SCOPED_TRACE(c.page);
    auto found = find_translated_page_artifact(dir_, pages, LangKey("zh-CN"), c.page);
    if (!c.found) {
      EXPECT_FALSE(found) << *found;
    } else {
      EXPECT_EQ(found, dir_ / *c.found);
    }
  }
  // Shows that page 5 was refused for where its chain ends and not because the relative link is
  // broken.
  ASSERT_TRUE(is_existing_regular_file(dir_ / "translated-pages/zh-CN/page-0005.pdf")) << "the chain resolves";

  // Clearing a page deletes a link there itself, and nothing in a folder linked from outside.
  write_labelled_pdf(outside / "zh-CN" / "page-0006.pdf", {"Outside 6"});
  write_labelled_pdf(outside / "zh-CN" / ".page-0006.pdf.1700000000000.precompress.bak", {"Outside bak"});
  // The real folder is moved aside so that its name can become a link to `outside`. The path for
  // page 6 then reaches an existing file there, which a clear that follows the folder link would
  // delete.
  fs::rename(dir_ / "translated-pages", root_ / "moved-pages");
  fs::create_symlink(outside, dir_ / "translated-pages");
  clear_page_artifacts(dir_, state_, LangKey("zh-CN"), 6, jobs::machine_store());
  EXPECT_TRUE(fs::exists(outside / "zh-CN" / "page-0006.pdf"));
  EXPECT_TRUE(fs::exists(outside / "zh-CN" / ".page-0006.pdf.1700000000000.precompress.bak"));
  // Removes the link and not the folder it points to. The name must be free before the real folder
  // can be moved back.
  fs::remove(dir_ / "translated-pages");
  fs::rename(root_ / "moved-pages", dir_ / "translated-pages");
  clear_page_artifacts(dir_, state_, LangKey("zh-CN"), 2, jobs::machine_store());
  // Asks about the link itself, whereas fs::exists would follow it and report on the target. The
  // next line checks that the target survived.
  EXPECT_FALSE(fs::is_symlink(dir_ / "translated-pages/zh-CN/page-0002.pdf"));
  EXPECT_TRUE(fs::exists(outside / "p.pdf"));
}

// A page the engine left untranslated says why: its reason in Chinese and its own words on it;
// an older engine's page, or an unknown reason, gives the general cause.
TEST(PageLeftUntranslated, TheMessageCarriesTheEnginesCause) {
  struct Case {
    std::optional<std::string> reason, detail;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"text-not-found", "1200 of the 1400 letters of the page's text layer are in no text unit",
       "页面文字层的大部分文字没有被取出：1200 of the 1400 letters of the page's text layer are in no text unit"},
      {"units-fell-back", "24 of 36 units to translate kept their source text: 24 too long for its box",
       "大部分文本的译文无法放回页面：24 of 36 units to translate kept their source text: 24 too long for its box"},
      {"unreachable-text", std::nullopt, "文字绘制在表单对象中，无法替换"},
      {"something-new", "", "文字无法从页面取出，或译文无法使用"},
      {std::nullopt, std::nullopt, "文字无法从页面取出，或译文无法使用"},
  };
  // A known reason selects the cause, and the engine's detail follows it after a colon.
  // "unreachable-text" comes without detail, so its message ends at the cause.
  for (const Case& c : cases) {
    PdfPageResult result;
    result.page_number = 11;
    result.untranslated_reason = c.reason;
    result.untranslated_detail = c.detail;
    const std::string message = page_left_untranslated_message(result);
    EXPECT_EQ(message, "第 11 页没有任何文本被译出（" + c.cause + "），页面保留原文。");
    EXPECT_TRUE(is_page_left_untranslated(11, message));
    // "第 11 页" contains "1 页", so the check has to compare the whole page number; otherwise page
    // 11's message would also count for page 1.
    EXPECT_FALSE(is_page_left_untranslated(1, message));
  }
  // This text has the same page number and also says that the source text is kept, but it reports
  // a processing error. The wording alone separates the two, so the message and its check must be
  // changed together.
  EXPECT_FALSE(is_page_left_untranslated(11, "第 11 页处理出错，页面保留原文：engine render failed"));
}

}  // namespace
}  // namespace velmora::pdf_pages
