/*
 * Gathers request figures at two levels, chunk and run, and turns them into JSON.
 * record_chunk_request counts requests into a chunk, merge_request_stats folds the chunk into the
 * run and refreshes the run's averages, and the value functions shape either level for timeline
 * events. Merging adds to the totals, so a chunk merged twice is counted twice. Nothing here takes
 * a lock; the counters belong to the caller.
 */
#include "pdf_pages/run_profile.h"

#include <algorithm>
#include <limits>

#include "pdf_pages/diagnostics.h"

namespace velmora::pdf_pages {
namespace {

// Items sent in total: sizes {2, 3 requests} and {5, 1 request} give 2*3 + 5*1 = 11.
std::uint64_t batch_items(const std::vector<BatchSizeCount>& distribution) {
  std::uint64_t sum = 0;
  for (const BatchSizeCount& e : distribution) sum += e.batch_size * e.request_count;
  return sum;
}

void sort_by_size(std::vector<BatchSizeCount>& distribution) {
  std::stable_sort(distribution.begin(), distribution.end(),
                   [](const BatchSizeCount& a, const BatchSizeCount& b) { return a.batch_size < b.batch_size; });
}

}  // namespace

// Fields not passed keep their defaults. The status therefore starts as Completed, and a run that
// ends otherwise must set it before the profile is written.
PdfTranslationProfile new_pdf_translation_profile(std::string_view run_id, std::string_view job_id,
                                                  std::string_view source_lang, std::string_view target_lang,
                                                  std::string_view page_selection, std::uint32_t pages_requested,
                                                  std::string_view started_at) {
  PdfTranslationProfile p;
  p.run_id = std::string(run_id);
  p.job_id = std::string(job_id);
  p.source_lang = std::string(source_lang);
  p.target_lang = std::string(target_lang);
  p.page_selection = std::string(page_selection);
  p.pages_requested = pages_requested;
  p.started_at = std::string(started_at);
  return p;
}

// A failed request still adds its time, characters and batch size, so the averages cover failures
// too. The truncated and empty-output counts are not touched here.
void record_chunk_request(PdfChunkRequestStats& chunk, std::uint64_t batch_size, std::uint64_t duration_ms,
                          std::uint64_t input_chars, std::uint64_t output_chars, bool failed) {
  ++chunk.request_count;
  if (failed) ++chunk.failed_request_count;
  chunk.total_request_ms += duration_ms;
  chunk.max_request_ms = std::max(chunk.max_request_ms, duration_ms);
  chunk.total_input_chars += input_chars;
  chunk.total_output_chars += output_chars;
  // One entry per batch size: requests of 4, 2 and 4 items leave {2, 1}, {4, 2}. Only a new size
  // needs a sort, since raising a count moves no entry.
  auto it = std::find_if(chunk.distribution.begin(), chunk.distribution.end(),
                         [&](const BatchSizeCount& e) { return e.batch_size == batch_size; });
  if (it != chunk.distribution.end()) {
    ++it->request_count;
  } else {
    chunk.distribution.push_back({batch_size, 1});
    sort_by_size(chunk.distribution);
  }
}

void merge_request_stats(PdfRequestStats& run, const PdfChunkRequestStats& chunk) {
  run.request_count += chunk.request_count;
  run.failed_request_count += chunk.failed_request_count;
  run.total_request_ms += chunk.total_request_ms;
  run.max_request_ms = std::max(run.max_request_ms, chunk.max_request_ms);
  run.p95_request_ms = std::max(run.p95_request_ms, chunk.max_request_ms);
  if (!chunk.distribution.empty()) {
    // Summed over this chunk's distribution, not the run's, which would count earlier chunks
    // again.
    run.total_batch_items += batch_items(chunk.distribution);
    for (const BatchSizeCount& e : chunk.distribution) {
      auto it = std::find_if(run.batch_size_distribution.begin(), run.batch_size_distribution.end(),
                             [&](const BatchSizeCount& r) { return r.batch_size == e.batch_size; });
      if (it != run.batch_size_distribution.end()) it->request_count += e.request_count;
      else run.batch_size_distribution.push_back(e);
    }
  }
  sort_by_size(run.batch_size_distribution);
  run.total_input_chars += chunk.total_input_chars;
  run.total_output_chars += chunk.total_output_chars;
  // Averages come from the run's totals, not from chunk averages, so chunks weigh by their
  // requests: 1000 ms over 3 requests gives 333 (integer division), 7 items over 3 about 2.33. The
  // test keeps an empty run from dividing by zero. The assembly wait total is only read here, so a
  // wait added later shows in its average after the next merge.
  if (run.request_count > 0) {
    run.average_request_ms = run.total_request_ms / run.request_count;
    run.average_batch_size = static_cast<double>(run.total_batch_items) / static_cast<double>(run.request_count);
    run.average_assembly_wait_ms = run.total_assembly_wait_ms / run.request_count;
  } else {
    run.average_request_ms = 0;
    run.average_batch_size = 0.0;
    run.average_assembly_wait_ms = 0;
  }
}

json::Value chunk_request_stats_value(const PdfChunkRequestStats& chunk) {
  // A chunk's figures are those of a run made of that chunk alone, and its output counts.
  PdfRequestStats alone;
  // Merging into an empty run yields the averages by the same rules; the assembly waits stay 0, as
  // a chunk holds none.
  merge_request_stats(alone, chunk);
  json::Value value = json::to_value(alone);
  json::add_members(value, PdfChunkOutputCounts{chunk.truncated_count, chunk.empty_output_count});
  return value;
}

json::Value run_request_stats_value(const PdfRequestStats& run) { return json::to_value(run); }

json::Value durations_value(const PdfDurationsMs& durations) { return json::to_value(durations); }

std::string serialize_pdf_translation_profile(const PdfTranslationProfile& profile) {
  return json::write_text(profile, json::Style::Pretty);
}

// The run id in the name keeps the profiles of a job's different runs apart.
void write_pdf_translation_profile(const std::filesystem::path& job_dir, const PdfTranslationProfile& profile) {
  write_diagnostics_file(job_dir, "pdf-translation-profile-" + profile.run_id + ".json",
                         serialize_pdf_translation_profile(profile), false);
}

}  // namespace velmora::pdf_pages
