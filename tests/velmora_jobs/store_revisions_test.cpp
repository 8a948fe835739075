/*
 * Checks how a job's translations are kept as revisions of a file and as history entries of a
 * segment. The fixture creates a job of three segments on disk; its tests change their copy in
 * memory, write the segments back, ask for a revision and compare the answer with the stored
 * files. The last two tests work on records in memory only, without a job folder.
 */
#include <gtest/gtest.h>

#include "shared/test_environment.h"
#include "store_test_support.h"
#include "velmora_jobs/store/record_files.h"
#include "velmora_jobs/store/revisions.h"
#include "shared/machine_store.h"

namespace velmora::jobs {
namespace {

using testing_support::make_text_job;
using testing_support::read_file;
using testing_support::StoreTest;
namespace fs = std::filesystem;

class RevisionTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    job_ = make_text_job("job-1", 3);
    ASSERT_TRUE(create_text_job(jobs(), job_, "text", machine_store()).has_value());
  }
  // Changes to `job_` reach the store only through this write. It replaces segments.json alone, so
  // the index keeps its old summary until a store call recounts it.
  void store_segments() {
    ASSERT_TRUE(write_segments_json(job_dir("job-1") / "segments.json", job_.segments, machine_store()).has_value());
  }
  VelmoraJobBundle job_;
};

TEST_F(RevisionTest, RecordsTheTrimmedTranslationsOfTheWholeFile) {
  job_.segments[0].translated_text = "  Hallo \n";
  job_.segments[0].status = "done";
  // This segment has a translation, yet its "skipped" status keeps it out of the snapshot. Only
  // the first segment is recorded, with "  Hallo \n" trimmed to "Hallo".
  job_.segments[1].translated_text = "skipped one";
  job_.segments[1].status = "skipped";
  store_segments();
  test::TestEnvironment env;
  // The fixed clock makes the revision's id predictable, since the id ends in these milliseconds.
  env.clock_reads(1700000000500);
  auto bundle = create_translation_revision(jobs(), "job-1", "file-1", "selection-retranslation",
                                            std::vector<std::string>{"unknown-block"}, store_environment(env));
  ASSERT_TRUE(bundle.has_value()) << bundle.error();
  ASSERT_EQ(bundle->translation_revisions.size(), 1u);
  const TranslationRevision& r = bundle->translation_revisions[0];
  EXPECT_EQ(r.id, "file-1-selection-retranslation-1700000000500");
  EXPECT_EQ(r.segment_translations, (json::StringMap{{job_.segments[0].id, "Hallo"}}));
  // The scope is recorded as given, without a check that such a block exists, and it does not
  // narrow the snapshot: "Hallo" is recorded although the scope names only this id.
  EXPECT_EQ(r.scope_block_ids, std::vector<std::string>{"unknown-block"});
  EXPECT_EQ(r.source_lang, "en");
  EXPECT_EQ(r.target_lang, "zh-CN");
  // The answer must match what is on disk, which shows that the revision was saved and not only
  // returned.
  EXPECT_EQ(read_translation_revisions(job_dir("job-1")).value(), bundle->translation_revisions);
  // The summary recounted from the segments goes into the index ("skipped" counts as completed).
  EXPECT_EQ(read_job_index(jobs_dir(), machine_store()).value().jobs[0].completed_segments, 2u);

  // Same file, reason and millisecond: the same id, and both are kept.
  auto again = create_translation_revision(jobs(), "job-1", "file-1", "selection-retranslation", std::nullopt,
                                           store_environment(env));
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(again->translation_revisions.size(), 2u);
  EXPECT_EQ(again->translation_revisions[1].id, r.id);
  // A call without a scope stays without one, which is distinct from an empty list of blocks.
  EXPECT_EQ(again->translation_revisions[1].scope_block_ids, std::nullopt);
}

