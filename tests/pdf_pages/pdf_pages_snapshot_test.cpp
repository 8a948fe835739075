/*
 * Checks what a reader of a PDF job gets back: the source record, the page records of one
 * language, the run, the totals and the page previews. The fixture imports a six-page document.
 * Tests then put page records and run files on disk and set the slot that names the active run. A
 * snapshot joins the stored records with the run when the slot names that same run, and the tests
 * compare the joined answer with what stays stored.
 */
#include <gtest/gtest.h>

#include "pdf_pages_job_support.h"
#include "platform/png_encoder.h"
#include "pdf_pages/cancel_state.h"
#include "pdf_pages/rasterize.h"
#include "pdf_pages/snapshot.h"
#include "shared/pdf_slot_access.h"

namespace velmora::pdf_pages {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

class PdfSnapshotTest : public PdfJobTest {
 protected:
  void SetUp() override {
    // The base setup goes first, since app_ comes from it and both the setting and the import need
    // it.
    PdfJobTest::SetUp();
    app_->settings().set("VELMORA_PDF_PAGE_ARTIFACT_COMPRESSION", "off");
    import_pdf(6);
  }
  // A run of this process on pages 3, 4, 5 with 3 and 4 in its chunk, active in the slot when
  // `live`.
  void start_run(bool live) {
    // The run carries the slot's own session id, which marks it as belonging to this process. A
    // run saved under another session id reads back as paused.
    PdfTranslationRun run = new_pdf_translation_run("run-pdf-5", job_id_, "zh-CN", "continue", {3, 4, 5},
                                                    slot_.session_id(), platform::process_environment());
    // Page 5 is in the run but outside the chunk, so one run gives both kinds of overlay:
    // translating for a page in the chunk and queued for one still waiting.
    run.current_chunk = {3, 4};
    // ASSERT_TRUE leaves this helper but not the calling test. After a failed save the slot stays
    // unset and the test goes on.
    ASSERT_TRUE(save_pdf_run(dir_, LangKey(run.target_lang), run, platform::process_environment()));
    if (live) active_run() = ActivePdfRun{pdf_run_key(job_id_, LangKey("zh-CN")), "run-pdf-5", false, std::nullopt};
  }
  // A failed read is recorded as a test failure and gives an empty snapshot, so the caller never
  // dereferences an error. Tests that expect a failure call get_velmora_pdf_snapshot themselves.
  PdfJobSnapshot snapshot(std::optional<std::string> lang = std::nullopt) {
    auto s = get_velmora_pdf_snapshot(app(), slot_, job_id_, lang);
    EXPECT_TRUE(s) << s.error();
    return s ? *s : PdfJobSnapshot{};
  }
  // Returns a reference into the slot, so a test can clear the active run or change its id in
  // place.
  std::optional<ActivePdfRun>& active_run() { return PdfTranslationCancelStateTestAccess::active_run(slot_); }
  PdfTranslationCancelState slot_{"session-7-1700000000000"};
};

TEST_F(PdfSnapshotTest, StoredStatesWithoutARun) {
  PdfJobSnapshot s = snapshot();
  EXPECT_FALSE(s.run);
  ASSERT_TRUE(s.source);
  EXPECT_EQ(s.source->page_count, 6u);
  EXPECT_EQ(s.pages.target_lang, "zh-CN");
  EXPECT_TRUE(s.pages.pages.empty());
  // The totals read as total, completed, failed, pending. With no page records all six pages are
  // pending.
  EXPECT_EQ(s.summary, (PdfPageTotals{6, 0, 0, 6}));
  EXPECT_TRUE(s.repair_warnings.empty());
  std::string text = serialize_pdf_job_snapshot(s);
  // rfind with position 0 matches at the start of the text or not at all, so this pins the first
  // fields of the JSON.
  EXPECT_EQ(text.rfind("{\"source\":{\"schemaVersion\":1,\"pageCount\":6,", 0), 0u) << text;
  EXPECT_NE(text.find(",\"run\":null,\"summary\":{\"totalPages\":6,\"completedPages\":0,\"failedPages\":0,"
                      "\"pendingPages\":6},\"repairWarnings\":[]}"),
            std::string::npos)
      << text;
}

TEST_F(PdfSnapshotTest, TheRunAnswersAsStoredFollowedByTheCodeOfItsLastError) {
  const struct {
    std::optional<std::string> last_error;
    std::string_view code;
  } cases[] = {
      {std::nullopt, "null"},
      {std::string(kRecoveredRunMessage), R"("run-interrupted")"},
      {"PDF 翻译失败：中断了连接", R"("generic")"},  // the words never decide the code
  };
  for (const auto& c : cases) {
    PdfJobSnapshot s;
    s.run =
        new_pdf_translation_run("run-pdf-5", job_id_, "zh-CN", "continue", {1, 2}, "session-7-1", app().environment());
    s.run->last_error = c.last_error;
    std::string stored = json::write_text(*s.run, json::Style::Compact);
    // Dropping the closing brace lets lastErrorCode be added as the last member of the stored
    // object. The expected text closes the object again after the code.
    stored.pop_back();
    const std::string expected = ",\"run\":" + stored + ",\"lastErrorCode\":" + std::string(c.code) + "},\"summary\"";
    const std::string text = serialize_pdf_job_snapshot(s);
    EXPECT_NE(text.find(expected), std::string::npos) << text;
  }
}

TEST_F(PdfSnapshotTest, LiveRunIsLaidOverThePages) {
  PdfPageTranslation failed;
  failed.page_number = 4;
  failed.status = PageStatus::Failed;
  failed.result_kind = pdf_pages::PageResultKind::Failed;
  failed.error = "engine broke";
  failed.updated_at = "1";
  // Page 3 is done, page 4 failed earlier and page 5 has no record, so the three pages of the run
  // each meet the overlay in a different state.
  save_state(6, {translated_record(3, std::nullopt), failed});
  put_page("translated-pages/zh-CN/page-0003.pdf", "Chinese 3");
  start_run(/*live=*/true);
  PdfJobSnapshot s = snapshot();
  ASSERT_EQ(s.pages.pages.size(), 3u);
  // Page 3 is in the current chunk too, yet a finished page keeps its translated status.
  EXPECT_EQ(s.pages.pages[0].status.text(), "translated");
  EXPECT_EQ(s.pages.pages[1].status.text(), "translating");
  // The error of the earlier attempt stays on the page while it is being translated again.
  EXPECT_EQ(s.pages.pages[1].error, "engine broke");
  EXPECT_EQ(s.pages.pages[1].last_run_id, "run-pdf-5");
  EXPECT_EQ(s.pages.pages[2].page_number, 5u);
  EXPECT_EQ(s.pages.pages[2].status.text(), "queued");
  // Page 5 has no stored record to take a time from, so its entry carries the run's.
  EXPECT_EQ(s.pages.pages[2].updated_at, s.run->updated_at);
  // Page 4 counts as translating and no longer as failed: 6 total, 1 completed, 0 failed, leaving
  // 5 pending.
  EXPECT_EQ(s.summary, (PdfPageTotals{6, 1, 0, 5}));
  // Nothing of the overlay is stored.
  EXPECT_EQ(load_state(6).pages.size(), 2u);
  // Page 4 must still be failed on disk, or a run that stopped here would leave it translating.
  EXPECT_EQ(load_state(6).pages[1].status.text(), "failed");
}

// A read while this process runs the job (a poller during a run) repaired the whole job every
// time, for nothing: the run keeps its files in step. The first read after it repairs.
TEST_F(PdfSnapshotTest, ReadsDuringTheJobsOwnRunRepairNothing) {
  // What a repair would write back: the source record, when it is missing.
  const fs::path record = dir_ / "pdf_source.json";
  struct Case {
    std::string name;
    std::optional<std::string> active_key;  // the slot's run key, none: no run
    bool repaired;
  };
  // The match goes by job and not by language. The other job's id is this one with an "x" added,
  // so comparing mere prefixes of the keys would take it for the same job.
  const std::vector<Case> cases = {
      {"the job's run", pdf_run_key(job_id_, LangKey("zh-CN")), false},
      {"the job's run in another language", pdf_run_key(job_id_, LangKey("en")), false},
      {"another job's run", pdf_run_key(job_id_ + "x", LangKey("zh-CN")), true},
      {"no run", std::nullopt, true},
  };
  start_run(/*live=*/true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    active_run().reset();
    if (c.active_key) active_run() = ActivePdfRun{*c.active_key, "run-pdf-5", false, std::nullopt};
    // A repairing read writes the record back, so it has to go again before each case.
    fs::remove(record);
    PdfJobSnapshot s = snapshot();
    EXPECT_EQ(fs::exists(record), c.repaired);
    // Without a repair the snapshot answers with no source at all, but the page total is still 6.
    EXPECT_EQ(s.source.has_value(), c.repaired);
    EXPECT_EQ(s.summary.total_pages, 6u);
    // A second read must give as many pages as the first, also where that first read has just
    // repaired the job.
    auto status = get_velmora_pdf_snapshot(app(), slot_, job_id_, std::nullopt);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->pages.pages.size(), s.pages.pages.size());
  }
}

