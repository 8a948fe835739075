/*
 * Checks the helpers around an engine run: the exact JSON of progress events, the prepare cache
 * key and its folder, scratch folders, the recent-line buffer and the folding of language codes.
 * The fixture tests work on real files below root_ and reach events and the app data folder
 * through shell_. A cache key is built from the source file's metadata and the run's options, then
 * its text and the PDF's location give the cache folder. The link tests plant a symbolic link
 * first, then expect a refusal.
 */
#include "pdf_runs/pdf2zh_invoke.h"

#include <fstream>
#include <functional>
#include <thread>

#include "pdf_runs/test_home.h"

namespace velmora::pdf_runs {
namespace {

using test::PdfRunHome;
using ProgressTest = PdfRunHome;

// Event payloads came out with their keys in byte order; they keep the record's order.
TEST_F(ProgressTest, EmittersWriteOnlyTheCountsTheyKnow) {
  emit_engine_progress(*shell_, "job", "warmup", 0, "m", EngineProgressWindow{0, 0, 5}, 0);
  // The expected page here is 30, matching 20 + 10, and equals the total; the all-zero case above
  // is reported as page 1, not 0.
  emit_engine_progress(*shell_, "job", "render", 100, "m", EngineProgressWindow{20, 10, 30}, 10);
  emit_run_progress(*shell_, "job", "warmup", 0, "m", 0);
  emit_page_committed_progress(*shell_, "job", 5, 7, 3, 42);
  emit_page_committed_progress(*shell_, "job", 0, 7, 3, std::nullopt);
  auto e = events("velmora-pdf2zh-progress");
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[0].payload,
            R"({"jobId":"job","phase":"warmup","percent":0,"message":"m","currentPage":1,"totalPages":5})");
  EXPECT_EQ(e[1].payload,
            R"({"jobId":"job","phase":"render","percent":100,"message":"m","currentPage":30,"totalPages":30})");
  EXPECT_EQ(e[2].payload, R"({"jobId":"job","phase":"warmup","percent":0,"message":"m"})");
  EXPECT_EQ(
      e[3].payload,
      R"({"jobId":"job","phase":"translate","percent":null,"message":"page 3 committed","totalPages":5,"completedPages":5,"translatedChars":42})");
  // With a first count of 0 and no character count, totalPages and translatedChars are left out,
  // while completedPages stays as 0 and percent is still written as null.
  EXPECT_EQ(e[4].payload,
            R"({"jobId":"job","phase":"translate","percent":null,"message":"page 3 committed","completedPages":0})");
}

using CacheKeyTest = PdfRunHome;

TEST_F(CacheKeyTest, FollowsTheSourceFileAndItsFingerprint) {
  const auto job = root_ / "job";
  std::filesystem::create_directories(job);
  const auto pdf = job / "source.pdf";
  // The temporary stream closes at the end of this statement, so all 13 bytes are on disk before
  // the key reads the file size.
  std::ofstream(pdf) << "%PDF-1.4 test";
  auto key = build_prepare_cache_key(pdf, std::vector<std::uint32_t>{1, 2}, "en", "zh-TW");
  ASSERT_TRUE(key);
  // Only the two ends of the key are compared, because the modification time between them differs
  // from run to run.
  EXPECT_TRUE(key->starts_with(
      R"({"pages":[1,2],"schemaVersion":1,"sourceBytes":13,"sourceFingerprint":"","sourceLang":"en","sourceModifiedNs":)"))
      << *key;
  EXPECT_TRUE(key->ends_with(R"(","targetLang":"zh-TW","thread":1})")) << *key;
  EXPECT_EQ(build_prepare_cache_key(pdf, std::vector<std::uint32_t>{1, 2}, "en", "zh-TW"), key);
  auto dir = pdf_prepare_cache_dir(pdf, *key);
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->parent_path(), job / "pdf-prepare-cache" / "v1");
  EXPECT_EQ(dir->filename().string().size(), 64u);
  // Content and size stay the same; only the timestamp moves, so a different key proves that the
  // time is part of it.
  std::filesystem::last_write_time(pdf, std::filesystem::last_write_time(pdf) + std::chrono::seconds(5));
  EXPECT_NE(build_prepare_cache_key(pdf, std::vector<std::uint32_t>{1, 2}, "en", "zh-TW"), key);
  auto missing = build_prepare_cache_key(job / "none.pdf", std::nullopt, "en", "zh");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(pdf_pages::pdf_job_error_message(missing.error()).find("无法读取 PDF 源文件元数据: ") !=
              std::string::npos);
}

