/*
 * Tests the per-language translation files of a job: one list, translation_files.json, with a
 * record per source file and language, and one segment file for a record. Some tests cover pure
 * helpers that check a language or an id, or lay entries over segments. The others work on a
 * stored three-segment job whose list has been removed, and follow the data from the job's
 * segments into a translation file, through saving and back through loading. A record's id is
 * built from the source file and the language, so two spellings of a language can meet in one id.
 */
#include <gtest/gtest.h>

#include <thread>

#include "store_test_support.h"
#include "velmora_jobs/store/record_files.h"
#include "velmora_jobs/store/translation_file_commands.h"
#include "velmora_jobs/store/translation_files.h"
#include "shared/machine_store.h"

namespace velmora::jobs {
namespace {

using testing_support::make_text_job;
using testing_support::read_file;
using testing_support::StoreTest;
using testing_support::write_file;
namespace fs = std::filesystem;

TEST(NormalizeTargetLanguage, TrimsAndRefusesEmptyAndAuto) {
  EXPECT_EQ(normalize_target_language(" \u3000zh-CN\n").value(), "zh-CN");
  // "AUTO" passes because the comparison is case-sensitive; only the lower-case word is refused,
  // also when spaces surround it.
  EXPECT_EQ(normalize_target_language("AUTO").value(), "AUTO");
  for (const char* bad : {"", "   ", "auto", " auto "}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(normalize_target_language(bad).error(), "请选择目标语言。");
  }
}

TEST(TranslationSegmentsPath, ChecksTheId) {
  EXPECT_EQ(translation_segments_path("/j/job", "tr-file-1-zh-cn").value(),
            fs::path("/j/job/translations/tr-file-1-zh-cn.json"));
  // Even a plain dot is refused, so an id can neither carry an extension nor climb out of the
  // translations folder.
  for (const char* bad : {"", "../x", "a.b", "a/b"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(translation_segments_path("/j/job", bad).error(), "译文文件 id 不安全。");
  }
}

class TranslationFilesTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    job_ = make_text_job("job-1", 3);
    ASSERT_TRUE(create_text_job(jobs(), job_, "text", machine_store()).has_value());
    // Without the list the next load has to rebuild it from the segments. fs::remove does not fail
    // when the file is absent, so this holds whether or not the creation wrote one.
    fs::remove(job_dir("job-1") / "translation_files.json");
  }
  VelmoraJobBundle job_;
};

TEST_F(TranslationFilesTest, RebuildWritesAnEmptyListOnceWhenNothingIsTranslated) {
  fs::path dir = job_dir("job-1");
  auto files = load_translation_files(dir, job_.document, job_.segments, machine_store());
  ASSERT_TRUE(files.has_value()) << files.error();
  EXPECT_TRUE(files->empty());
  // The empty list must reach the disk, because the file's presence is what stops the next
  // rebuild.
  EXPECT_EQ(read_file(dir / "translation_files.json"), "[]");

  // Later translations in the segments do not rebuild while the file exists.
  job_.segments[0].translated_text = "你好";
  EXPECT_TRUE(load_translation_files(dir, job_.document, job_.segments, machine_store()).value().empty());
}

TEST_F(TranslationFilesTest, RebuildCopiesEveryTranslatedFilesSegments) {
  fs::path dir = job_dir("job-1");
  job_.segments[1].translated_text = "  二  ";
  job_.segments[1].status = "done";
  // The segments still say zh-CN, so "ja" in the id and the record can only come from the
  // document, which stands in when the file has no language of its own.
  job_.document.files[0].target_lang.reset();
  job_.document.target_lang = "ja";
  auto files = load_translation_files(dir, job_.document, job_.segments, machine_store());
  ASSERT_TRUE(files.has_value()) << files.error();
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].id, "tr-file-1-ja");
  EXPECT_EQ((*files)[0].target_lang, "ja");
  EXPECT_EQ((*files)[0].completed_segments, 1u);
  auto entries = load_translation_segments(dir, "tr-file-1-ja", machine_store().tables).value();
  // The copy takes all three segments of the file, not just the translated one, and keeps the
  // spaces around the text.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].translated_text, "  二  ");
  EXPECT_EQ(entries[1].status, "done");
  EXPECT_EQ(entries[0].status, "pending");
  EXPECT_EQ(read_translation_files(dir, machine_store().tables).value(), *files);
}

