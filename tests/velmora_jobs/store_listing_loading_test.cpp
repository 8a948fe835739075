#include <gtest/gtest.h>

#include "store_test_support.h"
#include "velmora_jobs/formats/pdf/cancel_state.h"
#include "velmora_jobs/store/job_listing.h"
#include "velmora_jobs/store/job_loading.h"
#include "velmora_jobs/store/record_files.h"
#include "velmora_jobs/store/translation_file_commands.h"

namespace velmora::jobs {
namespace {

using testing_support::make_text_job;
using testing_support::read_file;
using testing_support::StoreTest;
using testing_support::write_file;
namespace fs = std::filesystem;

TEST_F(StoreTest, ListingWithoutAnIndexWritesAnEmptyOne) {
  auto listed = list_velmora_jobs(app(), nullptr);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_TRUE(listed->empty());
  EXPECT_EQ(read_file(jobs_dir() / "index.json"), "{\n  \"schemaVersion\": 1,\n  \"jobs\": []\n}");
}

class ListingTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(create_text_job(jobs(), make_text_job("job-new", 2, "1700000000002"), "a").has_value());
    ASSERT_TRUE(create_text_job(jobs(), make_text_job("job-old", 2, "1700000000001"), "b").has_value());
  }
  VelmoraJobSummary stored(std::string_view id) {
    VelmoraJobIndex index = read_job_index(jobs_dir()).value();
    for (const auto& s : index.jobs) {
      if (s.id == id) return s;
    }
    ADD_FAILURE() << "no summary " << id;
    return {};
  }
};

TEST_F(ListingTest, RecountsFromTranslationFilesAndKeepsTheOrder) {
  auto ensured = ensure_translation_file(jobs(), "job-old", "file-1", "zh-CN");
  ASSERT_TRUE(ensured.has_value()) << ensured.error();
  std::vector<TranslationSegment> done = ensured->segments;
  for (auto& t : done) t.status = "done";
  ASSERT_TRUE(save_translation_segments(jobs(), "job-old", ensured->translation_file.id, done).has_value());

  pdf::PdfTranslationCancelState state("session-1-1");
  auto listed = list_velmora_jobs(app(), &state);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, "job-new");
  EXPECT_EQ((*listed)[0].status, "ready");
  EXPECT_EQ((*listed)[1].status, "completed");
  EXPECT_EQ((*listed)[1].completed_segments, 2u);
  EXPECT_EQ((*listed)[1].updated_at, "1700000000001");  // the refresh does not touch the time
  EXPECT_EQ(stored("job-old"), (*listed)[1]);
}

TEST_F(ListingTest, JobsWithMissingOrBrokenFilesKeepTheirSummary) {
  VelmoraJobSummary before = stored("job-new");
  fs::remove_all(job_dir("job-new"));
  write_file(job_dir("job-old") / "translation_files.json", "[");
  VelmoraJobBundle old = make_text_job("job-old", 2);
  old.segments[0].status = "failed";
  ASSERT_TRUE(write_segments_json(job_dir("job-old") / "segments.json", old.segments).has_value());

  auto listed = list_velmora_jobs(app(), nullptr);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ((*listed)[0], before);
  EXPECT_EQ((*listed)[1].status, "failed");  // counted from the segments
  EXPECT_EQ((*listed)[1].failed_segments, 1u);
}

TEST_F(ListingTest, AnUnsafeIdInTheIndexFailsTheListingAndWritesNothing) {
  VelmoraJobIndex index = read_job_index(jobs_dir()).value();
  index.jobs[1].id = "a/b";
  ASSERT_TRUE(write_job_index(jobs_dir(), index).has_value());
  std::string text = read_file(jobs_dir() / "index.json");
  EXPECT_EQ(list_velmora_jobs(app(), nullptr).error(), "项目 id 不安全。");
  EXPECT_EQ(read_file(jobs_dir() / "index.json"), text);
}

TEST_F(ListingTest, LoadingRecountsWithoutWritingTheIndex) {
  VelmoraDocument doc = read_document_json(job_dir("job-new") / "document.json").value();
  doc.files.clear();
  ASSERT_TRUE(write_document_json(job_dir("job-new") / "document.json", doc).has_value());
  std::string doc_text = read_file(job_dir("job-new") / "document.json");
  VelmoraJobBundle job = make_text_job("job-new", 2);
  job.segments[0].status = "done";
  job.segments[0].translated_text = "一";
  ASSERT_TRUE(write_segments_json(job_dir("job-new") / "segments.json", job.segments).has_value());
  fs::remove(job_dir("job-new") / "translation_files.json");
  fs::remove(job_dir("job-new") / "translation_revisions.json");
  std::string index_text = read_file(jobs_dir() / "index.json");

  auto bundle = load_velmora_job(app(), nullptr, "job-new");
  ASSERT_TRUE(bundle.has_value()) << bundle.error();
  ASSERT_EQ(bundle->document.files.size(), 1u);
  EXPECT_EQ(bundle->document.files[0].relative_path, "notes.txt");
  EXPECT_TRUE(bundle->translation_revisions.empty());
  // The missing translation files were rebuilt from the segments, and written.
  ASSERT_EQ(bundle->translation_files.size(), 1u);
  EXPECT_EQ(read_translation_files(job_dir("job-new")).value(), bundle->translation_files);
  EXPECT_EQ(bundle->job.completed_segments, 1u);
  EXPECT_EQ(read_file(jobs_dir() / "index.json"), index_text);
  EXPECT_EQ(read_file(job_dir("job-new") / "document.json"), doc_text);
}

TEST_F(ListingTest, LoadingRefusesUnknownAndUnsafeIdsAndMissingSegments) {
  EXPECT_EQ(load_job_bundle(jobs(), "job-9").error(), "项目不存在。");
  EXPECT_EQ(load_job_bundle(jobs(), "a/b").error(), "项目 id 不安全。");
  fs::remove(job_dir("job-old") / "segments.json");
  auto r = load_job_bundle(jobs(), "job-old");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("无法读取 JSON 文件 " + (job_dir("job-old") / "segments.json").string()))
      << r.error();
}

}  // namespace
}  // namespace velmora::jobs
