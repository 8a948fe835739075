/*
 * Checks how the job index and the counts in job summaries are kept. The StoreTest cases save
 * summaries to a real folder and read the index back, covering order, replacement, parallel
 * writers and an unreadable file. The Recounts cases work on bundles in memory, where counts flow
 * from segments to source files and from there to the summary, and the two routes to a summary can
 * give different results.
 */
#include <gtest/gtest.h>

#include <thread>

#include "store_test_support.h"
#include "velmora_jobs/store/job_summaries.h"
#include "velmora_jobs/store/record_files.h"

namespace velmora::jobs {
namespace {

using testing_support::make_segment;
using testing_support::make_text_job;
using testing_support::StoreTest;
namespace fs = std::filesystem;

TEST_F(StoreTest, SaveJobSummaryKeepsOneSummaryPerIdNewestFirst) {
  std::filesystem::create_directories(jobs_dir());
  ASSERT_TRUE(save_job_summary(jobs_dir(), make_text_job("job-a", 0, "1700000000002").job, machine_store()));
  ASSERT_TRUE(save_job_summary(jobs_dir(), make_text_job("job-b", 0, "1700000000001").job, machine_store()));
  ASSERT_TRUE(save_job_summary(jobs_dir(), make_text_job("job-c", 0, "1700000000002").job, machine_store()));
  // The second save of job-b replaces its entry and, being the newest, moves it from last to
  // first. job-a and job-c share a time and keep job-a first.
  ASSERT_TRUE(save_job_summary(jobs_dir(), make_text_job("job-b", 0, "1700000000003").job, machine_store()));
  auto index = read_job_index(jobs_dir(), machine_store()).value();
  std::vector<std::string> ids;
  for (const auto& s : index.jobs) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"job-b", "job-a", "job-c"}));
}

// Without one lock around each read-change-write of index.json, two saves at once each wrote
// back the list they had read, and one job vanished from the list.
TEST_F(StoreTest, ConcurrentSavesOfTheIndexLoseNoJob) {
  std::filesystem::create_directories(jobs_dir());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run; the fixture
    // outlives them thanks to the join below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        std::string id = "job-" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(save_job_summary(jobs_dir(), make_text_job(id, 0).job, machine_store()).has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
  // 4 threads with 5 distinct ids each; a lost update would show as a smaller number.
  EXPECT_EQ(read_job_index(jobs_dir(), machine_store()).value().jobs.size(), 20u);
}

TEST_F(StoreTest, SaveJobSummaryOverAnUnreadableIndexKeepsItAside) {
  // Not valid JSON, so the save starts a new list holding job-a alone, and the old bytes must
  // survive under another name.
  testing_support::write_file(jobs_dir() / "index.json", "{");
  auto r = save_job_summary(jobs_dir(), make_text_job("job-a", 0).job, machine_store());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(read_job_index(jobs_dir(), machine_store()).value().jobs.size(), 1u);
  std::vector<std::string> aside;
  for (const auto& e : fs::directory_iterator(jobs_dir())) {
    if (e.path().filename().string().starts_with("index.json.corrupt-")) {
      aside.push_back(testing_support::read_file(e.path()));
    }
  }
  EXPECT_EQ(aside, std::vector<std::string>{"{"});
}

// With one segment skipped, one done and one untouched, the summary counts 2 of 3 as completed,
// since skipped counts as finished. The file's stats leave the skipped one out and give 1 of 2.
TEST(Recounts, FromSegmentsAndFromFilesDisagreeAsDesigned) {
  VelmoraJobBundle job = make_text_job("job-a", 3);
  job.segments[0].status = "skipped";
  job.segments[1].status = "done";
  recount_job_summary(job.job, job.segments);
  EXPECT_EQ(job.job.segment_count, 3u);
  EXPECT_EQ(job.job.completed_segments, 2u);
  EXPECT_EQ(job.job.status, "ready");

  refresh_source_file_stats(job.document, job.segments);
  EXPECT_EQ(job.document.files[0].segment_count, 2u);
  EXPECT_EQ(job.document.files[0].completed_segments, 1u);
  EXPECT_EQ(job.document.files[0].translation_status, "untranslated");

  // Without segments the two routes part: counted from segments the job is "completed", with
  // nothing left to do, but counted from its one file it is "ready".
  VelmoraJobBundle empty = make_text_job("job-b", 0);
  recount_job_summary(empty.job, empty.segments);
  EXPECT_EQ(empty.job.status, "completed");
  // The order matters: the file stats are computed first, then carried into the summary, and the
  // recount works from the summary alone.
  refresh_source_file_stats(empty.document, empty.segments);
  refresh_summary_source_files(empty.job, empty.document);
  recount_summary_from_files(empty.job);
  EXPECT_EQ(empty.job.status, "ready");
  EXPECT_EQ(empty.job.file_count, 1u);
}

TEST(Recounts, TranslationFilesMatchTheFileLanguageExactly) {
  VelmoraJobBundle job = make_text_job("job-a", 2);
  job.document.files[0].target_lang.reset();  // the document's "zh-CN" applies
  // Both records have the same id and differ only in the case of the language, so the id can't be
  // what decides the match.
  VelmoraTranslationFile lower{"tr-file-1-zh-cn", "file-1", "zh-cn", "translated", 2, 2, 0, "1", std::nullopt};
  VelmoraTranslationFile exact{"tr-file-1-zh-cn", "file-1", "zh-CN", "translating", 2, 1, 0, "1", std::nullopt};
  std::vector<VelmoraTranslationFile> only_lower{lower};
  apply_translation_files_to_sources(job.document, only_lower);
  EXPECT_EQ(job.document.files[0].translation_status, "untranslated");

  // The inexact record comes first, so taking the first that fits loosely would give "translated".
  std::vector<VelmoraTranslationFile> both{lower, exact};
  apply_translation_files_to_sources(job.document, both);
  EXPECT_EQ(job.document.files[0].translation_status, "translating");
  // The record's 2 and 1 come out as one completed and one translating segment.
  EXPECT_EQ(job.document.files[0].translating_segments, 1u);
  EXPECT_EQ(job.document.files[0].completed_segments, 1u);
}

}  // namespace
}  // namespace velmora::jobs
