/*
 * Checks how a damaged or interrupted PDF job is brought back to a consistent state on disk. The
 * tests plant the damage in a freshly imported job folder, run the repair or one of its steps,
 * then read the records and files back. Lost sources and records come first, then runs left
 * "running" with their scratch folders, then the page files of the target languages, whose counts
 * end up in the translation file records and the job summary. Several tests repeat a step on the
 * settled folder, since a second pass must find nothing to change unless a paused run is recorded.
 */
#include <gtest/gtest.h>

#include "pdf_pages_job_support.h"
#include "pdf_pages/artifact_migration.h"
#include "pdf_pages/page_artifacts.h"
#include "pdf_pages/pdf_job.h"
#include "pdf_pages/repair.h"
#include "pdf_pages/source_state.h"
#include "velmora_jobs/store/job_creation.h"
#include "shared/ended_process.h"
#include "shared/machine_store.h"

namespace velmora::pdf_pages {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using jobs::testing_support::read_file;
using jobs::testing_support::write_file;

// The session the repairs are made under. A run saved as "running" with this text counts as live
// and keeps its scratch, while one saved with another session is taken as left behind and is
// paused.
constexpr std::string_view kSession = "session-1-1700000000000";

// Gives each test an imported five-page job with artifact compression switched off. Tests pass the
// same 5 as the page count when they save or load page states, so a change to the import here must
// be carried through to them.
class PdfRepairTest : public PdfJobTest {
 protected:
  void SetUp() override {
    PdfJobTest::SetUp();
    app_->settings().set("VELMORA_PDF_PAGE_ARTIFACT_COMPRESSION", "off");
    import_pdf(5);
  }
  // For repairs that should succeed. It returns a value, so it can't use ASSERT_TRUE, which needs
  // a void function. A failed repair is reported and an empty result is returned, so the test goes
  // on to its other checks. Tests that expect an error call repair_velmora_pdf_job themselves.
  PdfRepairResult repair() {
    auto result = repair_velmora_pdf_job(app(), job_id_, kSession);
    EXPECT_TRUE(result) << result.error();
    return result ? *result : PdfRepairResult{};
  }
  // Writes a run record for pages 1 and 2 with a chosen state and session, as a process that
  // stopped midway would leave it. The ASSERT_TRUE at the end leaves only this helper when it
  // fails; the calling test carries on.
  void save_run(std::string lang, std::string state, std::string session, std::string run_id) {
    PdfTranslationRun run =
        new_pdf_translation_run(run_id, job_id_, lang, "continue", {1, 2}, session, platform::process_environment());
    // The state is set from text after the run is built, so a test can record "running" without
    // starting a run.
    run.state = Recorded<RunState>::from_text(state);
    ASSERT_TRUE(save_pdf_run(dir_, LangKey(run.target_lang), run, platform::process_environment()));
  }
};

// Covers the outcomes that are reported as a result with warnings, not as an error: nothing is
// repaired and the index keeps its exact bytes. A text job counts as recoverable and gets no
// warning.
TEST_F(PdfRepairTest, EarlyOutcomesWriteNothing) {
  // A text job beside the PDF job.
  auto text = jobs::testing_support::make_text_job("job-text", 1);
  ASSERT_TRUE(jobs::create_text_job(jobs_dir(), text, "Source 1", jobs::machine_store()));
  // This folder has no index entry, whereas "job-gone" below has neither folder nor entry. The
  // latter gets the warning about the folder, so a missing folder is reported ahead of a missing
  // index entry.
  fs::create_directories(job_dir("job-orphan"));
  struct Case {
    std::string name;
    std::string job_id;
    std::function<void()> prepare;
    bool recoverable;
    std::vector<std::string> warnings;
  };
  std::vector<Case> cases = {
      {"text job", "job-text", [] {}, true, {}},
      {"folder gone", "job-gone", [] {}, false, {"项目目录不存在，只能从列表移除。"}},
      {"not in the index", "job-orphan", [] {}, false, {"项目索引不存在。"}},
      {"no source.pdf",
       job_id_,
       [&] {
         // All three have to go. With the imported book.pdf still present and unchanged, the
         // repair would copy source.pdf from it again and the job would be recoverable.
         fs::remove(dir_ / "source.pdf");
         fs::remove(dir_ / "document.json");
         fs::remove(root_ / "import" / "book.pdf");
       },
       false,
       {"项目缓存里找不到 source.pdf，无法自动恢复 PDF 内容。",
        "项目里的 source.pdf 已丢失或损坏，原文件 " + (root_ / "import" / "book.pdf").string() +
            " 已不在，已翻译的页面文件仍在项目目录中，但无法再打开或导出这份 PDF。请重新导入原 PDF。"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    // Read after prepare() and once per case, so the comparison covers only what the repair itself
    // wrote.
    const std::string index_before = read_file(jobs_dir() / "index.json");
    auto result = repair_velmora_pdf_job(app(), c.job_id, kSession);
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(result->repaired);
    EXPECT_EQ(result->recoverable, c.recoverable);
    EXPECT_EQ(result->warnings, c.warnings);
    EXPECT_EQ(read_file(jobs_dir() / "index.json"), index_before);
  }
  // Without a source.pdf the missing document record is not rebuilt, although the index still
  // lists the job.
  EXPECT_FALSE(fs::exists(dir_ / "document.json"));
}

// Three records are deleted but only the loss of document.json gives a warning; segments.json and
// pdf_source.json are put back silently. The rebuilt source record takes its import time from the
// job's creation time in the index.
TEST_F(PdfRepairTest, MissingRecordsAreRebuiltAndASecondRepairFindsNothing) {
  fs::remove(dir_ / "segments.json");
  fs::remove(dir_ / "document.json");
  fs::remove(dir_ / "pdf_source.json");
  PdfRepairResult first = repair();
  EXPECT_TRUE(first.repaired);
  EXPECT_TRUE(first.recoverable);
  EXPECT_EQ(first.warnings, std::vector<std::string>{"document.json 缺失，已从索引和 source.pdf 重建 PDF 文档记录。"});
  EXPECT_EQ(read_file(dir_ / "segments.json"), "[]");
  auto document = jobs::read_document_json(dir_ / "document.json");
  ASSERT_TRUE(document) << document.error();
  EXPECT_EQ(document->id, "document-" + job_id_);
  EXPECT_EQ(document->format, "pdf");
  ASSERT_EQ(document->files.size(), 1u);
  EXPECT_EQ(document->files[0].id, "file-1");
  EXPECT_EQ(document->files[0].filename, "book.pdf");
  EXPECT_EQ(document->extraction_status, "done");
  auto source = load_pdf_source_metadata(dir_);
  ASSERT_TRUE(source && *source);
  EXPECT_EQ((*source)->page_count, 5u);
  EXPECT_EQ((*source)->imported_at, summary().created_at);

  // A source record that differs only in its times is not rewritten.
  PdfSourceMetadata record = **source;
  // "1" and "2" act as markers. If the second repair rewrote the record, imported_at would no
  // longer read "1" afterwards.
  record.imported_at = "1";
  record.updated_at = "2";
  ASSERT_TRUE(save_pdf_source_metadata(dir_, record, platform::process_environment()));
  PdfRepairResult second = repair();
  EXPECT_FALSE(second.repaired);
  EXPECT_TRUE(second.warnings.empty());
  EXPECT_EQ((*load_pdf_source_metadata(dir_))->imported_at, "1");
}

// A copy lost or emptied (as a power cut left an unflushed one) is taken again from the imported
// file while that still has the recorded fingerprint; otherwise the repair says what is lost.
TEST_F(PdfRepairTest, ALostSourceIsCopiedAgainFromTheImportedFileOnlyWhileItMatches) {
  const fs::path original = root_ / "import" / "book.pdf";
  const std::string bytes = read_file(original);
  const std::string lost = "项目里的 source.pdf 已丢失或损坏，原文件 " + original.string();
  const std::string rest = "已翻译的页面文件仍在项目目录中，但无法再打开或导出这份 PDF。请重新导入原 PDF。";
  const std::string again = "source.pdf 已丢失或损坏，已从原文件 " + original.string() + " 重新复制。";

  // The file still exists but holds no bytes, so a check for existence alone would pass it as
  // sound. It has to lead to the same copy and the same warning as the deleted file further down.
  fs::resize_file(dir_ / "source.pdf", 0);
  PdfRepairResult emptied = repair();
  EXPECT_TRUE(emptied.repaired);
  EXPECT_EQ(emptied.warnings, std::vector<std::string>{again});
  EXPECT_EQ(read_file(dir_ / "source.pdf"), bytes);

  fs::remove(dir_ / "source.pdf");
  PdfRepairResult missing = repair();
  EXPECT_TRUE(missing.recoverable);
  EXPECT_EQ(missing.warnings, std::vector<std::string>{again});
  EXPECT_EQ(read_file(dir_ / "source.pdf"), bytes);

  // The imported file changed since: not the job's source any more.
  write_labelled_pdf(original, numbered_labels("Other", 5));
  fs::resize_file(dir_ / "source.pdf", 0);
  // Called directly because repair() would count the error as a failure. The size check that
  // follows shows that the changed file was not copied over the empty one.
  auto changed = repair_velmora_pdf_job(app(), job_id_, kSession);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), lost + " 已改动，与导入时不同，" + rest);
  EXPECT_EQ(fs::file_size(dir_ / "source.pdf"), 0u);
  fs::remove(original);
  changed = repair_velmora_pdf_job(app(), job_id_, kSession);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), lost + " 已不在，" + rest);
}