TEST_F(TranslationFilesTest, AMissingSegmentFileIsRepairedForPdfSourcesOnly) {
  fs::path dir = job_dir("job-1");
  // The record exists only in memory and its segment file was never written. The id uses the
  // lower-cased language, hence "tr-file-1-zh-cn" below.
  VelmoraTranslationFile record = build_translation_file_record("file-1", "zh-CN", {}, platform::process_environment());
  auto text = load_translation_segments_repaired(dir, job_.document.files, record, machine_store());
  ASSERT_FALSE(text.has_value());
  EXPECT_TRUE(text.error().starts_with("无法读取 JSON 文件 ")) << text.error();

  std::vector<VelmoraSourceFile> pdf = job_.document.files;
  // The upper-case format shows that the PDF check ignores case.
  pdf[0].format = "PDF";
  auto repaired = load_translation_segments_repaired(dir, pdf, record, machine_store());
  ASSERT_TRUE(repaired.has_value()) << repaired.error();
  EXPECT_TRUE(repaired->empty());
  EXPECT_EQ(read_file(dir / "translations" / "tr-file-1-zh-cn.json"), "[]");
}

TEST(OverlayTranslationSegments, TakesTheLaterEntryAndTheFilesSegmentsOnly) {
  VelmoraJobBundle job = make_text_job("job-1", 2);
  // The first segment gets no file_id from its builder and still counts as part of file-1; this
  // one belongs elsewhere and must drop out.
  job.segments[1].file_id = "file-2";
  // Two entries for one segment: the later replaces the earlier as a whole, so its missing
  // translation also removes "first".
  std::vector<TranslationSegment> entries{
      {job.segments[0].id, "first", "de", "done", std::nullopt, {}},
      {job.segments[0].id, std::nullopt, "de", "failed", "boom", {}},
  };
  std::vector<Segment> out = overlay_translation_segments(job.segments, entries, "file-1", "de");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].target_lang, "de");
  EXPECT_EQ(out[0].translated_text, std::nullopt);
  EXPECT_EQ(out[0].status, "failed");
  EXPECT_EQ(out[0].error, "boom");
}

// The text and PDF runs rewrite translation_files.json from worker threads; each cycle goes
// through the one helper and its per-job lock, so no record is lost.
TEST_F(TranslationFilesTest, ConcurrentUpdatesOfTheListLoseNoRecord) {
  fs::path dir = job_dir("job-1");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop changes it while the thread runs; the objects taken by
    // reference live until the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) {
        auto r = update_translation_files(
            dir,
            [&](std::vector<VelmoraTranslationFile>& files) {
              // t * 10 + i gives 0 to 3, 10 to 13, 20 to 23 and 30 to 33: sixteen different ids,
              // so a smaller count at the end means a lost update.
              files.push_back(build_translation_file_record("file-" + std::to_string(t * 10 + i), "de", {},
                                                            platform::process_environment()));
              return std::expected<void, std::string>{};
            },
            machine_store());
        EXPECT_TRUE(r.has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(read_translation_files(dir, machine_store().tables).value().size(), 16u);
}

TEST_F(TranslationFilesTest, EnsureCreatesOnceAndThenAnswersTheStoredFile) {
  // The three segments cover the cases: already skipped, nothing but white space to translate, and
  // translatable. Only the last counts, which gives a segment_count of 1.
  job_.segments[0].status = "skipped";
  job_.segments[1].source_text = " \n";
  job_.segments[2].translated_text = "kept out";
  ASSERT_TRUE(write_segments_json(job_dir("job-1") / "segments.json", job_.segments, machine_store()).has_value());

  auto first = ensure_translation_file(jobs(), "job-1", "file-1", " de ", jobs::machine_store());
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->translation_file.id, "tr-file-1-de");
  EXPECT_EQ(first->translation_file.status, "untranslated");
  EXPECT_EQ(first->translation_file.segment_count, 1u);
  ASSERT_EQ(first->segments.size(), 3u);
  EXPECT_EQ(first->segments[0].status, "skipped");
  EXPECT_EQ(first->segments[1].status, "skipped");
  EXPECT_EQ(first->segments[2].status, "pending");
  EXPECT_EQ(first->segments[2].translated_text, std::nullopt);

  std::string list_before = read_file(job_dir("job-1") / "translation_files.json");
  auto second = ensure_translation_file(jobs(), "job-1", "file-1", "de", jobs::machine_store());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(read_file(job_dir("job-1") / "translation_files.json"), list_before);

  EXPECT_EQ(ensure_translation_file(jobs(), "job-1", "file-9", "de", jobs::machine_store()).error(),
            "当前源文件不存在，无法创建译文。");
  EXPECT_EQ(ensure_translation_file(jobs(), "job-1", "file-1", "auto", jobs::machine_store()).error(),
            "请选择目标语言。");
}

