// The PDF job records that import writes: language keys and page paths, the page selection,
// the PDF source record and the timeline.
#include <gtest/gtest.h>

#include "pdf_test_support.h"
#include "platform/sha256.h"
#include "velmora_jobs/store_test_support.h"
#include "pdf_pages/diagnostics.h"
#include "pdf_pages/lang_paths.h"
#include "pdf_pages/source_state.h"

namespace velmora::pdf_pages {
namespace {

namespace fs = std::filesystem;
using jobs::testing_support::read_file;
using jobs::testing_support::StoreTest;
using jobs::testing_support::write_file;

// The expected keys follow one rule: a character that is not allowed becomes "_" unless the key
// already ends in one, while an underscore of the input is kept. So "a _b" gives "a__b", but "a_
// b" gives "a_b". Underscores at both ends are then trimmed, and an empty result becomes
// "unknown". Letter case is kept.
TEST(SanitizeLangKey, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"zh-CN", "zh-CN"}, {"  en \t", "en"},     {"pt BR", "pt_BR"},  {"zh/../x", "zh_x"}, {"a _b", "a__b"},
      {"a_ b", "a_b"},    {"__ja__", "ja"},      {"中文", "unknown"}, {"", "unknown"},     {"   ", "unknown"},
      {"///", "unknown"}, {"日本語 (JP)", "JP"}, {"zh-cn", "zh-cn"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(LangKey(in).key(), out) << in;
}

// Page numbers are padded to at least four digits and never cut, so 7 gives 0007 and 12345 stays
// whole. The language folder is the sanitized key, so different languages without usable
// characters share "unknown".
TEST(PagePaths, Layouts) {
  EXPECT_EQ(legacy_page_rel_path(1), "pdf-pages/page-0001.pdf");
  EXPECT_EQ(legacy_lang_page_rel_path(LangKey("zh-CN"), 7), "pdf-pages/zh-CN/page-0007.pdf");
  EXPECT_EQ(translated_page_rel_path(LangKey("pt BR"), 3), "translated-pages/pt_BR/page-0003.pdf");
  EXPECT_EQ(translated_page_rel_path(LangKey("中文"), 3), "translated-pages/unknown/page-0003.pdf");
  EXPECT_EQ(legacy_translated_page_rel_path(123), "translated-pages/page-0123.pdf");
  EXPECT_EQ(page_file_name(10000), "page-10000.pdf");
  EXPECT_EQ(page_file_name(12345), "page-12345.pdf");
}

TEST(ParsePageSelection, AcceptedSelections) {
  using Pages = std::vector<std::uint32_t>;
  // The result is sorted and free of duplicates whatever the order typed: "8,1-3,2" gives 1, 2, 3,
  // 8. Blanks around numbers and dashes, leading zeros and a plus sign are accepted.
  const std::pair<const char*, Pages> cases[] = {
      {"1-3,8", {1, 2, 3, 8}},
      {"8,1-3,2", {1, 2, 3, 8}},
      {"5-5", {5}},
      {"  2 - 4 ", {2, 3, 4}},
      {"007", {7}},
      {"+7", {7}},
  };
  for (const auto& [text, pages] : cases) {
    auto got = parse_page_selection(text, 10);
    ASSERT_TRUE(got) << text << ": " << got.error();
    EXPECT_EQ(*got, pages) << text;
  }
}

TEST(ParsePageSelection, RefusedSelections) {
  struct Case {
    const char* text;
    std::uint32_t pages;
    const char* message;
  };
  // The messages also fix the order of the checks. A document without pages is reported before an
  // empty text. In "9-2" with 5 pages, the page out of range is reported before the reversed
  // order, and in "x-0" the bad first number comes before the zero. A range splits at its first
  // dash, so "1-2-3" complains about "2-3". 4294967295 still fits 32 bits and is merely out of
  // range, while 4294967296 is no valid number.
  const Case cases[] = {
      {"1,", 10, "页码范围里有空项。"},
      {",1", 10, "页码范围里有空项。"},
      {"1,,2", 10, "页码范围里有空项。"},
      {"   ", 10, "请输入要翻译的页码。"},
      {"", 0, "PDF 没有可选择的页面。"},
      {"1", 0, "PDF 没有可选择的页面。"},
      {"3-1", 10, "页码范围 3-1 的起始页不能大于结束页。"},
      {"03-1", 10, "页码范围 3-1 的起始页不能大于结束页。"},
      {"1-2-3", 10, "页码 `2-3` 不是有效数字。"},
      {"-3", 10, "页码 `` 不是有效数字。"},
      {"3-", 10, "页码 `` 不是有效数字。"},
      {"1，2", 10, "页码 `1，2` 不是有效数字。"},
      {"4294967296", 10, "页码 `4294967296` 不是有效数字。"},
      {"4294967295", 10, "第 4294967295 页超出范围，当前 PDF 共 10 页。"},
      {"0", 10, "页码必须从 1 开始。"},
      {"0-2", 10, "页码必须从 1 开始。"},
      {"9-2", 5, "第 9 页超出范围，当前 PDF 共 5 页。"},
      {"x-0", 5, "页码 `x` 不是有效数字。"},
      {"+", 5, "页码 `+` 不是有效数字。"},
      {"1.5", 5, "页码 `1.5` 不是有效数字。"},
  };
  for (const Case& c : cases) {
    auto got = parse_page_selection(c.text, c.pages);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error(), c.message) << c.text;
  }
  // A long token is cut, not repeated whole.
  auto long_token = parse_page_selection("1," + std::string(5000, 'x'), 5);
  // The message keeps 200 of the 5000 characters and marks the cut with an ellipsis.
  ASSERT_FALSE(long_token);
  EXPECT_EQ(long_token.error(), "页码 `" + std::string(200, 'x') + "…` 不是有效数字。");
}

class PdfSourceRecordTest : public StoreTest {};

TEST_F(PdfSourceRecordTest, BuildHashesTheWholeFileAndTakesOneClockReading) {
  std::string bytes = testing_support::make_pdf_bytes(2, 200000);  // spans several 64 KiB reads
  fs::path pdf = root_ / "big.pdf";
  testing_support::write_bytes(pdf, bytes);
  auto record =
      build_pdf_source_metadata(pdf, 2, "big.pdf", std::nullopt, std::nullopt, platform::process_environment());
  ASSERT_TRUE(record) << record.error();
  // Hashing the same bytes in one piece gives the reference value, so a file read in parts must
  // lose or repeat nothing at the seams.
  EXPECT_EQ(record->source_fingerprint, "sha256:" + sha256::hex_digest(bytes));
  // With no import time given, both fields must come from the same reading; two separate readings
  // could differ.
  EXPECT_EQ(record->imported_at, record->updated_at);
  EXPECT_EQ(record->schema_version, 1u);
  EXPECT_FALSE(record->original_path);

  auto with_time = build_pdf_source_metadata(pdf, 2, "big.pdf", std::string("/x/big.pdf"), std::string("17"),
                                             platform::process_environment());
  ASSERT_TRUE(with_time);
  // An import time passed in is kept as it is, so a record can be rebuilt without losing when the
  // document first came in.
  EXPECT_EQ(with_time->imported_at, "17");
  // The original path and the import time have no part in the fingerprint; the same bytes give the
  // same value.
  EXPECT_EQ(with_time->source_fingerprint, record->source_fingerprint);

  testing_support::write_bytes(root_ / "empty.pdf", "");
  // An empty file is no error here: it gets a fingerprint like any other, and the page count of 0
  // is taken as given.
  EXPECT_EQ(build_pdf_source_metadata(root_ / "empty.pdf", 0, "e", std::nullopt, std::nullopt,
                                      platform::process_environment())
                ->source_fingerprint,
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  auto missing = build_pdf_source_metadata(root_ / "nope.pdf", 1, "n", std::nullopt, std::nullopt,
                                           platform::process_environment());
  ASSERT_FALSE(missing);
  // The prefix and the path are compared and the rest of the message is left open. A file that
  // does not exist and a folder in place of a file fail with different prefixes.
  EXPECT_EQ(missing.error().rfind("无法读取 PDF 指纹 " + (root_ / "nope.pdf").string() + ": ", 0), 0u);
  auto folder = build_pdf_source_metadata(root_, 1, "n", std::nullopt, std::nullopt, platform::process_environment());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().rfind("无法计算 PDF 指纹 ", 0), 0u) << folder.error();
}

TEST_F(PdfSourceRecordTest, SaveLoadAndReadingRules) {
  fs::path dir = root_ / "job";
  fs::create_directories(dir);
  // No record is a normal answer, an empty optional and not an error. A folder sitting at the
  // record's path counts as no record too.
  EXPECT_EQ(load_pdf_source_metadata(dir).value(), std::nullopt);
  fs::create_directories(dir / "pdf_source.json");
  EXPECT_EQ(load_pdf_source_metadata(dir).value(), std::nullopt);
  // The folder has to go before the save below can put a file at that path. fs::remove is enough,
  // as the folder is empty.
  fs::remove(dir / "pdf_source.json");

  PdfSourceMetadata record{1, 3, "sha256:ab", "a.pdf", std::nullopt, "1", "2"};
  ASSERT_TRUE(save_pdf_source_metadata(dir, record, platform::process_environment()));
  // The stored form is indented by two spaces, has no newline at its end, and writes an unset
  // originalPath as null instead of leaving it out.
  EXPECT_EQ(
      read_file(dir / "pdf_source.json"),
      "{\n  \"schemaVersion\": 1,\n  \"pageCount\": 3,\n  \"sourceFingerprint\": \"sha256:ab\",\n"
      "  \"filename\": \"a.pdf\",\n  \"originalPath\": null,\n  \"importedAt\": \"1\",\n  \"updatedAt\": \"2\"\n}");
  EXPECT_EQ(load_pdf_source_metadata(dir).value(), record);
  EXPECT_EQ(
      serialize_pdf_source_metadata_compact(record),
      R"({"schemaVersion":1,"pageCount":3,"sourceFingerprint":"sha256:ab","filename":"a.pdf","originalPath":null,"importedAt":"1","updatedAt":"2"})");

  // The base has neither originalPath nor pageCount. Reading accepts the missing path, an unknown
  // key, a schema version other than 1 and a page count of 0.
  const std::string base =
      R"("schemaVersion":7,"sourceFingerprint":"f","filename":"a","importedAt":"1","updatedAt":"2")";
  EXPECT_EQ(deserialize_pdf_source_metadata("{" + base + R"(,"pageCount":0,"extra":true})")->schema_version, 7u);
  // A page count must be a whole number from 0 that fits 32 bits. 12.0 is refused for its form,
  // and 4294967296 is one past the largest value.
  for (const char* page_count : {"-1", "12.0", "4294967296"}) {
    EXPECT_FALSE(deserialize_pdf_source_metadata("{" + base + ",\"pageCount\":" + page_count + "}")) << page_count;
  }
  // A repeated key is an error that names the field; neither of the two values wins silently.
  auto dup = deserialize_pdf_source_metadata("{" + base + R"(,"pageCount":1,"pageCount":2})");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().find("pageCount"), std::string::npos) << dup.error();
  auto not_object = deserialize_pdf_source_metadata("3");
  ASSERT_FALSE(not_object);
  EXPECT_NE(not_object.error().find("struct PdfSourceMetadata"), std::string::npos) << not_object.error();