TEST_F(PdfRepairTest, EncryptedSourceFailsWithItsText) {
  ASSERT_TRUE(write_encrypted_pdf(dir_ / "source.pdf", root_ / "locked.pdf"));
  // The locked copy is made outside the job folder first, because source.pdf is the input it is
  // made from. It then replaces source.pdf, and the repair has to fail with the encryption text
  // instead of treating the file as damaged and fetching the original again.
  fs::copy_file(root_ / "locked.pdf", dir_ / "source.pdf", fs::copy_options::overwrite_existing);
  auto result = repair_velmora_pdf_job(app(), job_id_, kSession);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "这份 PDF 加了密码，当前版本暂不支持加密 PDF 的翻译。");
}

// Sets up four kinds of scratch: a run of another session, a run of this session, a stray file
// that belongs to no run, and a run that has only a hold. The first and the third are removed, the
// other two stay.
TEST_F(PdfRepairTest, RunsOfAnEarlierProcessArePausedAndTheirScratchRemoved) {
  save_state(5, {}, "en");
  save_run("en", "running", "session-old", "run-pdf-1");
  save_run("zh-CN", "running", std::string(kSession), "run-pdf-2");
  write_file(dir_ / ".tmp/pdf-runs/run-pdf-1/chunk-0000/page-1.pdf", "stale");
  write_file(dir_ / ".tmp/pdf-runs/run-pdf-2/chunk-0000/page-1.pdf", "live");
  write_file(dir_ / ".tmp/pdf-runs/stray-file", "stale");
  // A run that is starting holds its folder before its record says "running".
  write_file(dir_ / ".tmp/pdf-runs/run-pdf-3/chunk-0000/page-1.pdf", "starting");
  // Run-pdf-3 has no saved record, so this hold is all that protects its folder. It lasts until
  // the end of the test and so covers the two later repairs as well.
  PdfRunScratchHold hold(app_->states().get(kPdfPagesTablesState), dir_, "run-pdf-3");
  PdfRepairResult result = repair();
  EXPECT_TRUE(result.repaired);
  auto run = load_pdf_run(dir_, LangKey("en"));
  ASSERT_TRUE(run && *run);
  EXPECT_EQ((*run)->state.text(), "paused");
  EXPECT_EQ((*run)->last_error, std::string(kRecoveredRunMessage));
  EXPECT_FALSE(fs::exists(dir_ / ".tmp/pdf-runs/run-pdf-1"));
  EXPECT_FALSE(fs::exists(dir_ / ".tmp/pdf-runs/stray-file"));
  EXPECT_TRUE(fs::exists(dir_ / ".tmp/pdf-runs/run-pdf-2/chunk-0000/page-1.pdf"));
  EXPECT_TRUE(fs::exists(dir_ / ".tmp/pdf-runs/run-pdf-3/chunk-0000/page-1.pdf"));
  // A paused run marks every repair as having repaired something, also one that finds nothing
  // changed since the last.
  EXPECT_TRUE(repair().repaired);
  EXPECT_TRUE(repair().repaired);
}

