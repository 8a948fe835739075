#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "store_test_support.h"
#include "pdf_pages/cancel_state.h"
#include "pdf_pages/pdf_import.h"
#include "shared/test_environment.h"
#include "velmora_jobs/store/index_writes.h"
#include "velmora_jobs/store/job_summaries.h"
#include "velmora_jobs/store/job_listing.h"
#include "velmora_jobs/store/job_loading.h"
#include "velmora_jobs/store/record_files.h"
#include "velmora_jobs/store/result_forms.h"
#include "velmora_jobs/store/translation_file_commands.h"
#include "shared/machine_store.h"

namespace velmora::jobs {
namespace {

using testing_support::make_text_job;
using testing_support::read_file;
using testing_support::StoreTest;
using testing_support::write_file;
namespace fs = std::filesystem;

TEST_F(StoreTest, ListingWithoutAnIndexWritesAnEmptyOne) {
  auto listed = list_velmora_jobs(app(), nullptr, jobs::machine_store());
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_TRUE(listed->empty());
  EXPECT_EQ(read_file(jobs_dir() / "index.json"), "{\n  \"schemaVersion\": 1,\n  \"jobs\": []\n}");
}

class ListingTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(
        create_text_job(jobs(), make_text_job("job-new", 2, "1700000000002"), "a", machine_store()).has_value());
    ASSERT_TRUE(
        create_text_job(jobs(), make_text_job("job-old", 2, "1700000000001"), "b", machine_store()).has_value());
  }
  VelmoraJobSummary stored(std::string_view id) {
    VelmoraJobIndex index = read_job_index(jobs_dir(), machine_store()).value();
    for (const auto& s : index.jobs) {
      if (s.id == id) return s;
    }
    ADD_FAILURE() << "no summary " << id;
    return {};
  }
};

TEST_F(ListingTest, RecountsFromTranslationFilesAndKeepsTheOrder) {
  auto ensured = ensure_translation_file(jobs(), "job-old", "file-1", "zh-CN", jobs::machine_store());
  ASSERT_TRUE(ensured.has_value()) << ensured.error();
  std::vector<TranslationSegment> done = ensured->segments;
  for (auto& t : done) t.status = "done";
  ASSERT_TRUE(save_translation_segments(jobs(), "job-old", ensured->translation_file.id, done, std::nullopt,
                                        jobs::machine_store())
                  .has_value());

  const jobs::PdfJobHooks hooks =
      pdf_pages::make_pdf_job_hooks(std::make_shared<pdf_pages::PdfTranslationCancelState>("session-1-1"));
  auto listed = list_velmora_jobs(app(), &hooks, jobs::machine_store());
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
  ASSERT_TRUE(write_segments_json(job_dir("job-old") / "segments.json", old.segments, machine_store()).has_value());

  auto listed = list_velmora_jobs(app(), nullptr, jobs::machine_store());
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ((*listed)[0], before);
  EXPECT_EQ((*listed)[1].status, "failed");  // counted from the segments
  EXPECT_EQ((*listed)[1].failed_segments, 1u);
}

TEST_F(ListingTest, AnUnsafeIdInTheIndexFailsTheListingAndWritesNothing) {
  VelmoraJobIndex index = read_job_index(jobs_dir(), machine_store()).value();
  index.jobs[1].id = "a/b";
  ASSERT_TRUE(write_job_index(jobs_dir(), index, machine_store()).has_value());
  std::string text = read_file(jobs_dir() / "index.json");
  EXPECT_EQ(list_velmora_jobs(app(), nullptr, jobs::machine_store()).error(), "项目 id 不安全。");
  EXPECT_EQ(read_file(jobs_dir() / "index.json"), text);
}

