/*
 * Checks that a new job reaches the disk whole or not at all, and that the store's answers have
 * the expected JSON text. The creation tests write through create_text_job or write_new_job, then
 * read the job folder and index.json back. Failures are forced at both ends of that path, by a bad
 * source name before the records and by a blocked index after them. The remaining tests work on
 * values in memory: the source file entry made for a document without one, and the compact result
 * forms.
 */
#include <gtest/gtest.h>

#include "shared/test_environment.h"
#include "store_test_support.h"
#include "velmora_jobs/records/job_bundle.h"
#include "velmora_jobs/store/job_creation.h"
#include "velmora_jobs/store/record_files.h"
#include "velmora_jobs/store/result_forms.h"

namespace velmora::jobs {
namespace {

using testing_support::make_text_job;
using testing_support::read_file;
using testing_support::StoreTest;
namespace fs = std::filesystem;

TEST_F(StoreTest, CreateTextJobCachesTheSourceByFormatAndIndexesTheJobLast) {
  // Only the exact word "markdown" selects source.md. The "md" row guards this: it is cached as
  // source.txt, just like "txt".
  for (const char* format : {"markdown", "txt", "md"}) {
    SCOPED_TRACE(format);
    std::string id = std::string("job-1-") + format;
    ASSERT_TRUE(
        create_text_job(jobs(), make_text_job(id, 2, "1700000000001", format), "Hello\n", machine_store()).has_value());
    fs::path dir = job_dir(id);
    bool markdown = std::string_view(format) == "markdown";
    EXPECT_EQ(read_file(dir / (markdown ? "source.md" : "source.txt")), "Hello\n");
    EXPECT_FALSE(fs::exists(dir / (markdown ? "source.txt" : "source.md")));
    EXPECT_TRUE(fs::is_directory(dir / "exports"));
    for (const char* name :
         {"document.json", "segments.json", "translation_revisions.json", "translation_files.json"}) {
      EXPECT_TRUE(fs::exists(dir / name)) << name;
    }
  }
  // Each round used its own id, so three entries show that a creation adds to the index and does
  // not replace what earlier ones put there.
  auto index = read_job_index(jobs_dir(), machine_store()).value();
  ASSERT_EQ(index.jobs.size(), 3u);
  EXPECT_EQ(read_segments_json(job_dir("job-1-txt") / "segments.json", machine_store().tables).value().size(), 2u);
}

TEST_F(StoreTest, WriteNewJobPlacesOneEntryInTheJobFolderAndSeveralUnderSources) {
  // A single entry keeps its relative path directly under the job folder, with the subfolder
  // "notes" made on the way.
  std::vector<SourceCacheEntry> one{{"notes/a.md", "A"}};
  ASSERT_TRUE(write_new_job(jobs(), make_text_job("job-one", 1), one, machine_store()).has_value());
  EXPECT_EQ(read_file(job_dir("job-one") / "notes" / "a.md"), "A");

  // With two entries the same relative paths move below "sources", so "b/c.md" ends up as
  // sources/b/c.md.
  std::vector<SourceCacheEntry> two{{"a.md", "A"}, {"b/c.md", "C"}};
  ASSERT_TRUE(write_new_job(jobs(), make_text_job("job-two", 1), two, machine_store()).has_value());
  EXPECT_EQ(read_file(job_dir("job-two") / "sources" / "a.md"), "A");
  EXPECT_EQ(read_file(job_dir("job-two") / "sources" / "b" / "c.md"), "C");
}

TEST_F(StoreTest, AnUnsafeCacheNameStopsCreationBeforeAnyRecord) {
  // Taken from a folder directly inside the jobs folder, "../x.md" would land at x.md in the jobs
  // folder itself, which is why that path is checked below.
  std::vector<SourceCacheEntry> bad{{"../x.md", "X"}};
  auto r = write_new_job(jobs(), make_text_job("job-bad", 1), bad, machine_store());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "文件相对路径不安全。");
  // The job was built under a staging name: a failed creation leaves no folder at all.
  EXPECT_FALSE(fs::exists(job_dir("job-bad")));
  EXPECT_FALSE(fs::exists(jobs_dir() / ".staging-job-bad"));
  EXPECT_FALSE(fs::exists(jobs_dir() / "x.md"));
  // This is the test's first creation, so an index file here would mean that the failed job had
  // got as far as being listed.
  EXPECT_FALSE(fs::exists(jobs_dir() / "index.json"));