TEST_F(PdfRepairTest, ScratchOfARunThatBecameLiveAfterTheRecordsWereReadStays) {
  write_file(dir_ / ".tmp/pdf-runs/run-pdf-8/chunk-0000/x", "new");
  write_file(dir_ / ".tmp/pdf-runs/run-pdf-9/chunk-0000/x", "stale");
  // The second argument names no run at all; only the callback names run-pdf-8. Its folder can
  // survive only if the cleanup asks the callback before deleting, and does not rely on the list
  // it was handed at the start. Run-pdf-9 is in neither and goes.
  auto cleaned =
      cleanup_pdf_run_temp_dirs(dir_, {}, platform::process_environment(), app_->states().get(kPdfPagesTablesState),
                                [] { return LiveRunIds{"run-pdf-8"}; });
  ASSERT_TRUE(cleaned) << cleaned.error();
  EXPECT_TRUE(*cleaned);
  EXPECT_TRUE(fs::exists(dir_ / ".tmp/pdf-runs/run-pdf-8/chunk-0000/x"));
  EXPECT_FALSE(fs::exists(dir_ / ".tmp/pdf-runs/run-pdf-9"));
}

TEST_F(PdfRepairTest, EmptyScratchFoldersAreRemovedWhenOnlyStaleEntriesWereThere) {
  write_file(dir_ / ".tmp/pdf-runs/run-pdf-9/chunk-0000/x", "stale");
  EXPECT_TRUE(repair().repaired);
  // Removing the last stale run also removes the emptied parents, up to and including .tmp. Where
  // a live run remains, they have to stay.
  EXPECT_FALSE(fs::exists(dir_ / ".tmp"));
}

