#include "pdf_runs/run_journal.h"

#include "platform/json/record.h"
#include "platform/json/writer.h"
#include "pdf_pages/diagnostics.h"

namespace velmora::pdf_runs {

void RunJournal::write(std::string_view event, const std::optional<std::string>& run_id,
                       std::optional<std::uint64_t> duration_ms, json::Value details) const {
  pdf_pages::PdfTimelineEvent record = pdf_pages::new_pdf_timeline_event(job_id, "translation", event, env);
  record = pdf_pages::with_timeline_target_lang(std::move(record), target_lang);
  if (run_id) record = pdf_pages::with_timeline_run_id(std::move(record), *run_id);
  record.duration_ms = duration_ms;
  record = pdf_pages::with_timeline_details(std::move(record), std::move(details));
  pdf_pages::append_pdf_timeline_event(job_dir, std::move(record));
}

json::Value page_list_value(const std::vector<std::uint32_t>& pages) {
  json::Array list;
  list.reserve(pages.size());
  for (std::uint32_t p : pages) list.emplace_back(p);
  return json::Value(std::move(list));
}

json::Value prepare_timings_value(const pdf_pages::PdfPrepareTimings& t) {
  json::Value v = json::Object{};
  v.set("total", t.total);
  v.set("fontAssets", t.font_assets);
  v.set("prepareDocument", t.prepare_document);
  v.set("layout", t.layout);
  v.set("unitCollection", t.unit_collection);
  v.set("other", t.other);
  v.set("cacheReset", t.cache_reset);
  return v;
}

json::Value chunk_completed_details(std::uint64_t chunk_index, const std::vector<std::uint32_t>& pages,
                                    const PdfEngineCallOutcome& o) {
  json::Value d = json::Object{};
  d.set("chunkIndex", chunk_index);
  d.set("pages", page_list_value(pages));
  d.set("warmupMs", o.warmup_ms);
  d.set("prepareCacheHit", o.prepare_cache_hit);
  d.set("prepareCacheTier", o.prepare_cache_tier);
  d.set("prepareTimingsMs", prepare_timings_value(o.prepare_timings_ms));
  d.set("renderMs", o.render_ms);
  d.set("renderCallCount", o.render_call_count);
  d.set("translationQueueCapacityUnits", o.peaks.translation_queue_capacity_units);
  d.set("translationQueuePeakUnits", o.peaks.translation_queue_peak_units);
  d.set("translationQueuePeakPayloadBytes", o.peaks.translation_queue_peak_payload_bytes);
  d.set("pendingTranslationMapPeakUnits", o.peaks.pending_translation_map_peak_units);
  d.set("pendingTranslationMapPeakChars", o.peaks.pending_translation_map_peak_chars);
  d.set("pendingTranslationMapPeakPayloadBytes", o.peaks.pending_translation_map_peak_payload_bytes);
  d.set("renderPayloadPeakUnits", o.peaks.render_payload_peak_units);
  d.set("renderPayloadPeakChars", o.peaks.render_payload_peak_chars);
  d.set("renderPayloadPeakBytes", o.peaks.render_payload_peak_bytes);
  d.set("combinedPendingPeakUnits", o.peaks.combined_pending_peak_units);
  d.set("combinedPendingPeakChars", o.peaks.combined_pending_peak_chars);
  d.set("combinedPendingPeakPayloadBytes", o.peaks.combined_pending_peak_payload_bytes);
  d.set("processMs", o.process_ms);
  d.set("rwkv", pdf_pages::chunk_request_stats_value(o.request_stats));
  return d;
}

void add_outcome_to_profile(pdf_pages::PdfTranslationProfile& profile, const PdfEngineCallOutcome& o) {
  pdf_pages::PdfDurationsMs& d = profile.durations_ms;
  d.pdf2zh_warmup += o.warmup_ms;
  d.pdf_prepare_font_assets += o.prepare_timings_ms.font_assets;
  d.pdf_prepare_document += o.prepare_timings_ms.prepare_document;
  d.pdf_layout += o.prepare_timings_ms.layout;
  d.pdf_unit_collection += o.prepare_timings_ms.unit_collection;
  d.pdf_prepare_other += o.prepare_timings_ms.other;
  d.pdf_prepare_cache_reset += o.prepare_timings_ms.cache_reset;
  d.pdf_render += o.render_ms;
  d.pdf2zh_process += o.process_ms;
  if (o.prepare_cache_hit) ++profile.prepared_cache_hits;
  profile.render_call_count += o.render_call_count;
}

std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace velmora::pdf_runs
