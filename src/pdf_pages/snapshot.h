// snapshot.h: what the PDF view shows of one job and language: the source record, the page
// state with the live run of this process laid over it, the latest run record, page totals
// and the repair's warnings. Nothing of the overlay is written back.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "commands/app_handle.h"
#include "platform/json/record.h"
#include "pdf_pages/cancel_state.h"
#include "pdf_pages/page_state.h"
#include "pdf_pages/run_record.h"
#include "pdf_pages/source_state.h"

namespace velmora::pdf_pages {

struct PdfPageTotals {
  std::uint64_t total_pages = 0;
  std::uint64_t completed_pages = 0;
  std::uint64_t failed_pages = 0;
  std::uint64_t pending_pages = 0;

  bool operator==(const PdfPageTotals&) const = default;
};

struct PdfJobSnapshot {
  std::optional<PdfSourceMetadata> source;
  PdfPageTranslationState pages;
  std::optional<PdfTranslationRun> run;
  PdfPageTotals summary;
  std::vector<std::string> repair_warnings;
};

// "<job id>:<language key>".
std::string pdf_run_key(std::string_view job_id, const LangKey& lang);

PdfPageTotals summarize_pdf_pages(const PdfPageTranslationState& state);

// The state with the requested pages of this process's live run (the slot's active run with
// this run key and the record's run id) shown "translating" (current chunk) or "queued";
// translated pages stay. Unchanged when the run is not live.
PdfPageTranslationState overlay_live_run_statuses(PdfPageTranslationState state,
                                                  const std::optional<PdfTranslationRun>& run,
                                                  std::string_view session_id, std::string_view run_key,
                                                  PdfTranslationCancelState& slot);

// The command: repair first (not while this process runs or recompresses the job, which keeps
// its files in step itself), then the source's page count, the bundle, the language (the
// requested one as received when present, even blank), the page state, the recovered run and
// the source record. The first failing step's text.
std::expected<PdfJobSnapshot, std::string> get_velmora_pdf_snapshot(const commands::AppHandle& app,
                                                                    PdfTranslationCancelState& slot,
                                                                    std::string_view job_id,
                                                                    const std::optional<std::string>& target_lang);

// Compact JSON with the keys source, pages, run, summary, repairWarnings. The run is its stored
// record followed by "lastErrorCode", the failure code of its lastError ("run-interrupted" or
// "generic"; null when it has none).
std::string serialize_pdf_job_snapshot(const PdfJobSnapshot& snapshot);

}  // namespace velmora::pdf_pages

template <>
struct velmora::json::RecordTraits<velmora::pdf_pages::PdfPageTotals> {
  using T = velmora::pdf_pages::PdfPageTotals;
  static constexpr std::string_view name = "PdfPageTotals";
  static constexpr auto fields =
      std::make_tuple(required("totalPages", &T::total_pages), required("completedPages", &T::completed_pages),
                      required("failedPages", &T::failed_pages), required("pendingPages", &T::pending_pages));
};
