// run_profile.h: the profile a PDF translation run leaves when it ends,
// diagnostics/pdf-translation-profile-<run id>.json, with the statistics of its provider
// requests, and the JSON values of those statistics that timeline events carry. Best effort:
// a profile that cannot be written is dropped silently.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "pdf_pages/statuses.h"
#include "platform/json/record.h"

namespace velmora::pdf_pages {

struct BatchSizeCount {
  std::uint64_t batch_size = 0;
  std::uint64_t request_count = 0;
  bool operator==(const BatchSizeCount&) const = default;
};

// The provider requests of a whole run (the averages are kept, not recomputed on write).
struct PdfRequestStats {
  std::uint64_t request_count = 0;
  std::uint64_t failed_request_count = 0;
  std::uint64_t total_request_ms = 0;
  std::uint64_t average_request_ms = 0;
  std::uint64_t max_request_ms = 0;
  std::uint64_t p95_request_ms = 0;  // the maximum: no per-request list is kept
  std::uint64_t total_batch_items = 0;
  double average_batch_size = 0.0;
  std::vector<BatchSizeCount> batch_size_distribution;  // ascending by batch size
  std::uint64_t total_assembly_wait_ms = 0;
  std::uint64_t average_assembly_wait_ms = 0;
  std::uint64_t max_assembly_wait_ms = 0;
  std::uint64_t total_input_chars = 0;
  std::uint64_t total_output_chars = 0;
};

// One chunk's counters, filled request by request (record_chunk_request).
struct PdfChunkRequestStats {
  std::vector<BatchSizeCount> distribution;  // ascending by batch size
  std::uint64_t request_count = 0;
  std::uint64_t total_input_chars = 0;
  std::uint64_t total_output_chars = 0;
  std::uint64_t failed_request_count = 0;
  std::uint64_t truncated_count = 0;
  std::uint64_t empty_output_count = 0;
  std::uint64_t total_request_ms = 0;
  std::uint64_t max_request_ms = 0;
};

// What a chunk's statistics count beyond a run's.
struct PdfChunkOutputCounts {
  std::uint64_t truncated_count = 0;
  std::uint64_t empty_output_count = 0;
};

struct PdfDurationsMs {
  std::uint64_t total = 0;
  std::uint64_t pdf2zh_warmup = 0;
  std::uint64_t pdf_prepare_font_assets = 0;
  std::uint64_t pdf_prepare_document = 0;
  std::uint64_t pdf_layout = 0;
  std::uint64_t pdf_unit_collection = 0;
  std::uint64_t pdf_prepare_other = 0;
  std::uint64_t pdf_prepare_cache_reset = 0;
  std::uint64_t pdf_render = 0;
  std::uint64_t pdf2zh_process = 0;
  std::uint64_t page_artifact_assembly = 0;  // nothing adds to it
};

struct PdfTranslationProfile {
  std::uint32_t schema_version = 1;
  std::string run_id;
  std::string job_id;
  RunOutcome status = RunOutcome::Completed;
  std::string source_lang;
  std::string target_lang;
  std::string page_selection;
  std::uint32_t pages_requested = 0;
  std::uint32_t pages_translated = 0;
  std::uint32_t pages_failed = 0;
  std::string started_at;
  std::string ended_at;  // empty until the end
  PdfDurationsMs durations_ms;
  std::uint32_t invocation_count = 0;
  std::uint32_t prepared_cache_hits = 0;
  std::uint32_t render_call_count = 0;
  std::optional<PdfRequestStats> rwkv;  // null when the run made no request
};

PdfTranslationProfile new_pdf_translation_profile(std::string_view run_id, std::string_view job_id,
                                                  std::string_view source_lang, std::string_view target_lang,
                                                  std::string_view page_selection, std::uint32_t pages_requested,
                                                  std::string_view started_at);

// Counts one provider request into a chunk's counters.
void record_chunk_request(PdfChunkRequestStats& chunk, std::uint64_t batch_size, std::uint64_t duration_ms,
                          std::uint64_t input_chars, std::uint64_t output_chars, bool failed);

// Adds a completed chunk to the run; truncated and empty-output counts stay with the chunk.
void merge_request_stats(PdfRequestStats& run, const PdfChunkRequestStats& chunk);

// The objects used as `rwkv` in timeline details (keys in byte order, as every details object).
json::Value chunk_request_stats_value(const PdfChunkRequestStats& chunk);
json::Value run_request_stats_value(const PdfRequestStats& run);
json::Value durations_value(const PdfDurationsMs& durations);

std::string serialize_pdf_translation_profile(const PdfTranslationProfile& profile);
// One plain write of the pretty profile; every failure is dropped.
void write_pdf_translation_profile(const std::filesystem::path& job_dir, const PdfTranslationProfile& profile);

}  // namespace velmora::pdf_pages