// English has one finished page and Chinese has two, so the summary's count tells which language
// was synced last.
TEST_F(PdfRepairTest, EveryLanguageIsSyncedInOrderAndTheLastOneWins) {
  save_state(5, {translated_record(1, std::nullopt, "en")}, "en");
  put_page("translated-pages/en/page-0001.pdf", "English 1");
  save_state(5, {translated_record(1, std::nullopt), translated_record(2, std::nullopt)}, "zh-CN");
  put_page("translated-pages/zh-CN/page-0001.pdf", "Chinese 1");
  put_page("translated-pages/zh-CN/page-0002.pdf", "Chinese 2");
  // A state file whose key reads "unknown" is the summary's language.
  write_file(dir_ / "pdf_pages.unknown.json", read_file(dir_ / "pdf_pages.zh-CN.json"));
  repair();
  std::vector<std::string> languages;
  for (const LangKey& lang :
       collect_pdf_target_languages(dir_, summary(), LangKey("zh-CN"), jobs::machine_store().tables)) {
    languages.push_back(lang.lang() + "/" + lang.key());
  }
  // Chinese is listed twice because the "unknown" state file resolves to the summary's language
  // and the list keeps the repeat. English comes first, so the summary ends with the Chinese count
  // of 2 and not the English count of 1.
  EXPECT_EQ(languages, (std::vector<std::string>{"en/en", "zh-CN/zh-CN", "zh-CN/zh-CN"}));
  jobs::VelmoraJobSummary s = summary();
  EXPECT_EQ(s.target_lang, "zh-CN");
  EXPECT_EQ(s.segment_count, 5u);
  EXPECT_EQ(s.completed_segments, 2u);
  // Two finished pages out of five still leave the status at "untranslated".
  EXPECT_EQ(s.status, "untranslated");
  auto files = jobs::read_translation_files(dir_, jobs::machine_store().tables);
  ASSERT_TRUE(files);
  std::map<std::string, std::uint64_t> completed;
  for (const auto& f : *files) completed[f.id] = f.completed_segments;
  // The ids carry the language in lower case, so "zh-CN" is found under "tr-file-1-zh-cn". Both
  // languages keep their own count here, whichever of them the summary shows.
  EXPECT_EQ(completed["tr-file-1-en"], 1u);
  EXPECT_EQ(completed["tr-file-1-zh-cn"], 2u);
}