TEST_F(ListingTest, LoadingRecountsWithoutWritingTheIndex) {
  VelmoraDocument doc = read_document_json(job_dir("job-new") / "document.json").value();
  doc.files.clear();
  ASSERT_TRUE(write_document_json(job_dir("job-new") / "document.json", doc, machine_store()).has_value());
  std::string doc_text = read_file(job_dir("job-new") / "document.json");
  VelmoraJobBundle job = make_text_job("job-new", 2);
  job.segments[0].status = "done";
  job.segments[0].translated_text = "一";
  ASSERT_TRUE(write_segments_json(job_dir("job-new") / "segments.json", job.segments, machine_store()).has_value());
  fs::remove(job_dir("job-new") / "translation_files.json");
  fs::remove(job_dir("job-new") / "translation_revisions.json");
  std::string index_text = read_file(jobs_dir() / "index.json");

  auto bundle = load_velmora_job(app(), nullptr, "job-new", jobs::machine_store());
  ASSERT_TRUE(bundle.has_value()) << bundle.error();
  ASSERT_EQ(bundle->document.files.size(), 1u);
  EXPECT_EQ(bundle->document.files[0].relative_path, "notes.txt");
  EXPECT_TRUE(bundle->translation_revisions.empty());
  // The missing translation files were rebuilt from the segments, and written.
  ASSERT_EQ(bundle->translation_files.size(), 1u);
  EXPECT_EQ(read_translation_files(job_dir("job-new"), machine_store().tables).value(), bundle->translation_files);
  EXPECT_EQ(bundle->job.completed_segments, 1u);
  EXPECT_EQ(read_file(jobs_dir() / "index.json"), index_text);
  EXPECT_EQ(read_file(job_dir("job-new") / "document.json"), doc_text);
}

TEST_F(ListingTest, LoadingRefusesUnknownAndUnsafeIdsAndMissingSegments) {
  EXPECT_EQ(load_job_bundle(jobs(), "job-9", machine_store()).error(), "项目不存在。");
  EXPECT_EQ(load_job_bundle(jobs(), "a/b", machine_store()).error(), "项目 id 不安全。");
  fs::remove(job_dir("job-old") / "segments.json");
  auto r = load_job_bundle(jobs(), "job-old", machine_store());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("无法读取 JSON 文件 " + (job_dir("job-old") / "segments.json").string()))
      << r.error();
}

}  // namespace
}  // namespace velmora::jobs

namespace velmora::jobs {
namespace {

// The listing keeps what it read: an unchanged job is not read again and an unchanged index is
// not written again, while every change, by the store or behind its back, still shows.
TEST_F(ListingTest, UnchangedJobsAreNotReadAgainAndTheIndexIsWrittenOnlyWhenItsBytesChange) {
  ASSERT_TRUE(list_velmora_jobs(app(), nullptr, jobs::machine_store()).has_value());
  const auto index_file = jobs_dir() / "index.json";
  const auto first_write = fs::last_write_time(index_file);
  const std::string first_text = read_file(index_file);

  // Nothing changed: the same answer, and the index is left as it is (not even replaced).
  auto again = list_velmora_jobs(app(), nullptr, jobs::machine_store());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(fs::last_write_time(index_file), first_write);
  EXPECT_EQ(read_file(index_file), first_text);

  // A change through the store shows in the next listing.
  auto ensured = ensure_translation_file(jobs(), "job-old", "file-1", "zh-CN", jobs::machine_store());
  ASSERT_TRUE(ensured.has_value());
  std::vector<TranslationSegment> entries = ensured->segments;
  for (auto& e : entries) e.status = "done", e.translated_text = "x";
  ASSERT_TRUE(save_translation_segments(jobs(), "job-old", ensured->translation_file.id, entries, std::nullopt,
                                        jobs::machine_store()));
  auto listed = list_velmora_jobs(app(), nullptr, jobs::machine_store());
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ((*listed)[1].status, "completed");
  EXPECT_EQ(stored("job-old").status, "completed");

  // So does a change behind the store's back (another size of the same file).
  write_file(job_dir("job-new") / "segments.json", "[]");
  listed = list_velmora_jobs(app(), nullptr, jobs::machine_store());
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ((*listed)[0].source_files.at(0).segment_count, 0u);
  // And a summary written by another command is checked against its job's files again.
  VelmoraJobSummary odd = stored("job-old");
  odd.status = "failed";
  ASSERT_TRUE(save_job_summary(jobs(), odd, machine_store()));
  listed = list_velmora_jobs(app(), nullptr, jobs::machine_store());
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ((*listed)[1].status, "completed");
}

// A library large enough that its jobs' marks are taken on several threads: a change behind the
// store's back shows wherever in the list its job stands.
TEST_F(StoreTest, ALargeLibrarySeesAChangeToAnyOfItsJobs) {
  constexpr int kJobs = 520;
  for (int n = 0; n < kJobs; ++n) {
    const std::string id = "job-" + std::to_string(10000 + n);
    ASSERT_TRUE(create_text_job(jobs(), make_text_job(id, 2, std::to_string(1700000000000 + n)), "a", machine_store())
                    .has_value());
  }
  auto listed = list_velmora_jobs(app(), nullptr, jobs::machine_store());
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), std::size_t{kJobs});
  for (const int n : {0, 259, 260, kJobs - 1})
    write_file(job_dir("job-" + std::to_string(10000 + n)) / "segments.json", "[]");
  listed = list_velmora_jobs(app(), nullptr, jobs::machine_store());
  ASSERT_TRUE(listed.has_value()) << listed.error();
  int emptied = 0;
  for (const VelmoraJobSummary& s : *listed) {
    const bool changed = s.id == "job-10000" || s.id == "job-10259" || s.id == "job-10260" || s.id == "job-10519";
    EXPECT_EQ(s.source_files.at(0).segment_count, changed ? 0u : 2u) << s.id;
    emptied += changed;
  }
  EXPECT_EQ(emptied, 4);
}

}  // namespace
}  // namespace velmora::jobs

