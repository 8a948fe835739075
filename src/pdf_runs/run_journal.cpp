/*
 * Turns the steps and measurements of a translation run into timeline records and running profile
 * totals. RunJournal::write stamps each record with the job, language and clock it holds, while
 * chunk_completed_details and add_outcome_to_profile read the same engine outcome, one to describe
 * a single chunk, the other to add it to the run's sums.
 */
#include "pdf_runs/run_journal.h"

#include "pdf_pages/diagnostics.h"

namespace velmora::pdf_runs {

void RunJournal::write(std::string_view event, const std::optional<std::string>& run_id,
                       std::optional<std::uint64_t> duration_ms, json::Value details) const {
  pdf_pages::PdfTimelineEvent record = pdf_pages::new_pdf_timeline_event(job_id, "translation", event, env);
  record = pdf_pages::with_timeline_target_lang(std::move(record), target_lang);
  // Without an id the record keeps the run id it was created with, as for events written before a
  // run exists.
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

json::Value prepare_timings_value(const pdf_pages::PdfPrepareTimings& timings) { return json::to_value(timings); }

json::Value chunk_completed_details(std::uint64_t chunk_index, const std::vector<std::uint32_t>& pages,
                                    const PdfEngineCallOutcome& o) {
  json::Value details = json::to_value(ChunkCompletedDetails{
      .chunk_index = chunk_index,
      .pages = pages,
      .warmup_ms = o.warmup_ms,
      .prepare_cache_hit = o.prepare_cache_hit,
      .prepare_cache_tier = o.prepare_cache_tier,
      .prepare_timings_ms = o.prepare_timings_ms,
      .render_ms = o.render_ms,
      .render_call_count = o.render_call_count,
      .process_ms = o.process_ms,
      .rwkv = pdf_pages::chunk_request_stats_value(o.request_stats),
  });
  // Merged after the conversion, since the peaks join the finished object as members of their own.
  json::add_members(details, o.peaks);
  return details;
}

// Adds and never resets, so it must be called once per outcome: renders of 300 and 200 ms make
// 500, and a repeated call would count twice.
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
  // Counts calls, not pages: a hit on a four-page chunk adds 1.
  if (o.prepare_cache_hit) ++profile.prepared_cache_hits;
  profile.render_call_count += o.render_call_count;
}

// A steady clock ignores changes of the system time. Fractions are cut, so 1.9 ms gives 1; a
// `start` in the future would wrap to a huge number.
std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace velmora::pdf_runs