  // The job id is checked as well as the source names, and has its own error text.
  auto unsafe = create_text_job(jobs(), make_text_job("job/../x", 1), "x", machine_store());
  ASSERT_FALSE(unsafe.has_value());
  EXPECT_EQ(unsafe.error(), "项目 id 不安全。");
}

TEST_F(StoreTest, AnImportWhoseSummaryCannotBeSavedLeavesNoFolder) {
  // The index's temporary file cannot be written: something stands in its way.
  test::TestEnvironment blocked;
  // Only the replacement of index.json is made to fail. The job's own files can still be written,
  // so the failure comes late, when there is already a folder to take back.
  blocked.replace_file_with(
      test::replacement_of_fails(jobs() / "index.json", test::temporary_file_taken(jobs() / "index.json.blocked")));
  auto created = create_text_job(jobs(), make_text_job("job-a", 2), "a", store_environment(blocked));
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error(), "无法写入临时 JSON 文件 " + (jobs() / "index.json.blocked").string() + ": File exists");
  std::vector<std::string> left;
  // The iterator also yields names that start with a dot, so a forgotten staging folder would show
  // up here, as would an index or a temporary file.
  for (const auto& e : fs::directory_iterator(jobs())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{});
}

// The single entry takes its path, target language and block ids from the document. A missing
// source language stays missing and is not filled with a default.
TEST(DefaultSourceFiles, MadeFromTheDocumentWhenItListsNone) {
  VelmoraDocument doc = make_text_job("job-a", 2).document;
  doc.files.clear();
  doc.source_lang.reset();
  std::vector<VelmoraSourceFile> files = default_source_files(doc);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].id, "file-1");
  EXPECT_EQ(files[0].relative_path, "notes.txt");
  EXPECT_EQ(files[0].target_lang, "zh-CN");
  EXPECT_FALSE(files[0].source_lang.has_value());
  EXPECT_EQ(files[0].block_ids, collect_block_ids(doc.blocks));
  // The in-place form must store the same list that default_source_files returned for the
  // unchanged document.
  ensure_default_source_file(doc);
  EXPECT_EQ(doc.files, files);
}

TEST(ResultForms, AreCompactWithEveryKey) {
  const OwnStore store;
  std::string deleted;
  // An empty job list and an absent warning still get their keys, as [] and null.
  serialize_delete_job_result(deleted, store.tables, DeleteJobResult{{}, "deleted", std::nullopt});
  EXPECT_EQ(deleted, R"({"jobs":[],"cleanupStatus":"deleted","warning":null})");
  // Summaries kept from an earlier answer come out as the record writer writes them, changed
  // ones as they are now.
  DeleteJobResult pending{{make_text_job("job-a", 2).job, make_text_job("job-b", 1).job}, "pending-cleanup", "稍后"};
  // The first round writes both summaries, then job-b is renamed. The second round must show the
  // new name, so a text kept for job-b from round one would fail against the record writer's
  // output, while job-a may be reused.
  for (int round = 0; round < 2; ++round) {
    std::string text;
    serialize_delete_job_result(text, store.tables, pending);
    EXPECT_EQ(text, json::write_text(pending, json::Style::Compact));
    pending.jobs[1].filename = "renamed";
  }

  std::string exported;
  ExportJobFileResult result{make_text_job("job-a", 0).job, "/t/a.txt", "translated", 5, 1, "ok"};
  serialize_export_job_file_result(exported, result);
  // Only the start and end are compared, which fixes the order of the outer keys without tying the
  // test to every field of the summary.
  EXPECT_TRUE(exported.starts_with(R"({"job":{"schemaVersion":1,"id":"job-a")")) << exported;
  EXPECT_TRUE(exported.ends_with(
      R"(,"targetPath":"/t/a.txt","kind":"translated","bytesWritten":5,"filesWritten":1,"message":"ok"})"))
      << exported;

  std::string bundle;
  serialize_job_bundle(bundle, make_text_job("job-a", 1));
  // The bundle's two translation lists are empty here and must be written as [], not left out.
  EXPECT_TRUE(bundle.starts_with(R"({"schemaVersion":1,"job":)"));
  EXPECT_TRUE(bundle.ends_with(R"("translationFiles":[],"translationRevisions":[]})")) << bundle;
}

}  // namespace
}  // namespace velmora::jobs
