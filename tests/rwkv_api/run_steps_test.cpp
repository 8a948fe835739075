#include "rwkv_api/run_steps.h"

#include <gtest/gtest.h>

#include <optional>

#include "fixtures.h"
#include "shared/test_environment.h"
#include "shared/machine_store.h"

namespace velmora::rwkv_api {
namespace {

namespace fs = std::filesystem;

using jobs::Segment;
using jobs::TranslationSegment;
using test::make_entry;
using test::make_segment;

std::vector<std::string> ids_of(const std::vector<Segment>& segments) {
  std::vector<std::string> ids;
  for (const Segment& s : segments) ids.push_back(s.id);
  return ids;
}

TEST(RunSteps, SelectsAskedForSegmentsInFileOrder) {
  const std::vector<Segment> segments = {
      make_segment("a", "A"),
      make_segment("blank", "\xE3\x80\x80\xE3\x80\x80"),  // ideographic spaces only
      make_segment("own-skip", "x", "skipped"),
      make_segment("entry-skip", "x"),
      make_segment("no-entry", "x"),
      make_segment("done", "x"),
      make_segment("twice", "x"),
      make_segment("b", "B"),
  };
  std::vector<TranslationSegment> working = {
      make_entry("a"),
      make_entry("blank"),
      make_entry("own-skip"),
      make_entry("entry-skip", "skipped"),
      make_entry("done", "done"),
      make_entry("twice", "skipped"),
      make_entry("twice"),
      make_entry("b", "failed"),
  };
  const std::vector<std::string> asked = {"b", "done", "no-entry", "entry-skip", "own-skip", "blank",
                                          "a", "a",    "missing",  "twice",      "A"};
  const auto pending = collect_pending_segments(segments, collect_segment_id_set(asked), working);
  EXPECT_EQ(ids_of(pending), (std::vector<std::string>{"a", "done", "b"}));
  EXPECT_EQ(working.size(), 8u);  // no entry is created
  EXPECT_TRUE(collect_pending_segments(segments, {}, working).empty());
}

TEST(RunSteps, MarksEveryEntryOfABatch) {
  std::vector<TranslationSegment> working = {make_entry("a", "done"), make_entry("b"), make_entry("a"),
                                             make_entry("c")};
  working[0].translated_text = "old";
  working[0].error = "old error";
  const std::vector<std::string> batch = {"a", "b", "c"};

  mark_batch_segments_translating(working, batch);
  for (const auto& e : working) {
    EXPECT_EQ(e.status, "translating");
    EXPECT_FALSE(e.translated_text.has_value());
    EXPECT_FALSE(e.error.has_value());
  }
  // Three ids, two translations: the third stays as it was.
  const std::vector<std::string> two = {"A", "B"};
  apply_batch_translations(working, batch, two);
  EXPECT_EQ(working[0].status, "done");
  EXPECT_EQ(working[0].translated_text, "A");
  EXPECT_EQ(working[2].translated_text, "A");
  EXPECT_EQ(working[1].translated_text, "B");
  EXPECT_EQ(working[3].status, "translating");

  // A repeated id: its later pair wins.
  const std::vector<std::string> repeated = {"c", "c"};
  const std::vector<std::string> texts = {"first", "second"};
  apply_batch_translations(working, repeated, texts);
  EXPECT_EQ(working[3].translated_text, "second");

  mark_batch_segments_failed(working, std::vector<std::string>{"b"}, "boom");
  EXPECT_EQ(working[1].status, "failed");
  EXPECT_EQ(working[1].error, "boom");
  EXPECT_EQ(working[1].translated_text, "B");
}

class PersistRun : public test::TempHome {
 protected:
  const jobs::OwnStore store_;
};

TEST_F(PersistRun, WritesTheEntriesThenTheRecountedRecord) {
  const fs::path job_dir = test::write_simple_job(jobs_dir(), 2);
  // As a run holds its file: without a holder, "translating" reads as interrupted.
  const jobs::LiveRunClaim claim(store_.tables, job_dir, test::kFileId);
  std::vector<TranslationSegment> entries = {make_entry("s1", "done"), make_entry("s2", "translating")};
  entries[0].translated_text = "one";
  // Another language than the file's: the record keeps its id and language.
  auto persisted = persist_run_translation_segments(job_dir, test::kFileId, "fr", entries, store_);
  ASSERT_TRUE(persisted.has_value()) << persisted.error();
  EXPECT_EQ(persisted->segments, entries);
  const auto& record = persisted->translation_file;
  EXPECT_EQ(record.id, test::kFileId);
  EXPECT_EQ(record.target_lang, "zh-CN");
  EXPECT_EQ(record.status, "translating");
  EXPECT_EQ(record.segment_count, 2u);
  EXPECT_EQ(record.completed_segments, 1u);
  EXPECT_NE(record.updated_at, "1");
  EXPECT_FALSE(record.exported_at.has_value());

  auto files = jobs::read_translation_files(job_dir, store_.tables);
  ASSERT_TRUE(files.has_value());
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0], record);
  EXPECT_EQ((*files)[1].target_lang, "ja");  // the other record is untouched
  EXPECT_EQ((*files)[1].updated_at, "1");
  EXPECT_EQ(jobs::load_translation_segments(job_dir, test::kFileId, store_.tables).value(), entries);

  // A second write still finds the record.
  EXPECT_TRUE(persist_run_translation_segments(job_dir, test::kFileId, "fr", entries, store_).has_value());
}

TEST_F(PersistRun, RefusesAMissingRecordAndKeepsTheFirstWriteOnAFailedSecond) {
  const fs::path job_dir = test::write_simple_job(jobs_dir(), 1);
  const std::string before = read_file(job_dir / "translations" / "tr-file-1-zh-cn.json");
  const std::vector<TranslationSegment> entries = {make_entry("s1", "failed")};

  auto unknown = persist_run_translation_segments(job_dir, "tr-other", "zh-CN", entries, store_);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "译文文件不存在，无法保存翻译运行状态。");
  EXPECT_FALSE(fs::exists(job_dir / "translations" / "tr-other.json"));

  fs::remove(job_dir / "translation_files.json");
  auto no_list = persist_run_translation_segments(job_dir, test::kFileId, "zh-CN", entries, store_);
  ASSERT_FALSE(no_list.has_value());
  EXPECT_EQ(no_list.error(), "译文文件不存在，无法保存翻译运行状态。");
  EXPECT_EQ(read_file(job_dir / "translations" / "tr-file-1-zh-cn.json"), before);
  EXPECT_FALSE(fs::exists(job_dir / "translation_files.json"));

  // The list's write fails: the segment file is already written.
  test::write_simple_job(jobs_dir(), 1);
  velmora::test::TestEnvironment blocking;
  blocking.replace_file_with(velmora::test::replacement_of_fails(
      job_dir / "translation_files.json", velmora::test::temporary_file_taken(job_dir / "translation_files.json.tmp")));
  auto blocked = persist_run_translation_segments(job_dir, test::kFileId, "zh-CN", entries, jobs::OwnStore(blocking));
  ASSERT_FALSE(blocked.has_value());
  EXPECT_NE(blocked.error().find("translation_files.json"), std::string::npos) << blocked.error();
  EXPECT_EQ(jobs::load_translation_segments(job_dir, test::kFileId, store_.tables).value(), entries);
}

}  // namespace
}  // namespace velmora::rwkv_api