TEST_F(PdfRepairTest, TheSummaryKeepsItsOwnLanguageAndARepeatWritesNothing) {
  save_state(5, {translated_record(1, std::nullopt, "en")}, "en");
  put_page("translated-pages/en/page-0001.pdf", "English 1");
  save_state(5, {translated_record(1, std::nullopt), translated_record(2, std::nullopt)}, "zh-CN");
  put_page("translated-pages/zh-CN/page-0001.pdf", "Chinese 1");
  put_page("translated-pages/zh-CN/page-0002.pdf", "Chinese 2");
  // A run in English last synced the summary.
  auto state = load_pdf_page_state(dir_, 5, LangKey("en"), platform::process_environment());
  auto job = locate_pdf_job(app(), job_id_, "en");
  // Puts the summary on English with one finished page. The repair also syncs Chinese, which has
  // two, and must leave the summary's language and count as they are.
  ASSERT_TRUE(state && job && sync_pdf_translation_file(*job, *state));
  repair();
  EXPECT_EQ(summary().target_lang, "en");
  EXPECT_EQ(summary().completed_segments, 1u);

  // The index and the file records are compared by content, the page state by its write time,
  // which would also show a rewrite with identical bytes.
  const std::string index = read_file(jobs_dir() / "index.json");
  const std::string files = read_file(dir_ / "translation_files.json");
  const auto pages_time = fs::last_write_time(dir_ / "pdf_pages.zh-CN.json");
  repair();
  EXPECT_EQ(read_file(jobs_dir() / "index.json"), index);
  EXPECT_EQ(read_file(dir_ / "translation_files.json"), files);
  EXPECT_EQ(fs::last_write_time(dir_ / "pdf_pages.zh-CN.json"), pages_time);

  // A page that lost its file is put back to pending by the next repair, and synced.
  fs::remove(dir_ / "translated-pages/zh-CN/page-0002.pdf");
  repair();
  EXPECT_EQ(summarize_pdf_page_state(load_state(5)).translated_pages, 1u);
  auto records = jobs::read_translation_files(dir_, jobs::machine_store().tables);
  ASSERT_TRUE(records);
  for (const auto& f : *records) {
    if (f.id == "tr-file-1-zh-cn") { EXPECT_EQ(f.completed_segments, 1u); }
  }
}