TEST_F(PdfSnapshotTest, RunsThatAreNotLiveAreNotLaidOver) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string run_state;
  };
  std::vector<Case> cases = {
      {"slot released", [&] { start_run(false); }, "running"},
      {"another run in the slot",
       [&] {
         start_run(true);
         // The slot's key still fits the job and language; the run id alone tells the two runs
         // apart.
         active_run()->run_id = "run-pdf-6";
       },
       "running"},
      {"earlier process",
       [&] {
         // The slot is empty and the session id is not the slot's, so the stored run comes back as
         // paused instead of running.
         PdfTranslationRun run = new_pdf_translation_run("run-pdf-5", job_id_, "zh-CN", "continue", {3}, "session-old",
                                                         platform::process_environment());
         ASSERT_TRUE(save_pdf_run(dir_, LangKey(run.target_lang), run, platform::process_environment()));
       },
       "paused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case with another run leaves the slot filled, so it is cleared before the next one
    // prepares its own state.
    active_run().reset();
    c.prepare();
    PdfJobSnapshot s = snapshot();
    EXPECT_TRUE(s.pages.pages.empty());
    ASSERT_TRUE(s.run);
    EXPECT_EQ(s.run->state.text(), c.run_state);
  }
}

TEST_F(PdfSnapshotTest, LanguageChoiceAndTotalsThatCannotGoNegative) {
  // Records past the page count: more translated than pages.
  std::vector<PdfPageTranslation> pages;
  for (std::uint32_t n = 1; n <= 8; ++n) pages.push_back(translated_record(n, std::nullopt, "en"));
  // Seven translated and one failed make 8 records for 6 pages. Pending would be 6 - 7 - 1 = -2
  // and is held at 0, while the other counts stay as they are.
  pages.back().status = PageStatus::Failed;
  PdfPageTranslationState state;
  state.source_page_count = 6;
  state.target_lang = "en";
  state.pages = pages;
  EXPECT_EQ(summarize_pdf_pages(state), (PdfPageTotals{6, 7, 1, 0}));
  // An empty language is used as given (key "unknown"); absent falls back to the document's.
  EXPECT_EQ(snapshot(std::string("")).pages.target_lang, "");
  EXPECT_EQ(snapshot(std::nullopt).pages.target_lang, "zh-CN");
  EXPECT_EQ(snapshot(std::string("en")).pages.target_lang, "en");
}