// The engine creates and fills the cache folder following links: a planted one (the cache, a
// folder of it, or the job folder itself) would have it write the layout cache outside.
TEST_F(CacheKeyTest, NoCacheFolderIsHandedOutThroughALink) {
  namespace fs = std::filesystem;
  const fs::path jobs = root_ / "jobs";
  const fs::path outside = root_ / "outside";
  // The real v1 folder gives the version link an existing target, so that case is not refused
  // merely for a dangling link.
  fs::create_directories(outside / "v1");
  const std::string key = "{}";
  struct Case {
    const char* name;
    // Run inside the loop, so each link is made just before its check; source.pdf itself is never
    // created.
    std::function<fs::path()> plant;  // the job's source.pdf
  };
  const std::vector<Case> cases{
      {"the cache folder",
       [&] {
         fs::create_directories(jobs / "job-a");
         fs::create_directory_symlink(outside, jobs / "job-a" / "pdf-prepare-cache");
         return jobs / "job-a" / "source.pdf";
       }},
      {"its version folder",
       [&] {
         fs::create_directories(jobs / "job-b" / "pdf-prepare-cache");
         fs::create_directory_symlink(outside / "v1", jobs / "job-b" / "pdf-prepare-cache" / "v1");
         return jobs / "job-b" / "source.pdf";
       }},
      {"the job folder",
       [&] {
         fs::create_directories(jobs);
         fs::create_directory_symlink(outside, jobs / "job-c");
         return jobs / "job-c" / "source.pdf";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = pdf_prepare_cache_dir(c.plant(), key);
    ASSERT_FALSE(dir);
    EXPECT_TRUE(pdf_pages::pdf_job_error_message(dir.error()).find("项目文件不能是符号链接: ") != std::string::npos);
  }
  // The counterpart without links: a plain job folder is accepted even though its source.pdf does
  // not exist, so the refusals above come from the links.
  fs::create_directories(jobs / "job-d");
  EXPECT_TRUE(pdf_prepare_cache_dir(jobs / "job-d" / "source.pdf", key));
}

using ScratchTest = PdfRunHome;

TEST_F(ScratchTest, FoldersAreUniqueAndRemovedWithTheirGuard) {
  std::filesystem::path kept;
  {
    auto a = create_engine_scratch_dir(*shell_);
    auto b = create_engine_scratch_dir(*shell_);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->path(), b->path());
    EXPECT_EQ(a->path().parent_path().filename(), "pdf-engine-scratch");
    // A file inside means the guard has to remove a folder that is not empty.
    std::ofstream(a->path() / "leftover") << "x";
    // The path is copied out because the guard is gone when the check after the scope runs.
    kept = a->path();
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST_F(ScratchTest, ALinkedScratchFolderIsNeitherWrittenNorSweptThrough) {
  namespace fs = std::filesystem;
  const fs::path local = shell_->app_local_data_dir().value();
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside / "999999998-1700000000000-0");  // named as a dead process's scratch
  fs::create_directories(local);
  // Creating the link fails if the name is already taken, so any existing scratch folder goes
  // first.
  fs::remove_all(local / "pdf-engine-scratch");
  fs::create_directory_symlink(outside, local / "pdf-engine-scratch");
  EXPECT_FALSE(create_engine_scratch_dir(*shell_));
  EXPECT_EQ(sweep_dead_engine_scratch(local, shell_->environment()), 0);
  EXPECT_TRUE(fs::exists(outside / "999999998-1700000000000-0"));
  // Still one entry: the refused creation added nothing on the far side of the link.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
}

TEST(RecentLines, KeepsTheLastThirtyTrimmed) {
  std::deque<std::string> lines;
  for (int i = 0; i < 31; ++i) push_recent_line(lines, "  line " + std::to_string(i) + "\n");
  ASSERT_EQ(lines.size(), 30u);
  EXPECT_EQ(lines.front(), "line 1");
  EXPECT_EQ(lines.back(), "line 30");
}

TEST(EngineLangCode, OnlyTheTwoChineseRegionsFold) {
  EXPECT_EQ(engine_lang_code("zh-CN"), "zh");
  EXPECT_EQ(engine_lang_code("zh-TW"), "zh");
  // The match is exact and case-sensitive: "zh-cn" and "zh-HK" pass through unchanged, as does an
  // empty code.
  for (const char* same : {"zh-cn", "zh-HK", "ja", "zh", ""}) EXPECT_EQ(engine_lang_code(same), same);
}

}  // namespace
}  // namespace velmora::pdf_runs