namespace velmora::jobs {
namespace {

// After a start the marks file stands in for the listing's memory: a job whose files show the
// same marks is taken from the index without being read (here its file is changed in place with
// its size and time kept, which only a reader would notice), and one with other marks is read.
TEST_F(ListingTest, TheFirstListingOfAProcessTrustsTheMarksFileForJobsThatDidNotChange) {
  ASSERT_TRUE(list_velmora_jobs(app(), nullptr, jobs::machine_store()).has_value());
  ASSERT_TRUE(fs::exists(jobs_dir() / ".listing-marks"));
  // Another jobs folder in between drops what the process kept of this one.
  const fs::path other = jobs_dir().parent_path() / "other-jobs";
  fs::create_directories(other);
  ASSERT_TRUE(refresh_job_index(other, jobs::machine_store()).has_value());

  const fs::path segments = job_dir("job-new") / "segments.json";
  const auto time = fs::last_write_time(segments);
  std::string text = read_file(segments);
  const std::string before = text;
  const auto at = text.find("pending");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 7, "failed ");  // same length
  {
    std::fstream in_place(segments, std::ios::in | std::ios::out | std::ios::binary);
    in_place.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  fs::last_write_time(segments, time);
  auto listed = list_velmora_jobs(app(), nullptr, jobs::machine_store());
  ASSERT_TRUE(listed.has_value());
  EXPECT_NE((*listed)[0].status, "failed");  // not read

  write_file(segments, before + " ");  // other marks: read again
  listed = list_velmora_jobs(app(), nullptr, jobs::machine_store());
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ((*listed)[0].source_files.at(0).segment_count, 2u);
}

}  // namespace
}  // namespace velmora::jobs