// Each page stands for one case. Page 1 records a path outside the job folder, page 2 has a file
// but no record, page 3 has its file only in the older pdf-pages folder, page 4 is recorded
// elsewhere while a stale file sits in its proper place, page 5 failed but has a file, and page 6
// records a file that does not exist. The files for pages 0 and 7 lie outside the five-page
// document.
TEST_F(PdfRepairTest, MigrationMovesFindsDropsAndAdoptsPageFiles) {
  put_page("pdf-pages/zh-CN/page-0003.pdf", "Old 3");
  put_page("elsewhere/p4.pdf", "Recorded 4");
  put_page("translated-pages/zh-CN/page-0004.pdf", "Stale 4");
  put_page("translated-pages/zh-CN/page-0002.pdf", "Unrecorded 2");
  put_page("translated-pages/zh-CN/page-0007.pdf", "Past the end");
  put_page("translated-pages/zh-CN/page-0000.pdf", "Page zero");
  put_page("translated-pages/zh-CN/page-0005.pdf", "Failed 5");
  put_page("outside.pdf", "Outside");
  PdfPageTranslation gone = translated_record(1, "../outside.pdf");
  gone.result_kind = pdf_pages::PageResultKind::Partial;
  PdfPageTranslation no_text = translated_record(3, std::nullopt);
  no_text.page_number = 3;
  PdfPageTranslation failed;
  failed.page_number = 5;
  failed.status = PageStatus::Failed;
  failed.updated_at = "1";
  PdfPageTranslation empty_page;
  empty_page.page_number = 6;
  empty_page.status = PageStatus::Translated;
  empty_page.result_kind = pdf_pages::PageResultKind::NoText;
  empty_page.translated_pdf_path = "translated-pages/zh-CN/page-0006.pdf";
  empty_page.updated_at = "1";
  save_state(5, {gone, translated_record(3, "translated-pages/zh-CN/page-0003.pdf"),
                 translated_record(4, "elsewhere/p4.pdf"), failed, empty_page});
  PdfPageTranslationState state = load_state(5);
  const jobs::OwnStore store;
  // The state is changed in place, so the checks below read the object that was passed in. The
  // lock is taken anew for this call and for the repeat further down.
  auto changed = migrate_translated_page_artifacts(lock_page_state(store.tables, dir_, LangKey("zh-CN")), dir_, state,
                                                   LangKey("zh-CN"), store);
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_TRUE(*changed);

  const PdfPageTranslation* page1 = find_page(state, 1);
  EXPECT_EQ(page1->status.text(), "pending") << "a record path leaving the job folder is not read";
  EXPECT_EQ(page1->result_kind, pdf_pages::PageResultKind::Partial);
  EXPECT_FALSE(page1->translated_pdf_path);
  const PdfPageTranslation* page3 = find_page(state, 3);
  EXPECT_EQ(page3->translated_pdf_path, "translated-pages/zh-CN/page-0003.pdf");
  EXPECT_EQ(page_text(dir_ / "translated-pages/zh-CN/page-0003.pdf", 1), "Old 3");
  EXPECT_TRUE(fs::exists(dir_ / "pdf-pages/zh-CN/page-0003.pdf")) << "the older file stays";
  EXPECT_EQ(page3->artifact_bytes, fs::file_size(dir_ / "translated-pages/zh-CN/page-0003.pdf"));
  const PdfPageTranslation* page4 = find_page(state, 4);
  EXPECT_EQ(page4->translated_pdf_path, "translated-pages/zh-CN/page-0004.pdf");
  EXPECT_NE(page4->artifact_version, "1700000000000");
  EXPECT_EQ(page_text(dir_ / "translated-pages/zh-CN/page-0004.pdf", 1), "Recorded 4");
  EXPECT_EQ(find_page(state, 5)->status.text(), "failed") << "a failed page's file is not adopted";
  // The record of page 6 stays; only its path to the absent file is dropped.
  EXPECT_FALSE(find_page(state, 6)->translated_pdf_path);
  const PdfPageTranslation* page2 = find_page(state, 2);
  ASSERT_NE(page2, nullptr);
  EXPECT_EQ(page2->status.text(), "translated");
  EXPECT_EQ(page2->artifact_compression, pdf_pages::ArtifactCompression::Fast);
  // Files are adopted only for page numbers inside the document, here 1 to 5. A number taken from
  // a file name alone must not create a record for page 0 or 7.
  EXPECT_EQ(find_page(state, 7), nullptr);
  EXPECT_EQ(find_page(state, 0), nullptr);
  // Page 2 was adopted into a list that held 1, 3, 4, 5 and 6, so it has to go in between and not
  // at the end.
  EXPECT_TRUE(std::is_sorted(state.pages.begin(), state.pages.end(),
                             [](const auto& a, const auto& b) { return a.page_number < b.page_number; }));

  auto again = migrate_translated_page_artifacts(lock_page_state(store.tables, dir_, LangKey("zh-CN")), dir_, state,
                                                 LangKey("zh-CN"), store);
  ASSERT_TRUE(again);
  // The result says whether the state changed. A settled state must give false, or each later pass
  // would look like a repair.
  EXPECT_FALSE(*again);
}

