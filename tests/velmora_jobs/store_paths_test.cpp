/*
 * Checks how the store turns paths, ids and language names into names and folders on disk, and how
 * it removes folders left empty. Job id tests that expect an exact id fix the clock through a test
 * environment and use a store of their own, because the ids already given by a store influence the
 * next one. The folder tests work under the fixture's root, while the remaining path checks only
 * compare names.
 */
#include <gtest/gtest.h>

#include "shared/test_environment.h"
#include "store_test_support.h"
#include "velmora_jobs/records/translation_file.h"
#include "shared/machine_store.h"
#include "velmora_jobs/store/job_paths.h"

namespace velmora::jobs {
namespace {

using testing_support::StoreTest;
using testing_support::TestApp;
using testing_support::write_file;
namespace fs = std::filesystem;

// Cuts the slug out of a fresh id. The search starts at 4 to skip the dash of "job-" and finds the
// one after the digits: in "job-1765800000123-annual-report" that is position 17, so the slug
// starts at 18. The clock is the real one, so the digits vary and only the slug can be compared.
std::string slug_of(const char* path) {
  std::string id = new_job_id(path, machine_store());
  // "job-" + millis + "-" + slug
  std::size_t dash = id.find('-', 4);
  return id.substr(dash + 1);
}

TEST(NewJobId, SlugsTheStemOfTheLastName) {
  struct Case {
    const char* path;
    const char* slug;
  };
  // Letters are lowered, each other character becomes one dash, and dashes at the ends are
  // dropped. "My Report (final)" first gives "my-report--final-", with two dashes for the space
  // and the bracket, and then loses the last one. A stem with nothing left, such as "报告", falls
  // back to "document".
  const Case cases[] = {
      {"/docs/Annual Report.txt", "annual-report"},
      {"报告.txt", "document"},
      {"My Report (final).md", "my-report--final"},
      {"a.b.txt", "a-b"},
      {".md", "md"},
      {"/home/me/Thesis 2.0", "thesis-2"},
      {"/home/me/Thesis/", "thesis"},
      {"", "document"},
      {"/", "document"},
      {"a  b.txt", "a--b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(slug_of(c.path), c.slug);
  }
}

TEST(NewJobId, TwoIdsOfOneSlugInOneMillisecondTakeSuccessiveMilliseconds) {
  test::TestEnvironment env;
  env.clock_reads(1765800000123);
  const OwnStore store(env);
  JobIdStamp first = new_job_id_stamp("/a/Report.txt", store);
  // "Report.txt" and "report.md" both slug to "report", so neither folder, case nor extension
  // keeps their ids apart. "other" is a different slug and keeps the clock's own reading.
  JobIdStamp second = new_job_id_stamp("/b/report.md", store);
  JobIdStamp other = new_job_id_stamp("/b/other.md", store);
  EXPECT_EQ(first.id, "job-1765800000123-report");
  EXPECT_EQ(first.millis, "1765800000123");
  // Same slug, same reading: the next millisecond, for the id and for the times that share it.
  EXPECT_EQ(second.id, "job-1765800000124-report");
  EXPECT_EQ(second.millis, "1765800000124");
  EXPECT_EQ(other.id, "job-1765800000123-other");
}

// The id names a folder: a stem of any length gives a name well inside 255 bytes, and two long
// stems that differ only past the cut still get two ids.
TEST(NewJobId, ALongStemIsCutAndStaysUnique) {
  test::TestEnvironment env;
  env.clock_reads(1765800000123);
  const OwnStore store(env);
  // `a` and `b` differ only after 200 equal letters, past the cut, so their slugs are the same and
  // the second id moves on by a millisecond. In `dashes` the cut falls inside the run of dashes,
  // and the dashes left at the end are dropped after it, leaving the 95 letters.
  const std::string a = "/in/" + std::string(250, 'a') + ".pdf";
  const std::string b = "/in/" + std::string(200, 'a') + std::string(50, 'b') + ".pdf";
  const std::string dashes = "/in/" + std::string(95, 'c') + std::string(150, '-') + "d.pdf";
  JobIdStamp first = new_job_id_stamp(a, store);
  JobIdStamp second = new_job_id_stamp(b, store);
  EXPECT_EQ(first.id, "job-1765800000123-" + std::string(kMaxJobSlugBytes, 'a'));
  EXPECT_EQ(second.id, "job-1765800000124-" + std::string(kMaxJobSlugBytes, 'a'));
  EXPECT_EQ(new_job_id_stamp(dashes, store).id, "job-1765800000123-" + std::string(95, 'c'));
}

TEST(NewJobId, BeforeTheEpochTheClockTextIsZero) {
  test::TestEnvironment env;
  env.clock_reads(0);
  // The slug is handed in ready made, so only the time is under test: a reading of 0 appears as a
  // single digit, without padding. The temporary store lives until the end of this statement, and
  // the id is a string of its own.
  std::string id = new_job_id_stamp_for_slug("txt-before-epoch", OwnStore(env)).id;
  EXPECT_EQ(id, "job-0-txt-before-epoch");
}

TEST(TranslationFileId, SlugsBothParts) {
  EXPECT_EQ(translation_file_id("file-1", "zh-CN"), "tr-file-1-zh-cn");
  // Neither language name has a character that a slug keeps, so both end in the same fallback and
  // the two ids are equal.
  EXPECT_EQ(translation_file_id("file-1", "中文"), translation_file_id("file-1", "日本語"));
  EXPECT_EQ(id_slug(""), "item");
  EXPECT_EQ(id_slug("---"), "item");
  // `slug_chars` only replaces characters and keeps the outer dashes. `id_slug` also trims them,
  // which is why "---" has nothing left above and becomes "item".
  EXPECT_EQ(slug_chars("-A b-"), "-a-b-");
}

TEST(ResolveJobDir, RefusesIdsOutsideTheRule) {
  for (const char* id : {"", "job 1", "job.1", "../x", "任务", "a/b", "a\\b"}) {
    SCOPED_TRACE(id);
    auto dir = resolve_job_dir("/data/jobs", id);
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(dir.error(), "项目 id 不安全。");
  }
  // Letters of both cases, digits, underscore and dash are accepted, and the id is used without
  // changing its case.
  EXPECT_EQ(resolve_job_dir("/data/jobs", "Job_A-1").value(), fs::path("/data/jobs/Job_A-1"));
  // However the jobs folder is spelled, a safe id is one folder below it.
  for (const char* jobs : {"/data/jobs/", "/data/x/../jobs", "/data/jobs/.", "/data/jobs/x/..", "jobs", "."}) {
    SCOPED_TRACE(jobs);
    auto dir = resolve_job_dir(jobs, "job-1");
    ASSERT_TRUE(dir.has_value()) << dir.error();
    // Path equality compares components without resolving them, so the result must keep the
    // caller's spelling of the jobs folder, ".." included.
    EXPECT_EQ(*dir, fs::path(jobs) / "job-1");
  }
}

TEST_F(StoreTest, ResolveJobsDirCreatesTheDataFolderAndRefusesAFileInTheWay) {
  auto jobs = resolve_jobs_dir(app());
  ASSERT_TRUE(jobs.has_value()) << jobs.error();
  EXPECT_TRUE(fs::is_directory(*jobs));
  EXPECT_TRUE(resolve_jobs_dir(app()).has_value());  // existing: fine

  // A plain file already has the name the folder needs, so creating the folder fails and the error
  // is returned.
  TestApp blocked(root_ / "blocked");
  write_file(root_ / "blocked" / "jobs", "a file");
  auto refused = resolve_jobs_dir(blocked);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("无法创建 jobs 目录: ")) << refused.error();
}

TEST(SafeRelativePath, AcceptsPlainNamesOnly) {
  for (const char* bad : {"", "/a", "a/", "a//b", "./a", "a/../b", ".."}) {
    SCOPED_TRACE(bad);
    auto r = safe_relative_path(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "文件相对路径不安全。");
  }
  // The explicit length passes all three bytes. As a plain literal the text would end at the zero
  // byte and look like the acceptable name "a".
  EXPECT_FALSE(safe_relative_path(std::string_view("a\0b", 3)).has_value());
  auto ok = safe_relative_path("docs/ch1/intro.md");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, fs::path("docs") / "ch1" / "intro.md");
}

TEST_F(StoreTest, PruneEmptyDirsStopsAtTheStopFolder) {
  fs::path sources = root_ / "job" / "sources";
  fs::create_directories(sources / "a" / "b");
  write_file(sources / "keep.md", "x");
  // A missing start folder, or a start equal to the stop folder, counts as success with nothing to
  // do.
  ASSERT_TRUE(prune_empty_dirs(sources / "missing", sources).has_value());
  ASSERT_TRUE(prune_empty_dirs(sources, sources).has_value());
  EXPECT_TRUE(fs::exists(sources));

  // Removing "b" leaves "a" empty, so "a" goes as well, and the climb ends at the stop folder.
  ASSERT_TRUE(prune_empty_dirs(sources / "a" / "b", sources).has_value());
  EXPECT_FALSE(fs::exists(sources / "a"));
  EXPECT_TRUE(fs::exists(sources));

  fs::create_directories(sources / "c" / "d");
  // This file keeps "c" from being empty, so the climb removes "d" and stops there.
  write_file(sources / "c" / "other.md", "x");
  ASSERT_TRUE(prune_empty_dirs(sources / "c" / "d", sources).has_value());
  EXPECT_FALSE(fs::exists(sources / "c" / "d"));
  EXPECT_TRUE(fs::exists(sources / "c"));
}

// A start folder outside the stop folder used to be pruned upwards to the root, taking every
// empty parent on the way.
TEST_F(StoreTest, PruneEmptyDirsLeavesAStartOutsideTheStopFolderAlone) {
  fs::path outside = root_ / "elsewhere" / "empty";
  fs::create_directories(outside);
  fs::create_directories(root_ / "job" / "sources");
  ASSERT_TRUE(prune_empty_dirs(outside, root_ / "job" / "sources").has_value());
  // This start begins with the stop folder's own components, but its two ".." lead out to the same
  // outside folder. Comparing the beginnings without resolving ".." would take it for a folder
  // inside.
  ASSERT_TRUE(
      prune_empty_dirs(root_ / "job" / "sources" / ".." / ".." / "elsewhere" / "empty", root_ / "job" / "sources")
          .has_value());
  EXPECT_TRUE(fs::exists(outside));
}

TEST(PathIsWithin, ComparesNormalComponents) {
  // The last argument says whether the folder itself counts as within. Whole components are
  // compared, so "jobsx" is not inside "jobs", and ".." is resolved first: "/j/jobs/a/../../x" is
  // "/j/x".
  EXPECT_TRUE(path_is_within("/j/jobs/a", "/j/jobs", false));
  EXPECT_TRUE(path_is_within("/j/jobs/", "/j/jobs", true));
  EXPECT_FALSE(path_is_within("/j/jobs/", "/j/jobs", false));
  EXPECT_FALSE(path_is_within("/j/jobsx/a", "/j/jobs", false));
  EXPECT_FALSE(path_is_within("/j/jobs/a/../../x", "/j/jobs", false));
}

}  // namespace
}  // namespace velmora::jobs
