/*
 * Checks how translated segments flow back into a job: first the pure step that rebuilds a
 * translatable block's text and status from its segments, then the calls that save segments or
 * rename a job in the store. The first group runs on documents built in memory. The second creates
 * a real job in a temporary folder, calls the store, and reads the files and the index again to
 * compare them with what was returned. Its error cases also fix the order in which the store makes
 * its checks.
 */
#include <gtest/gtest.h>

#include "store_test_support.h"
#include "velmora_jobs/store/record_files.h"
#include "velmora_jobs/store/segments.h"
#include "shared/machine_store.h"

namespace velmora::jobs {
namespace {

using testing_support::make_segment;
using testing_support::make_text_job;
using testing_support::read_file;
using testing_support::StoreTest;
namespace fs = std::filesystem;

// Every piece gets order 1 from make_segment, so the sequence a case expects can only come from
// the index in the block. Without an index the id ends in "-segment-x" and the source is " src0 ".
Segment piece(std::string block, std::optional<std::uint64_t> index, std::string status,
              std::optional<std::string> text, std::string lang = "en") {
  Segment s = make_segment(block, 1, std::move(status), std::move(text));
  s.id = block + "-segment-" + (index ? std::to_string(*index) : std::string("x"));
  s.segment_index_in_block = index;
  s.target_lang = std::move(lang);
  s.source_text = " src" + (index ? std::to_string(*index) : std::string("0")) + " ";
  return s;
}

VelmoraBlock block(std::string id, bool translate = true) {
  VelmoraBlock b;
  b.id = std::move(id);
  b.type = "paragraph";
  b.source_text = "source of " + b.id;
  b.should_translate = translate;
  // "old" and "skipped" match no expected result of a rebuild, so a block that was left alone can
  // be told from a rebuilt one.
  b.translated_text = "old";
  b.status = "skipped";
  return b;
}

TEST(ApplySegmentsToBlocks, RebuildsEveryTranslatableBlock) {
  struct Case {
    const char* name;
    std::vector<Segment> segments;
    std::string text;
    std::string status;
  };
  // Status: one failed segment decides, then one translating, and only when all are done is the
  // block done; the rest, "edited" included, is pending. A blank translation counts as none, so
  // two pieces without text give their sources, "src1 src2".
  const Case cases[] = {
      {"no segment names it", {}, "source of b", "pending"},
      {"order by index, none first",
       {piece("b", 3, "done", "c"), piece("b", 1, "done", " a "), piece("b", std::nullopt, "done", "z"),
        piece("b", 2, "done", "b")},
       "z a b c",
       "done"},
      {"no translations: trimmed sources",
       {piece("b", 1, "pending", std::nullopt), piece("b", 2, "pending", "  ")},
       "src1 src2",
       "pending"},
      {"zh joins without space",
       {piece("b", 1, "done", "你", "zh-CN"), piece("b", 2, "done", "好", "zh-CN")},
       "你好",
       "done"},
      {"ja and ko too", {piece("b", 1, "done", "a", "ko"), piece("b", 2, "done", "b", "ja")}, "ab", "done"},
      {"capitals and one letter use a space",
       {piece("b", 1, "done", "a", "ZH"), piece("b", 2, "done", "b")},
       "a b",
       "done"},
      {"one-letter code", {piece("b", 1, "done", "a", "z"), piece("b", 2, "done", "b")}, "a b", "done"},
      {"edited is not done", {piece("b", 1, "edited", "a"), piece("b", 2, "done", "b")}, "a b", "pending"},
      {"failed beats translating", {piece("b", 1, "translating", "a"), piece("b", 2, "failed", "b")}, "a b", "failed"},
      {"translating", {piece("b", 1, "translating", "a"), piece("b", 2, "done", "b")}, "a b", "translating"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VelmoraDocument doc;
    doc.blocks = {block("b"), block("kept", false)};
    std::vector<Segment> segments = c.segments;
    segments.push_back(piece("kept", 1, "done", "ignored"));
    segments.push_back(piece("nowhere", 1, "done", "ignored"));
    apply_segments_to_blocks(doc, segments);
    EXPECT_EQ(doc.blocks[0].translated_text, c.text);
    EXPECT_EQ(doc.blocks[0].status, c.status);
    EXPECT_EQ(doc.blocks[1].translated_text, "old");
    EXPECT_EQ(doc.blocks[1].status, "skipped");
  }
}

// A block cut into segments gets back the source's line break or space at each cut, whatever
// the target language.
TEST(ApplySegmentsToBlocks, CutsKeepTheSourcesWhiteSpace) {
  for (const std::string lang : {"zh-CN", "en"}) {
    SCOPED_TRACE(lang);
    VelmoraDocument doc;
    doc.blocks = {block("b")};
    // By language alone the result would be "一二三" for zh-CN and "一 二 三" for en, so the line break
    // after the first piece proves that the source text was used.
    doc.blocks[0].source_text = "src1\nsrc2 src3";
    std::vector<Segment> segments = {piece("b", 1, "done", "一", lang), piece("b", 2, "done", "二", lang),
                                     piece("b", 3, "done", "三", lang)};
    apply_segments_to_blocks(doc, segments);
    EXPECT_EQ(doc.blocks[0].translated_text, "一\n二 三");
  }
}

class SaveSegmentsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    job_ = make_text_job("job-1", 2);
    ASSERT_TRUE(create_text_job(jobs(), job_, "text", machine_store()).has_value());
  }
  VelmoraJobBundle job_;
};

TEST_F(SaveSegmentsTest, StoresTheListAsGivenAndRecountsTheJob) {
  VelmoraDocument no_files = job_.document;
  // Stores a document without its file list, so that the save has a gap to fill.
  no_files.files.clear();
  ASSERT_TRUE(write_document_json(job_dir("job-1") / "document.json", no_files, machine_store()).has_value());
  std::vector<Segment> given = job_.segments;
  given[0].status = "done";
  given[0].translated_text = "一";
  given[1].status = "done";
  given[1].translated_text = "二";
  // This segment names no block of the document, yet it is kept in the list and counted: 2 + 1 =
  // 3.
  given.push_back(make_segment("stray-block", 1, "done", std::string("x")));
  std::string before = read_job_index(jobs_dir(), machine_store()).value().jobs[0].updated_at;

  auto bundle = save_segments(jobs(), "job-1", given, jobs::machine_store());
  ASSERT_TRUE(bundle.has_value()) << bundle.error();
  EXPECT_EQ(bundle->job.status, "completed");
  EXPECT_EQ(bundle->job.segment_count, 3u);
  EXPECT_GT(bundle->job.updated_at, before);
  EXPECT_EQ(bundle->document.blocks[0].translated_text, "一");
  EXPECT_EQ(bundle->document.blocks[0].status, "done");
  EXPECT_EQ(read_segments_json(job_dir("job-1") / "segments.json", machine_store().tables).value(), given);
  auto stored_doc = read_document_json(job_dir("job-1") / "document.json").value();
  ASSERT_EQ(stored_doc.files.size(), 1u);  // the default file is written back
  EXPECT_EQ(stored_doc.files[0].id, "file-1");
  EXPECT_EQ(read_job_index(jobs_dir(), machine_store()).value().jobs[0], bundle->job);

  // An empty list is a valid save: the blocks lose their translations and go back to their own
  // source text and to pending.
  auto empty = save_segments(jobs(), "job-1", {}, jobs::machine_store());
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(read_file(job_dir("job-1") / "segments.json"), "[]");
  EXPECT_EQ(empty->document.blocks[1].translated_text, "Source 2");
  EXPECT_EQ(empty->document.blocks[1].status, "pending");
}

TEST_F(SaveSegmentsTest, NeedsTheDocumentAndTheIndexEntry) {
  // An index that no longer lists the job (a missing one would be rebuilt from the folder).
  ASSERT_TRUE(write_job_index(jobs(), VelmoraJobIndex{}, machine_store()));
  EXPECT_EQ(save_segments(jobs(), "job-1", job_.segments, jobs::machine_store()).error(),
            "项目索引不存在，无法保存翻译结果。");
  // The index is still empty here, so both are missing; the read error shows that the document is
  // read before the index entry is looked up.
  fs::remove(job_dir("job-1") / "document.json");
  auto r = save_segments(jobs(), "job-1", job_.segments, jobs::machine_store());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("无法读取 JSON 文件 ")) << r.error();
}