// A start does not walk an unchanged job's page files again, but a page file removed by hand
// since the last repair still turns its page back to "pending".
TEST_F(PdfRepairTest, TheMigrationRunsAgainOnlyOnceThePagesChanged) {
  const LangKey lang("zh-CN");
  put_page("translated-pages/zh-CN/page-0001.pdf", "One");
  put_page("translated-pages/zh-CN/page-0002.pdf", "Two");
  save_state(5, {translated_record(1, "translated-pages/zh-CN/page-0001.pdf"),
                 translated_record(2, "translated-pages/zh-CN/page-0002.pdf")});
  // A migration is due before the first repair even though records and files already agree. The
  // repair then settles it, and the answer turns false.
  EXPECT_TRUE(artifact_migration_needed(dir_, lang));
  (void)repair();
  EXPECT_FALSE(artifact_migration_needed(dir_, lang));
  PdfPageTranslationState state = load_state(5);
  EXPECT_EQ(find_page(state, 2)->status.text(), "translated");

  fs::remove(dir_ / "translated-pages/zh-CN/page-0002.pdf");
  // Only the page file was deleted and no state was written, so the check has to notice the change
  // in the page files themselves.
  EXPECT_TRUE(artifact_migration_needed(dir_, lang));
  (void)repair();
  state = load_state(5);
  EXPECT_EQ(find_page(state, 2)->status.text(), "pending");
  EXPECT_EQ(find_page(state, 1)->status.text(), "translated");
  EXPECT_FALSE(artifact_migration_needed(dir_, lang));
}

TEST_F(PdfRepairTest, RecompressionLeftoversAreSettledWithoutLosingAPage) {
  const std::string folder = "translated-pages/zh-CN/";
  const std::string stamp = "1700000000000";
  // Page 1: sound file, backup deleted. Page 2: file missing, first backup put back, second
  // deleted. Page 3: the file is broken, the sound backup replaces it. Page 4: file missing and
  // the only backup broken: kept. Outputs of interrupted runs go.
  put_page(folder + "page-0001.pdf", "Page 1");
  put_page(folder + ".page-0001.pdf." + stamp + ".precompress.bak", "Backup 1");
  put_page(folder + ".page-0002.pdf." + stamp + ".precompress.bak", "Backup 2a");
  // This stamp is 1 higher than that of "Backup 2a". With both backups sound, the one with the
  // lower stamp is put back and this one is deleted.
  put_page(folder + ".page-0002.pdf.1700000000001.precompress.bak", "Backup 2b");
  write_file(dir_ / (folder + "page-0003.pdf"), "half written");
  put_page(folder + ".page-0003.pdf." + stamp + ".precompress.bak", "Backup 3");
  write_file(dir_ / (folder + ".page-0004.pdf." + stamp + ".precompress.bak"), "broken");
  put_page(folder + ".page-0001.pdf." + stamp + ".compressing.tmp.pdf", "Output 1");
  // The backup suffix sits in the middle of this name, not at its end, so the file must be left
  // alone.
  put_page(folder + "notes.precompress.bak.txt", "Not a backup");

  auto changed = cleanup_compression_temp_files(dir_, LangKey("zh-CN"), jobs::machine_store().tables);
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_TRUE(*changed);
  EXPECT_EQ(page_text(dir_ / (folder + "page-0001.pdf"), 1), "Page 1");
  EXPECT_EQ(page_text(dir_ / (folder + "page-0002.pdf"), 1), "Backup 2a");
  EXPECT_EQ(page_text(dir_ / (folder + "page-0003.pdf"), 1), "Backup 3");
  EXPECT_TRUE(fs::exists(dir_ / (folder + ".page-0004.pdf." + stamp + ".precompress.bak")));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_ / folder)) names.push_back(e.path().filename().string());
  // A directory iterator gives entries in no fixed order, so the names are sorted before the whole
  // listing is compared. The full list also proves that no backup or output was left beside those
  // expected.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{".page-0004.pdf.1700000000000.precompress.bak", "notes.precompress.bak.txt",
                                      "page-0001.pdf", "page-0002.pdf", "page-0003.pdf"}));
}