TEST_F(PdfSnapshotTest, FailuresAreTheFailingStepsText) {
  ASSERT_TRUE(write_encrypted_pdf(dir_ / "source.pdf", root_ / "locked.pdf"));
  // The locked copy is made beside the job first because source.pdf is its input. Without
  // overwrite_existing, copy_file would fail on the file already there.
  fs::copy_file(root_ / "locked.pdf", dir_ / "source.pdf", fs::copy_options::overwrite_existing);
  auto s = get_velmora_pdf_snapshot(app(), slot_, job_id_, std::nullopt);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "这份 PDF 加了密码，当前版本暂不支持加密 PDF 的翻译。");
  // An id that climbs out of the jobs folder is refused with a message of its own.
  auto unsafe = get_velmora_pdf_snapshot(app(), slot_, "../x", std::nullopt);
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error(), "项目 id 不安全。");
}

TEST_F(PdfSnapshotTest, TranslatedPagePreview) {
  PngCache cache;
  save_state(6, {translated_record(2, std::nullopt)});
  put_page("translated-pages/zh-CN/page-0002.pdf", "Chinese 2");
  auto zero = render_velmora_pdf_translated_page_as_png(app(), &cache, job_id_, 0, std::nullopt, 720);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), "页码必须从 1 开始。");
  // Page 3 has no translation, so a blank language ends in the same message as a page that was
  // never translated.
  auto missing = render_velmora_pdf_translated_page_as_png(app(), &cache, job_id_, 3, std::string("  "), 720);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "第 3 页还没有译文 PDF。");
  // Page 2 is translated into zh-CN alone. Asking for English must not fall back to that file.
  auto other_lang = render_velmora_pdf_translated_page_as_png(app(), &cache, job_id_, 2, std::string("en"), 720);
  ASSERT_FALSE(other_lang);
  EXPECT_EQ(other_lang.error(), "第 2 页还没有译文 PDF。");
  auto png = render_velmora_pdf_translated_page_as_png(app(), &cache, job_id_, 2, std::nullopt, 720);
  ASSERT_TRUE(png) << png.error();
  auto image = png::decode_rgba(*png);
  ASSERT_TRUE(image);
  // The decoded image is as wide as the 720 asked for.
  EXPECT_EQ(image->width, 720u);

  auto source = render_velmora_pdf_page_as_png(app(), &cache, job_id_, "source", 5, 300);
  EXPECT_TRUE(source) << source.error();
  // The whole translated document has not been exported yet, so the answer names the absent file
  // and not the page number 0.
  auto translated = render_velmora_pdf_page_as_png(app(), &cache, job_id_, "translated", 0, 300);
  ASSERT_FALSE(translated);
  EXPECT_EQ(translated.error(), "文件不存在: " + (dir_ / "exports" / "translated.pdf").string());
}

}  // namespace
}  // namespace velmora::pdf_pages