  // The file lacks importedAt. A record that is there but cannot be read is an error naming the
  // file and the field, unlike an absent record, which loads as empty.
  write_file(dir / "pdf_source.json",
             R"({"schemaVersion":1,"pageCount":1,"sourceFingerprint":"f","filename":"a","updatedAt":"2"})");
  auto missing = load_pdf_source_metadata(dir);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("JSON 文件格式错误 " + (dir / "pdf_source.json").string() + ": ", 0), 0u);
  EXPECT_NE(missing.error().find("importedAt"), std::string::npos);
}

TEST_F(PdfSourceRecordTest, TimelineLinesLeaveOutUnsetFields) {
  fs::path dir = root_ / "job";
  fs::create_directories(dir);
  PdfTimelineEvent bare =
      new_pdf_timeline_event("job-1", "import", "import.completed", platform::process_environment());
  // A fixed time replaces the clock's, so the written lines can be compared exactly.
  bare.timestamp_ms = "5";
  EXPECT_EQ(serialize_pdf_timeline_event(bare),
            R"({"schemaVersion":1,"timestampMs":"5","jobId":"job-1","phase":"import","event":"import.completed"})");

  json::Object details;
  // The details go in as status, mode, chunkIndex and come out sorted by key, so the line does not
  // depend on the order of insertion.
  details.emplace("status", json::Value("ok"));
  details.emplace("mode", json::Value("x"));
  details.emplace("chunkIndex", json::Value(std::uint64_t{2}));
  // Each of these calls gives back an event, so they nest. In the written line runId still stands
  // before phase, because the place of a field is fixed and not set by when it was filled in.
  PdfTimelineEvent full = with_timeline_details(with_timeline_target_lang(with_timeline_run_id(bare, "run-1"), "zh-CN"),
                                                json::Value(std::move(details)));
  full.page_number = 3;
  full.duration_ms = 40;
  EXPECT_EQ(
      serialize_pdf_timeline_event(full),
      R"({"schemaVersion":1,"timestampMs":"5","jobId":"job-1","runId":"run-1","phase":"import","event":"import.completed","targetLang":"zh-CN","pageNumber":3,"durationMs":40,"details":{"chunkIndex":2,"mode":"x","status":"ok"}})");

  // The diagnostics folder has not been made by this test, so the first append has to create it.
  // Each event adds one line ended by a newline, after those already there.
  append_pdf_timeline_event(dir, bare);
  append_pdf_timeline_event(dir, full);
  std::string text = read_file(dir / "diagnostics" / "pdf-timeline.jsonl");
  EXPECT_EQ(text, serialize_pdf_timeline_event(bare) + "\n" + serialize_pdf_timeline_event(full) + "\n");

  // A file in the way of the folder: the event is dropped, nothing fails.
  fs::path other = root_ / "job2";
  write_file(other / "diagnostics", "in the way");
  // Nothing is returned to tell of the dropped event, so the check is that the call comes back and
  // the file in the way keeps its content.
  append_pdf_timeline_event(other, bare);
  EXPECT_EQ(read_file(other / "diagnostics"), "in the way");
}

}  // namespace
}  // namespace velmora::pdf_pages