TEST_F(RevisionTest, AnEmptySnapshotWritesNothingAndStillAnswersTheJob) {
  // Each of these two segments fails on one side: the first has a blank translation, the second a
  // translation for a blank source. Neither enters the snapshot, so no revision is made.
  job_.segments[0].translated_text = " \t";
  job_.segments[1].source_text = "  ";
  job_.segments[1].translated_text = "blank source";
  store_segments();
  // Both texts are read after `store_segments`, so only the revision call lies between them and
  // the comparison below.
  std::string index_before = read_file(jobs_dir() / "index.json");
  std::string revisions_before = read_file(job_dir("job-1") / "translation_revisions.json");
  auto bundle =
      create_translation_revision(jobs(), "job-1", "file-1", "file-retranslation", std::nullopt, jobs::machine_store());
  ASSERT_TRUE(bundle.has_value()) << bundle.error();
  EXPECT_TRUE(bundle->translation_revisions.empty());
  EXPECT_EQ(read_file(jobs_dir() / "index.json"), index_before);
  EXPECT_EQ(read_file(job_dir("job-1") / "translation_revisions.json"), revisions_before);
}

TEST_F(RevisionTest, RefusesUnknownReasonsJobsAndFiles) {
  // Reasons are matched with their case: the lower-case spelling of this one gets past the check
  // in the calls below.
  EXPECT_EQ(
      create_translation_revision(jobs(), "job-1", "file-1", "File-Retranslation", std::nullopt, jobs::machine_store())
          .error(),
      "历史版本原因不支持。");
  EXPECT_EQ(
      create_translation_revision(jobs(), "job-9", "file-1", "file-retranslation", std::nullopt, jobs::machine_store())
          .error(),
      "项目索引不存在，无法保存历史版本。");
  EXPECT_EQ(
      create_translation_revision(jobs(), "job-1", "file-2", "file-retranslation", std::nullopt, jobs::machine_store())
          .error(),
      "当前文件不存在，无法保存历史版本。");
  // An unsafe id gets its own message and not the one for a job missing from the index.
  EXPECT_EQ(
      create_translation_revision(jobs(), "a/b", "file-1", "file-retranslation", std::nullopt, jobs::machine_store())
          .error(),
      "项目 id 不安全。");
}

TEST(BuildTranslationRevision, FallsBackToTheDocumentsFileAndLanguages) {
  VelmoraJobBundle job = make_text_job("job-1", 1);
  // With no file entry left in the document, the languages can only come from the document itself.
  // Its source language is cleared too, which must give a revision without one and not an error.
  job.document.files.clear();
  job.document.source_lang.reset();
  job.segments[0].translated_text = "x";
  auto r = build_translation_revision("job-1", "file-1", RevisionReason::LanguageChange, std::nullopt, job.document,
                                      job.segments, machine_store());
  ASSERT_TRUE(r.has_value());
  // The outer layer carries an error, the inner one says whether there was anything to record.
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->source_lang, std::nullopt);
  EXPECT_EQ((*r)->target_lang, "zh-CN");
  EXPECT_EQ((*r)->reason, "language-change");
}

TEST(PushHistoryEntry, AppendsOnlyANonBlankTranslation) {
  Segment s = testing_support::make_segment("b1", 1, "done", std::string("   "));
  // The real clock will do here, because a blank translation adds no entry and so no time is
  // recorded.
  push_history_entry(s, "run-1", platform::process_environment());
  EXPECT_TRUE(s.translation_history.empty());

  s.translated_text = " Hallo ";
  // An entry already present shows that the new one goes to the end and leaves the old one in
  // place.
  s.translation_history.push_back(TranslationHistoryEntry{"old", std::nullopt, "older", "1", std::nullopt, "de", "x"});
  test::TestEnvironment env;
  env.clock_reads(1700000000001);
  push_history_entry(s, "run-1", env);
  ASSERT_EQ(s.translation_history.size(), 2u);
  const TranslationHistoryEntry& e = s.translation_history[1];
  // The id joins the segment's id, "-history-" and the clock's milliseconds.
  EXPECT_EQ(e.id, "b1-segment-1-history-1700000000001");
  EXPECT_EQ(e.run_id, "run-1");
  EXPECT_EQ(e.translated_text, "Hallo");
  EXPECT_EQ(e.reason, "language-change");
  // The entry holds a trimmed copy; the segment's own translation keeps its spaces and is not
  // cleared.
  EXPECT_EQ(s.translated_text, " Hallo ");
}

}  // namespace
}  // namespace velmora::jobs