// "zh-CN" and "zh_cn" give one id; the second used to overwrite the first one's segment file.
TEST_F(TranslationFilesTest, EnsureRefusesASecondLanguageWithTheSameIdAndKeepsTheFirst) {
  auto first = ensure_translation_file(jobs(), "job-1", "file-1", "zh-CN", jobs::machine_store());
  ASSERT_TRUE(first.has_value()) << first.error();
  // Real content in the first file makes an overwrite visible; a freshly created file could be
  // replaced by an equal one unnoticed.
  std::vector<TranslationSegment> entries = first->segments;
  entries[0].translated_text = "你好";
  entries[0].status = "done";
  ASSERT_TRUE(
      save_translation_segments(jobs(), "job-1", "tr-file-1-zh-cn", entries, std::nullopt, jobs::machine_store())
          .has_value());
  std::string stored = read_file(job_dir("job-1") / "translations" / "tr-file-1-zh-cn.json");

  auto second = ensure_translation_file(jobs(), "job-1", "file-1", "zh_cn", jobs::machine_store());
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().find("tr-file-1-zh-cn"), std::string::npos) << second.error();
  EXPECT_NE(second.error().find("zh-CN"), std::string::npos) << second.error();
  EXPECT_EQ(read_file(job_dir("job-1") / "translations" / "tr-file-1-zh-cn.json"), stored);
  EXPECT_EQ(read_translation_files(job_dir("job-1"), machine_store().tables).value().size(), 1u);
}

TEST_F(TranslationFilesTest, SaveRebuildsTheRecordInPlaceAndLoadAnswersIt) {
  ASSERT_TRUE(ensure_translation_file(jobs(), "job-1", "file-1", "de", jobs::machine_store()).has_value());
  ASSERT_TRUE(ensure_translation_file(jobs(), "job-1", "file-1", "fr", jobs::machine_store()).has_value());
  ASSERT_TRUE(update_translation_files(
                  job_dir("job-1"),
                  [](auto& files) {
                    // Both records get an export time, so that the save can be seen to clear it
                    // for "fr" and leave it for "de".
                    for (auto& f : files) f.exported_at = "1700000000009";
                    return std::expected<void, std::string>{};
                  },
                  machine_store())
                  .has_value());

  // The id matches no segment of the job, and there is one entry for three segments. Entries are
  // stored as given, and the status follows from them alone: one of one done is "translated".
  std::vector<TranslationSegment> saved{{"anything", "Bonjour", "fr", "done", std::nullopt, {}}};
  auto r = save_translation_segments(jobs(), "job-1", "tr-file-1-fr", saved, std::nullopt, jobs::machine_store());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->translation_file.status, "translated");
  EXPECT_EQ(r->translation_file.exported_at, std::nullopt);
  auto files = read_translation_files(job_dir("job-1"), machine_store().tables).value();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].id, "tr-file-1-de");
  EXPECT_EQ(files[0].exported_at, "1700000000009");
  EXPECT_EQ(files[1], r->translation_file);

  auto loaded = load_translation_file(jobs(), "job-1", "tr-file-1-fr", jobs::machine_store());
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->segments, saved);

  std::string before = read_file(job_dir("job-1") / "translation_files.json");
  // An unknown id is refused before anything is written: no segment file appears and the list
  // keeps its bytes.
  EXPECT_EQ(save_translation_segments(jobs(), "job-1", "tr-x", saved, std::nullopt, jobs::machine_store()).error(),
            "译文文件不存在，无法保存。");
  EXPECT_FALSE(fs::exists(job_dir("job-1") / "translations" / "tr-x.json"));
  EXPECT_EQ(read_file(job_dir("job-1") / "translation_files.json"), before);
  EXPECT_EQ(load_translation_file(jobs(), "job-1", "tr-x", jobs::machine_store()).error(), "译文文件不存在。");
}

}  // namespace
}  // namespace velmora::jobs