TEST_F(SaveSegmentsTest, RenameTakesOneToEightyScalarValues) {
  std::string eighty;
  // Each character takes three bytes in UTF-8, so a limit counted in bytes would refuse this name
  // of 240 bytes.
  for (int i = 0; i < 80; ++i) eighty += "名";
  // With the white space the name has 83 characters, so it fits only if it is trimmed before it is
  // counted.
  auto renamed = rename_job(jobs(), "job-1", "  " + eighty + "\n", jobs::machine_store());
  ASSERT_TRUE(renamed.has_value()) << renamed.error();
  EXPECT_EQ((*renamed)[0].filename, eighty);
  EXPECT_EQ((*renamed)[0].source_filename, "notes.txt");
  EXPECT_EQ(read_document_json(job_dir("job-1") / "document.json").value().filename, eighty);

  EXPECT_EQ(rename_job(jobs(), "job-1", eighty + "名", jobs::machine_store()).error(), "项目名不能超过 80 个字符。");
  EXPECT_EQ(rename_job(jobs(), "job-1", " \u3000 ", jobs::machine_store()).error(), "项目名不能为空。");
  // The name is checked before any file is read.
  EXPECT_EQ(rename_job(jobs(), "job-missing", "", jobs::machine_store()).error(), "项目名不能为空。");
  ASSERT_TRUE(write_job_index(jobs(), VelmoraJobIndex{}, machine_store()));
  EXPECT_EQ(rename_job(jobs(), "job-1", "x", jobs::machine_store()).error(), "项目不存在，无法重命名。");
}

}  // namespace
}  // namespace velmora::jobs
