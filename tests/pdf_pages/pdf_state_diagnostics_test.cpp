// Progress payloads, the run profile with its request statistics, and timeline details whose
// object keys come out in byte order.
#include <gtest/gtest.h>

#include "platform/json/writer.h"
#include "velmora_jobs/store_test_support.h"
#include "pdf_pages/diagnostics.h"
#include "pdf_pages/progress.h"
#include "pdf_pages/run_profile.h"

namespace velmora::pdf_pages {
namespace {

namespace fs = std::filesystem;
using jobs::testing_support::read_file;
using jobs::testing_support::StoreTest;
using jobs::testing_support::write_file;

// Absence has two written forms here: the page payload writes a missing targetLang as null, but
// leaves out resultKind and both unit counts altogether. Whole strings are compared, so key order
// and the choice between null and absent are both pinned.
TEST(PdfProgressPayloads, NullAndLeftOutForms) {
  // The initialisers go by position, so a field inserted or moved in the struct shifts the values
  // here, possibly without a compile error.
  PdfPageProgress queued{"job-1",      std::nullopt, "run-pdf-1", 3, PageStatus::Queued,
                         std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(serialize_pdf_page_progress(queued),
            R"({"jobId":"job-1","targetLang":null,"runId":"run-pdf-1","pageNumber":3,"status":"queued"})");
  PdfPageProgress committed{"job-1", "zh-CN", "run-pdf-1", 3, PageStatus::Translated, PageResultKind::Partial, 5, 2};
  EXPECT_EQ(
      serialize_pdf_page_progress(committed),
      R"({"jobId":"job-1","targetLang":"zh-CN","runId":"run-pdf-1","pageNumber":3,"status":"translated","resultKind":"partial","translatedUnitCount":5,"fallbackUnitCount":2})");

  // With no numbers known yet, percent is still written as null while the four page and character
  // counters disappear from the text.
  Pdf2zhProgress warmup{"job-1", "warmup", std::nullopt, "正在准备翻译引擎…", {}, {}, {}, {}};
  EXPECT_EQ(serialize_pdf2zh_progress_text(warmup),
            R"({"jobId":"job-1","phase":"warmup","percent":null,"message":"正在准备翻译引擎…"})");
  // A translatedChars of 0 is a present value and must be written; only an empty optional leaves
  // the key out.
  Pdf2zhProgress translate{"job-1", "translate", 40, "m", 2, 5, 1, 0};
  EXPECT_EQ(
      serialize_pdf2zh_progress_text(translate),
      R"({"jobId":"job-1","phase":"translate","percent":40,"message":"m","currentPage":2,"totalPages":5,"completedPages":1,"translatedChars":0})");
  // The event form carries the same payload as a JSON value under a fixed event name. The ASSERT
  // has to come first because the next lines dereference the result.
  auto event = serialize_pdf2zh_progress(translate);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->name, "velmora-pdf2zh-progress");
  EXPECT_EQ(event->payload.as_object().at("totalPages").as_number().u, 5u);

  // The probe keeps all four keys, writes null for what is missing, and uses snake_case names,
  // unlike the camelCase progress payloads.
  EXPECT_EQ(serialize_pdf_runtime_probe({std::nullopt, false, std::nullopt, "e"}),
            R"({"pdfium_lib_path":null,"pdfium_lib_loaded":false,"pdfium_version_tag":null,"error":"e"})");
}

// Five requests are spread over two chunks, with batch sizes 4, 1, 4 and 4, 2, and durations of
// 800, 100, 300, 1200 and 10 ms. The failed one counts in every total as well as in
// failed_request_count.
TEST(PdfRequestStatsMerge, TwoChunks) {
  PdfChunkRequestStats first;
  record_chunk_request(first, 4, 800, 10, 12, false);
  record_chunk_request(first, 1, 100, 1, 1, true);
  record_chunk_request(first, 4, 300, 10, 9, false);
  // Sizes come out ascending although 4 was recorded first, and the second request of size 4
  // raises the existing entry instead of adding another.
  EXPECT_EQ(first.distribution, (std::vector<BatchSizeCount>{{1, 1}, {4, 2}}));
  PdfChunkRequestStats second;
  record_chunk_request(second, 4, 1200, 5, 5, false);
  record_chunk_request(second, 2, 10, 2, 2, false);

  PdfRequestStats run;
  merge_request_stats(run, first);
  merge_request_stats(run, second);
  // Merging adds the counts of equal sizes (two requests of size 4 plus one gives three) and
  // places the new size 2 between 1 and 4.
  EXPECT_EQ(run.batch_size_distribution, (std::vector<BatchSizeCount>{{1, 1}, {2, 1}, {4, 3}}));
  EXPECT_EQ(run.request_count, 5u);
  EXPECT_EQ(run.failed_request_count, 1u);
  EXPECT_EQ(run.total_batch_items, 15u);
  // The average is taken over the whole run: 4+1+4+4+2 = 15 items in 5 requests gives 3.0.
  EXPECT_DOUBLE_EQ(run.average_batch_size, 3.0);
  EXPECT_EQ(run.max_request_ms, 1200u);
  // The percentile needs the single durations of both chunks. Sorted they are 10, 100, 300, 800,
  // 1200, and with so few samples the 95th percentile is the largest.
  EXPECT_EQ(run.p95_request_ms, 1200u);
  EXPECT_EQ(run.average_request_ms, 2410u / 5);
  EXPECT_EQ(run.total_input_chars, 28u);

  // Average milliseconds are whole numbers rounded down: (10 + 11) / 2 is 10.5 and is reported as
  // 10.
  PdfChunkRequestStats rounding;
  record_chunk_request(rounding, 2, 10, 0, 0, false);
  record_chunk_request(rounding, 2, 11, 0, 0, false);
  PdfRequestStats rounded;
  merge_request_stats(rounded, rounding);
  EXPECT_EQ(rounded.average_request_ms, 10u);
}

// averageBatchSize is a floating-point value and has to print as 2.0, not 2, while the millisecond
// averages are integers and print without a point.
TEST(PdfRequestStatsValues, KeysInByteOrderAndWholeAveragesKeepTheirPoint) {
  PdfChunkRequestStats chunk;
  record_chunk_request(chunk, 2, 5, 1, 1, false);
  EXPECT_EQ(
      json::to_string(chunk_request_stats_value(chunk)),
      R"({"averageAssemblyWaitMs":0,"averageBatchSize":2.0,"averageRequestMs":5,"batchSizeDistribution":[{"batchSize":2,"requestCount":1}],"emptyOutputCount":0,"failedRequestCount":0,"maxAssemblyWaitMs":0,"maxRequestMs":5,"p95RequestMs":5,"requestCount":1,"totalAssemblyWaitMs":0,"totalBatchItems":2,"totalInputChars":1,"totalOutputChars":1,"totalRequestMs":5,"truncatedCount":0})");
  // A run with no requests reports zero averages, so the division by the request count must be
  // guarded. The run form also lacks the emptyOutputCount and truncatedCount keys that the chunk
  // form has.
  EXPECT_EQ(
      json::to_string(run_request_stats_value(PdfRequestStats{})),
      R"({"averageAssemblyWaitMs":0,"averageBatchSize":0.0,"averageRequestMs":0,"batchSizeDistribution":[],"failedRequestCount":0,"maxAssemblyWaitMs":0,"maxRequestMs":0,"p95RequestMs":0,"requestCount":0,"totalAssemblyWaitMs":0,"totalBatchItems":0,"totalInputChars":0,"totalOutputChars":0,"totalRequestMs":0})");
}

class PdfDiagnosticsFilesTest : public StoreTest {
 protected:
  // The base fixture supplies job_dir, so its set-up runs before the job folder is created.
  void SetUp() override {
    StoreTest::SetUp();
    fs::create_directories(job());
  }
  fs::path job() const { return job_dir("job-1-doc"); }
};

TEST_F(PdfDiagnosticsFilesTest, TimelineDetailsAreWrittenInByteOrder) {
  // The keys are added out of order on purpose, so the sorted output cannot come from insertion
  // order.
  json::Object details;
  details.emplace("status", "completed");
  details.emplace("mode", "continue");
  details.emplace("chunkIndex", 2);
  details.emplace("Zeta", true);  // upper case sorts first in byte order
  PdfTimelineEvent event = with_timeline_details(
      with_timeline_run_id(
          new_pdf_timeline_event("job-1-doc", "translation", "chunk.completed", platform::process_environment()),
          "run-pdf-1"),
      json::Value(std::move(details)));
  // The test never creates the diagnostics folder, so the append has to create it along with the
  // file.
  append_pdf_timeline_event(job(), event);
  append_pdf_timeline_event(
      job(), new_pdf_timeline_event("job-1-doc", "preparse", "started", platform::process_environment()));
  const std::string text = read_file(job() / "diagnostics" / "pdf-timeline.jsonl");
  // Each event is one line of the file, so the text up to the first newline is the first event.
  const std::string first = text.substr(0, text.find('\n'));
  // Only the end of the line is compared; the fields before phase are left unchecked.
  EXPECT_TRUE(first.ends_with(
      R"("phase":"translation","event":"chunk.completed","details":{"Zeta":true,"chunkIndex":2,"mode":"continue","status":"completed"}})"))
      << first;
  // Two newlines for two events show that the second call appended and that each record ends its
  // own line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

// The run id is part of the file name, so the profile of a second run must leave that of the first
// in place.
TEST_F(PdfDiagnosticsFilesTest, ProfilePerRunAndDroppedWhenTheFolderIsAFile) {
  PdfTranslationProfile profile = new_pdf_translation_profile("run-pdf-1", "job-1-doc", "en", "zh-CN", "1-3", 3, "100");
  PdfRequestStats stats;
  PdfChunkRequestStats chunk;
  record_chunk_request(chunk, 2, 5, 1, 1, false);
  merge_request_stats(stats, chunk);
  // Only the first profile gets request statistics; the second leaves them unset to show the null
  // form further down.
  profile.rwkv = stats;
  write_pdf_translation_profile(job(), profile);
  PdfTranslationProfile second = new_pdf_translation_profile("run-pdf-2", "job-1-doc", "en", "zh-CN", "1-3", 3, "200");
  write_pdf_translation_profile(job(), second);

  const std::string text = read_file(job() / "diagnostics" / "pdf-translation-profile-run-pdf-1.json");
  // The profile is indented by two spaces and starts with schemaVersion before runId, so its
  // top-level keys are not sorted by byte as the timeline details are.
  EXPECT_TRUE(text.starts_with("{\n  \"schemaVersion\": 1,\n  \"runId\": \"run-pdf-1\",\n")) << text;
  EXPECT_NE(text.find("\"averageBatchSize\": 2.0,"), std::string::npos);
  EXPECT_NE(text.find("\"pageArtifactAssembly\": 0\n  },"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("}"));
  EXPECT_NE(read_file(job() / "diagnostics" / "pdf-translation-profile-run-pdf-2.json").find("\"rwkv\": null"),
            std::string::npos);

  const fs::path other = job_dir("job-2-doc");
  // A plain file takes the name of the folder, so neither writer can create its output. Both calls
  // must return without throwing and leave that file's content alone, because diagnostics may not
  // break the work they describe.
  write_file(other / "diagnostics", "a file in the way");
  write_pdf_translation_profile(other, profile);
  append_pdf_timeline_event(
      other, new_pdf_timeline_event("job-2-doc", "import", "import.completed", platform::process_environment()));
  EXPECT_EQ(read_file(other / "diagnostics"), "a file in the way");
}

}  // namespace
}  // namespace velmora::pdf_pages