// Links leading out of the job folder are neither found, adopted nor put back as pages.
TEST_F(PdfRepairTest, MigrationAndLeftoverCleanUpPassOverLinksLeadingOut) {
  const std::string folder = "translated-pages/zh-CN/";
  write_labelled_pdf(root_ / "outside" / "p.pdf", {"Outside"});
  fs::create_directories(dir_ / folder);
  // Page 2 is a link with a record, page 3 a link without one, and page 4 exists only as a linked
  // backup. All three lead to a readable PDF, so they are turned down for where they point and not
  // for their content.
  fs::create_symlink(root_ / "outside" / "p.pdf", dir_ / (folder + "page-0002.pdf"));
  fs::create_symlink(root_ / "outside" / "p.pdf", dir_ / (folder + "page-0003.pdf"));
  fs::create_symlink(root_ / "outside" / "p.pdf", dir_ / (folder + ".page-0004.pdf.1700000000000.precompress.bak"));
  save_state(5, {translated_record(2, std::nullopt)});
  PdfPageTranslationState state = load_state(5);
  const jobs::OwnStore store;
  auto changed = migrate_translated_page_artifacts(lock_page_state(store.tables, dir_, LangKey("zh-CN")), dir_, state,
                                                   LangKey("zh-CN"), store);
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(find_page(state, 2)->status.text(), "pending");
  EXPECT_EQ(find_page(state, 3), nullptr) << "an unrecorded link is not adopted";
  // fs::exists follows links, so it would return true here if the linked backup had been moved
  // into place.
  EXPECT_FALSE(fs::exists(dir_ / (folder + "page-0004.pdf"))) << "a linked backup is not put back";
  EXPECT_EQ(find_page(state, 4), nullptr);
}

// Four repairs of the same job overlap. None may fail, and page 1 must end up with one record and
// be counted once.
TEST_F(PdfRepairTest, ConcurrentRepairsOfOneJobAgree) {
  save_state(5, {translated_record(1, std::nullopt)});
  put_page("translated-pages/zh-CN/page-0001.pdf", "Chinese 1");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (!repair_velmora_pdf_job(app(), job_id_, kSession)) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(load_state(5).pages.size(), 1u);
  EXPECT_EQ(summary().completed_segments, 1u);
}

using velmora::test::ended_pid;

// After a kill, .tmp/pdf-runs/<run> stayed until the job's next run and the engine's
// pdf-prepare-cache/v1/<key>/manifest.json.tmp-<pid> for good. A start (no run of it is live)
// removes both, and only those.
TEST_F(PdfRepairTest, AStartRemovesRunScratchAndEngineCacheTemporaries) {
  import_pdf(2);
  const fs::path key = dir_ / "pdf-prepare-cache" / "v1" / "0123abcd";
  // The number at the end of the name is the id of the writing process. The first name carries
  // that of a process that has ended, the next one that of this test, which is still running and
  // so must keep its file.
  const std::string dead = "manifest.json.tmp-" + std::to_string(ended_pid());
  const std::string live = "manifest.json.tmp-" + std::to_string(::getpid());
  for (const std::string& name : {dead, live, std::string("manifest.json"), std::string("pages.tmp-x")})
    write_file(key / name, "{}");
  write_file(dir_ / ".tmp" / "pdf-runs" / "run-pdf-1" / "chunk-0" / "page-1.pdf", "x");
  write_file(dir_ / ".tmp" / "pdf-runs" / "stray", "x");

  // Three stale entries were planted, the run folder, the stray file and the dead temporary, yet
  // the sweep returns 2, so the entries under .tmp are not counted one by one.
  EXPECT_EQ(sweep_pdf_job_scratch(jobs_dir(), platform::process_environment()), 2);
  EXPECT_FALSE(fs::exists(dir_ / ".tmp"));
  EXPECT_FALSE(fs::exists(key / dead));
  for (const std::string& name : {live, std::string("manifest.json"), std::string("pages.tmp-x")})
    EXPECT_TRUE(fs::exists(key / name)) << name;
  // The remaining files are not counted, so a second sweep returns 0.
  EXPECT_EQ(sweep_pdf_job_scratch(jobs_dir(), platform::process_environment()), 0);
}

}  // namespace
}  // namespace velmora::pdf_pages
