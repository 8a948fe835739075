// The details a run's timeline lines carry and the job it hands the engine, pinned byte for byte:
// readers of the journal and the engine's worker take these keys, null and absent as they are.
#include "pdf_runs/run_journal.h"

#include <gtest/gtest.h>

#include "pdf_runs/page_results.h"
#include "pdf_runs/pdf2zh_invoke.h"
#include "platform/json/writer.h"

namespace velmora::pdf_runs {
namespace {

// Every count has its own value, so two fields swapped in the output would show in the compared
// text.
pdf_pages::PdfPageResult page_result() {
  pdf_pages::PdfPageResult r;
  r.page_number = 4;
  r.status = pdf_pages::PageResultStatus::Translated;
  r.source_unit_count = 7;
  r.translated_unit_count = 6;
  r.source_chars = 120;
  r.translated_chars = 98;
  r.fallback_unit_count = 1;
  r.empty_translation_count = 2;
  r.placeholder_mismatch_count = 3;
  return r;
}

// A missing value is written in two ways. outputBytes and translatedPdfPath stay as null when the
// commit has no file, while noTextReason and a chunk's error drop out of the object altogether.
// The page number 4 is in neither the committed nor the rejected details.
TEST(RunJournalDetails, PageLinesKeepTheirKeysNullsAndAbsences) {
  pdf_pages::PdfPageResult with_reason = page_result();
  with_reason.no_text_reason = "images";
  const pdf_pages::PageCommitOutcome full{2048, pdf_pages::PageResultKind::Partial, "pages/4.pdf"};
  const pdf_pages::PageCommitOutcome bare{std::nullopt, pdf_pages::PageResultKind::NoText, std::nullopt};
  struct Case {
    const char* name;
    json::Value details;
    const char* text;
  } cases[] = {
      {"committed with a file", page_committed_details(with_reason, full),
       R"({"fallbackUnitCount":1,"noTextReason":"images","outputBytes":2048,"resultKind":"partial","sourceChars":120,"sourceUnitCount":7,"translatedChars":98,"translatedPdfPath":"pages/4.pdf","translatedUnitCount":6})"},
      {"committed without a file", page_committed_details(page_result(), bare),
       R"({"fallbackUnitCount":1,"outputBytes":null,"resultKind":"no_text","sourceChars":120,"sourceUnitCount":7,"translatedChars":98,"translatedPdfPath":null,"translatedUnitCount":6})"},
      {"rejected", page_rejected_details(page_result(), "页面不对"),
       R"({"emptyTranslationCount":2,"engineStatus":"translated","error":"页面不对","placeholderMismatchCount":3,"sourceChars":120,"sourceUnitCount":7,"translatedChars":98,"translatedUnitCount":6})"},
      {"chunk cancelled", json::to_value(ChunkEndedDetails{3, {7, 8}, std::nullopt}),
       R"({"chunkIndex":3,"pages":[7,8]})"},
      {"chunk failed", json::to_value(ChunkEndedDetails{3, {7, 8}, "PDF 译文生成失败：x"}),
       R"({"chunkIndex":3,"error":"PDF 译文生成失败：x","pages":[7,8]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The compared text also fixes the key order, which is alphabetical and not the order in which
    // the fields are set.
    EXPECT_EQ(json::to_string(c.details), c.text);
  }
}

// The details take the selection, source language, status, counts and durations from the profile
// and nest the request statistics under rwkv. The run id, job id and target language given to the
// profile do not appear. Durations left unset are written as 0, not left out.
TEST(RunJournalDetails, RunEndCarriesTheProfileCountsAndTheRequestStatistics) {
  pdf_pages::PdfTranslationProfile profile =
      pdf_pages::new_pdf_translation_profile("run-1", "job-1", "en", "zh-CN", "1-3", 3, "100");
  profile.status = pdf_pages::RunOutcome::Failed;
  profile.pages_translated = 2;
  profile.pages_failed = 1;
  profile.invocation_count = 2;
  profile.prepared_cache_hits = 1;
  profile.render_call_count = 3;
  profile.durations_ms.total = 900;
  profile.durations_ms.pdf_render = 300;
  pdf_pages::PdfChunkRequestStats chunk;
  // Two requests, of 2 items in 40 ms and of 1 item in 20 ms, give 3 items and 60 ms in all, so
  // the averages are 3 / 2 = 1.5 items and 60 / 2 = 30 ms. The last argument marks the second as
  // failed, yet it still counts towards the totals and averages.
  pdf_pages::record_chunk_request(chunk, 2, 40, 10, 12, false);
  pdf_pages::record_chunk_request(chunk, 1, 20, 5, 0, true);
  pdf_pages::PdfRequestStats stats;
  pdf_pages::merge_request_stats(stats, chunk);
  EXPECT_EQ(
      json::to_string(run_finished_details(profile, stats)),
      R"({"durationsMs":{"pageArtifactAssembly":0,"pdf2zhProcess":0,"pdf2zhWarmup":0,"pdfLayout":0,"pdfPrepareCacheReset":0,"pdfPrepareDocument":0,"pdfPrepareFontAssets":0,"pdfPrepareOther":0,"pdfRender":300,"pdfUnitCollection":0,"total":900},"invocationCount":2,"pageSelection":"1-3","pagesFailed":1,"pagesRequested":3,"pagesTranslated":2,"preparedCacheHits":1,"renderCallCount":3,"rwkv":{"averageAssemblyWaitMs":0,"averageBatchSize":1.5,"averageRequestMs":30,"batchSizeDistribution":[{"batchSize":1,"requestCount":1},{"batchSize":2,"requestCount":1}],"failedRequestCount":1,"maxAssemblyWaitMs":0,"maxRequestMs":40,"p95RequestMs":40,"requestCount":2,"totalAssemblyWaitMs":0,"totalBatchItems":3,"totalInputChars":15,"totalOutputChars":12,"totalRequestMs":60},"sourceLang":"en","status":"failed"})");
}

TEST(RunJournalDetails, ChunkEndCarriesEveryMeasurementOfTheEngineCall) {
  PdfEngineCallOutcome o;
  o.prepare_cache_tier = "disk";
  o.prepare_cache_hit = true;
  o.warmup_ms = 11;
  o.process_ms = 12;
  o.render_ms = 13;
  o.render_call_count = 2;
  // The values are positional: total, font assets, document preparation, layout, unit collection,
  // other and cache reset. The parts 1 to 6 differ so that an exchanged pair shows up. They add up
  // to 21, so the 20 in the output is the total as given and not a sum.
  o.prepare_timings_ms = {20, 1, 2, 3, 4, 5, 6};
  // Also positional: the queue's capacity of 32, its peak units and payload bytes, then units,
  // characters and payload bytes for the pending translation map, the render payload and the
  // combined pending work.
  o.peaks = {32, 30, 31, 40, 41, 42, 50, 51, 52, 60, 61, 62};
  pdf_pages::record_chunk_request(o.request_stats, 4, 100, 50, 40, false);
  // The truncated and empty output counts are part of a chunk's end line but not of the run's end
  // line above.
  o.request_stats.truncated_count = 1;
  EXPECT_EQ(
      json::to_string(chunk_completed_details(3, {5, 6}, o)),
      R"({"chunkIndex":3,"combinedPendingPeakChars":61,"combinedPendingPeakPayloadBytes":62,"combinedPendingPeakUnits":60,"pages":[5,6],"pendingTranslationMapPeakChars":41,"pendingTranslationMapPeakPayloadBytes":42,"pendingTranslationMapPeakUnits":40,"prepareCacheHit":true,"prepareCacheTier":"disk","prepareTimingsMs":{"cacheReset":6,"fontAssets":1,"layout":3,"other":5,"prepareDocument":2,"total":20,"unitCollection":4},"processMs":12,"renderCallCount":2,"renderMs":13,"renderPayloadPeakBytes":52,"renderPayloadPeakChars":51,"renderPayloadPeakUnits":50,"rwkv":{"averageAssemblyWaitMs":0,"averageBatchSize":4.0,"averageRequestMs":100,"batchSizeDistribution":[{"batchSize":4,"requestCount":1}],"emptyOutputCount":0,"failedRequestCount":0,"maxAssemblyWaitMs":0,"maxRequestMs":100,"p95RequestMs":100,"requestCount":1,"totalAssemblyWaitMs":0,"totalBatchItems":4,"totalInputChars":50,"totalOutputChars":40,"totalRequestMs":100,"truncatedCount":1},"translationQueueCapacityUnits":32,"translationQueuePeakPayloadBytes":31,"translationQueuePeakUnits":30,"warmupMs":11})");
}

TEST(RunJournalDetails, PrepareJobNamesItsPagesOrNull) {
  // key-1 goes out twice, as cacheKey and as persistentLayoutCacheKey, and zh-TW is reduced to zh
  // for langIn.
  PrepareJobFields f{"key-1",    "job-1", "/j/source.pdf", "zh-TW",  "en",
                     "/j/cache", "fp",    "/j/output",     {{2, 3}}, "/j/tmp"};
  EXPECT_EQ(
      json::to_string(build_prepare_job(f)),
      R"({"cacheKey":"key-1","cacheOwnerKey":"job-1","file":"/j/source.pdf","langIn":"zh","langOut":"en","options":{"cleanupScratchDir":true,"persistentLayoutCacheDir":"/j/cache","persistentLayoutCacheKey":"key-1","persistentSourceFingerprint":"fp"},"outputDir":"/j/output","pages":[2,3],"thread":1,"tmpDir":"/j/tmp"})");
  // Without a page list the pages key stays in the job with null as its value instead of being
  // dropped.
  f.pages.reset();
  EXPECT_NE(json::to_string(build_prepare_job(f)).find(R"("outputDir":"/j/output","pages":null,"thread":1,)"),
            std::string::npos);
}

}  // namespace
}  // namespace velmora::pdf_runs
