// run_journal.h: the timeline records a PDF translation run writes and the profile counters it
// feeds. Every record has phase "translation" and the run's target language; details objects
// come out with their keys in byte order. A failed append changes nothing in the run.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pdf_runs/engine_call.h"
#include "platform/environment.h"
#include "platform/json/value.h"
#include "pdf_pages/run_profile.h"

namespace velmora::pdf_runs {

struct RunJournal {
  std::filesystem::path job_dir;
  std::string job_id;
  std::string target_lang;
  // The clock of the records.
  const platform::Environment& env;

  // One record; `run_id` and `duration_ms` only where the record kind has them.
  void write(std::string_view event, const std::optional<std::string>& run_id, std::optional<std::uint64_t> duration_ms,
             json::Value details) const;
};

[[nodiscard]] json::Value page_list_value(const std::vector<std::uint32_t>& pages);
[[nodiscard]] json::Value prepare_timings_value(const pdf_pages::PdfPrepareTimings& timings);
// chunkIndex, pages and every measurement of the outcome, the chunk's request statistics as rwkv.
[[nodiscard]] json::Value chunk_completed_details(std::uint64_t chunk_index, const std::vector<std::uint32_t>& pages,
                                                  const PdfEngineCallOutcome& outcome);
// Adds a successful engine call to the profile's durations and counters.
void add_outcome_to_profile(pdf_pages::PdfTranslationProfile& profile, const PdfEngineCallOutcome& outcome);
// Whole milliseconds since `start`.
[[nodiscard]] std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point start);

}  // namespace velmora::pdf_runs