namespace velmora::jobs {
namespace {

// Every index counts as large to listings given `env`, so they write it behind their answer.
// Over the test's tables, which its other store calls share.
struct EveryIndexWrittenBehind {
  explicit EveryIndexWrittenBehind(const StoreTables& t) : tables(t) {}
  ~EveryIndexWrittenBehind() { flush_all_index_writes(tables); }
  const StoreTables& tables;
  test::TestEnvironment machine;
  StoreEnvironment env{.environment = machine, .tables = tables, .index_write_behind_bytes = 0};
};

void complete_job(const fs::path& jobs_dir, std::string_view id) {
  auto ensured = ensure_translation_file(jobs_dir, id, "file-1", "zh-CN", jobs::machine_store());
  ASSERT_TRUE(ensured.has_value()) << ensured.error();
  std::vector<TranslationSegment> entries = ensured->segments;
  for (auto& e : entries) e.status = "done", e.translated_text = "x";
  ASSERT_TRUE(save_translation_segments(jobs_dir, id, ensured->translation_file.id, entries, std::nullopt,
                                        jobs::machine_store()));
}

// A write behind the answer is done before anyone reads the file or writes it again, so no
// reader sees the older list and no later write is lost under it.
TEST_F(ListingTest, AnIndexWrittenBehindTheAnswerComesBeforeEveryLaterReadAndWrite) {
  EveryIndexWrittenBehind behind{tables()};
  ASSERT_TRUE(list_velmora_jobs(app(), nullptr, behind.env).has_value());
  complete_job(jobs(), "job-old");
  auto listed = list_velmora_jobs(app(), nullptr, behind.env);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ((*listed)[1].status, "completed");
  // Another command's write right after: both changes are kept.
  VelmoraJobSummary renamed = stored("job-new");
  EXPECT_EQ(stored("job-old").status, "completed");
  renamed.filename = "renamed.txt";
  ASSERT_TRUE(save_job_summary(jobs(), renamed, machine_store()));
  flush_all_index_writes(machine_store().tables);
  VelmoraJobIndex on_disk = read_job_index(jobs_dir(), machine_store()).value();
  ASSERT_EQ(on_disk.jobs.size(), 2u);
  EXPECT_EQ(on_disk.jobs[0].filename, "renamed.txt");
  EXPECT_EQ(on_disk.jobs[1].status, "completed");
  // The next listing takes the file it wrote for its own: same answer, nothing rewritten.
  listed = list_velmora_jobs(app(), nullptr, behind.env);
  ASSERT_TRUE(listed.has_value());
  const auto written = fs::last_write_time(jobs_dir() / "index.json");
  listed = list_velmora_jobs(app(), nullptr, behind.env);
  ASSERT_TRUE(listed.has_value());
  flush_all_index_writes(machine_store().tables);
  EXPECT_EQ(fs::last_write_time(jobs_dir() / "index.json"), written);
  EXPECT_EQ((*listed)[0].filename, "renamed.txt");
}

// A write behind that fails reaches the next listing, which writes in line and says why; once
// the disk takes writes again the file catches up.
TEST_F(ListingTest, AFailedWriteBehindIsReportedByTheNextListing) {
  EveryIndexWrittenBehind behind{tables()};
  ASSERT_TRUE(list_velmora_jobs(app(), nullptr, behind.env).has_value());
  complete_job(jobs(), "job-old");
  // The index's temporary file cannot be made (its folder is gone), nor its journal.
  behind.machine.replace_file_with(test::replacement_of_fails(
      jobs_dir() / "index.json",
      files::ReplaceFailure{files::ReplaceStep::WriteTemporary, jobs_dir() / "gone" / "x.tmp", ENOENT,
                            std::system_category().message(ENOENT)}));
  testing_support::block_index_journal(jobs_dir());
  ASSERT_TRUE(list_velmora_jobs(app(), nullptr, behind.env).has_value());
  flush_index_write(machine_store().tables, jobs_dir());
  auto refused = list_velmora_jobs(app(), nullptr, behind.env);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("无法写入临时 JSON 文件 ")) << refused.error();
  behind.machine.replace_file_with(nullptr);
  fs::remove(jobs_dir() / "index.json.journal");
  auto listed = list_velmora_jobs(app(), nullptr, behind.env);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  flush_all_index_writes(machine_store().tables);
  EXPECT_EQ(stored("job-old").status, "completed");
}

// The list's text reuses the pieces of the last one: whatever changed between two lists (a
// summary, the order, one left out or new), it is the text a fresh write gives.
TEST(JobListJson, ReusedPiecesGiveTheTextOfAFreshWrite) {
  auto summary = [](std::string id, std::string status, std::vector<std::string> blocks) {
    VelmoraJobSummary s;
    s.id = std::move(id);
    s.filename = "a \"quoted\" name.txt";
    s.status = std::move(status);
    VelmoraSourceFile f;
    f.id = "file-1";
    f.block_ids = blocks;
    s.source_files.push_back(std::move(f));
    return s;
  };
  const VelmoraJobSummary a = summary("job-a", "ready", {"b-1", "b-2"});
  const VelmoraJobSummary b = summary("job-b", "ready", {"b-1"});
  const VelmoraJobSummary b_done = summary("job-b", "completed", {"b-1"});
  const VelmoraJobSummary c = summary("job-c", "failed", {});
  const std::vector<std::vector<VelmoraJobSummary>> lists = {
      {a, b, c}, {a, b, c}, {a, b_done, c}, {c, a, b_done}, {a}, {}, {b, a, c},
  };
  // One store for every list: each reuses the text the one before left.
  const OwnStore store;
  for (std::size_t n = 0; n < lists.size(); ++n) {
    SCOPED_TRACE(n);
    std::string fresh = "[";
    for (std::size_t i = 0; i < lists[n].size(); ++i) {
      if (i > 0) fresh += ',';
      serialize_job_summary(fresh, lists[n][i], json::Style::Compact);
    }
    fresh += ']';
    EXPECT_EQ(*job_list_json(store.tables, lists[n]), fresh);
  }
}

}  // namespace
}  // namespace velmora::jobs