template <>
struct velmora::json::RecordTraits<velmora::pdf_pages::BatchSizeCount> {
  using T = velmora::pdf_pages::BatchSizeCount;
  static constexpr std::string_view name = "BatchSizeCount";
  static constexpr auto fields =
      std::make_tuple(required("batchSize", &T::batch_size), required("requestCount", &T::request_count));
};

template <>
struct velmora::json::RecordTraits<velmora::pdf_pages::PdfRequestStats> {
  using T = velmora::pdf_pages::PdfRequestStats;
  static constexpr std::string_view name = "PdfRequestStats";
  static constexpr auto fields = std::make_tuple(
      required("requestCount", &T::request_count), required("failedRequestCount", &T::failed_request_count),
      required("totalRequestMs", &T::total_request_ms), required("averageRequestMs", &T::average_request_ms),
      required("maxRequestMs", &T::max_request_ms), required("p95RequestMs", &T::p95_request_ms),
      required("totalBatchItems", &T::total_batch_items), required("averageBatchSize", &T::average_batch_size),
      required("batchSizeDistribution", &T::batch_size_distribution),
      required("totalAssemblyWaitMs", &T::total_assembly_wait_ms),
      required("averageAssemblyWaitMs", &T::average_assembly_wait_ms),
      required("maxAssemblyWaitMs", &T::max_assembly_wait_ms), required("totalInputChars", &T::total_input_chars),
      required("totalOutputChars", &T::total_output_chars));
};

template <>
struct velmora::json::RecordTraits<velmora::pdf_pages::PdfChunkOutputCounts> {
  using T = velmora::pdf_pages::PdfChunkOutputCounts;
  static constexpr std::string_view name = "PdfChunkOutputCounts";
  static constexpr auto fields = std::make_tuple(required("truncatedCount", &T::truncated_count),
                                                 required("emptyOutputCount", &T::empty_output_count));
};

template <>
struct velmora::json::RecordTraits<velmora::pdf_pages::PdfDurationsMs> {
  using T = velmora::pdf_pages::PdfDurationsMs;
  static constexpr std::string_view name = "PdfDurationsMs";
  static constexpr auto fields = std::make_tuple(
      required("total", &T::total), required("pdf2zhWarmup", &T::pdf2zh_warmup),
      required("pdfPrepareFontAssets", &T::pdf_prepare_font_assets),
      required("pdfPrepareDocument", &T::pdf_prepare_document), required("pdfLayout", &T::pdf_layout),
      required("pdfUnitCollection", &T::pdf_unit_collection), required("pdfPrepareOther", &T::pdf_prepare_other),
      required("pdfPrepareCacheReset", &T::pdf_prepare_cache_reset), required("pdfRender", &T::pdf_render),
      required("pdf2zhProcess", &T::pdf2zh_process), required("pageArtifactAssembly", &T::page_artifact_assembly));
};

template <>
struct velmora::json::RecordTraits<velmora::pdf_pages::PdfTranslationProfile> {
  using T = velmora::pdf_pages::PdfTranslationProfile;
  static constexpr std::string_view name = "PdfTranslationProfile";
  static constexpr auto fields = std::make_tuple(
      required("schemaVersion", &T::schema_version), required("runId", &T::run_id), required("jobId", &T::job_id),
      required("status", &T::status), required("sourceLang", &T::source_lang), required("targetLang", &T::target_lang),
      required("pageSelection", &T::page_selection), required("pagesRequested", &T::pages_requested),
      required("pagesTranslated", &T::pages_translated), required("pagesFailed", &T::pages_failed),
      required("startedAt", &T::started_at), required("endedAt", &T::ended_at),
      required("durationsMs", &T::durations_ms), required("invocationCount", &T::invocation_count),
      required("preparedCacheHits", &T::prepared_cache_hits), required("renderCallCount", &T::render_call_count),
      optional("rwkv", &T::rwkv));
};
