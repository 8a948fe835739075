#include "pdf_pages/snapshot.h"

#include <algorithm>
#include <set>

#include "commands/command_error.h"
#include "platform/json/writer.h"
#include "pdf_pages/lang_paths.h"
#include "pdf_pages/page_artifact_compression.h"
#include "pdf_pages/page_artifacts.h"
#include "pdf_pages/repair.h"
#include "pdf_pages/pdf_job.h"
#include "platform/try.h"
#include "velmora_jobs/store/job_loading.h"
#include "velmora_jobs/store/job_paths.h"

namespace velmora::pdf_pages {

namespace fs = std::filesystem;

std::string pdf_run_key(std::string_view job_id, const LangKey& lang) { return std::string(job_id) + ":" + lang.key(); }

PdfPageTotals summarize_pdf_pages(const PdfPageTranslationState& state) {
  PdfPageTotals totals;
  totals.total_pages = state.source_page_count;
  for (const PdfPageTranslation& page : state.pages) {
    if (page.status == PageStatus::Translated) ++totals.completed_pages;
    if (page.status == PageStatus::Failed) ++totals.failed_pages;
  }
  std::uint64_t pending = totals.total_pages > totals.completed_pages ? totals.total_pages - totals.completed_pages : 0;
  totals.pending_pages = pending > totals.failed_pages ? pending - totals.failed_pages : 0;
  return totals;
}

PdfPageTranslationState overlay_live_run_statuses(PdfPageTranslationState state,
                                                  const std::optional<PdfTranslationRun>& run,
                                                  std::string_view session_id, std::string_view run_key,
                                                  PdfTranslationCancelState& slot) {
  if (!run || !pdf_run_is_active(*run) || run->owner_session_id != session_id) return state;
  if (!slot.is_live_run(run_key, run->run_id)) return state;
  const std::set<std::uint32_t> chunk(run->current_chunk.begin(), run->current_chunk.end());
  for (std::uint32_t number : run->requested_pages) {
    const PageStatus status = chunk.contains(number) ? PageStatus::Translating : PageStatus::Queued;
    if (PdfPageTranslation* page = find_page(state, number)) {
      // Done, unless a forced run is to replace it (its earlier file stays until then).
      if (page->status == PageStatus::Translated && (run->mode == "continue" || page->last_run_id == run->run_id))
        continue;
      page->status = status;
      page->last_run_id = run->run_id;
    } else {
      PdfPageTranslation added;
      added.page_number = number;
      added.status = status;
      added.updated_at = run->updated_at;
      added.last_run_id = run->run_id;
      state.pages.push_back(std::move(added));
    }
  }
  std::stable_sort(
      state.pages.begin(), state.pages.end(),
      [](const PdfPageTranslation& a, const PdfPageTranslation& b) { return a.page_number < b.page_number; });
  return state;
}

std::expected<PdfJobSnapshot, std::string> get_velmora_pdf_snapshot(const commands::AppHandle& app,
                                                                    PdfTranslationCancelState& slot,
                                                                    std::string_view job_id,
                                                                    const std::optional<std::string>& target_lang) {
  VELMORA_TRY_ASSIGN(PdfJob job, locate_pdf_job(app, job_id, ""));
  // While a run or a recompression of this process rewrites the job's files, the repair would
  // find them out of step at every poll and redo its whole work each time, for nothing: the
  // run keeps its records in step itself (it repaired the job as it started), and the first
  // read after it has settled repairs what is left.
  RepairedPdfJob repair;
  if (!slot.has_job_run(job_id) && !job_page_compression_running(job_id)) {
    VELMORA_TRY_ASSIGN(repair, repair_located_pdf_job(app, job, slot.session_id()));
  }
  VELMORA_TRY_ASSIGN(const auto source, jobs::job_file_path(job.job_dir, "source.pdf"));
  VELMORA_TRY_ASSIGN(const PdfSourceFacts facts, pdf_source_facts(app, source));
  if (!repair.bundle) { VELMORA_TRY_ASSIGN(repair.bundle, jobs::load_job_bundle(job.jobs_dir, job_id, job.store())); }
  // The request's language, or the document's: its key is made here, once.
  job = job.in_lang(LangKey([&]() -> std::string {
    if (target_lang) return *target_lang;
    const auto& files = repair.bundle->document.files;
    if (!files.empty() && files.front().target_lang) return *files.front().target_lang;
    return repair.bundle->document.target_lang;
  }()));
  const fs::path& job_dir = job.job_dir;
  const LangKey& lang = job.lang;
  std::expected<PdfPageTranslationState, std::string> state;
  {
    auto lock = lock_page_state(*job.store_tables, job_dir, lang);
    state = load_pdf_page_state(job_dir, facts.page_count, lang, app.environment());
  }
  if (!state) return std::unexpected(std::move(state).error());
  auto run = load_pdf_run_recovering(job_dir, lang, slot.session_id(), app.environment());
  if (!run) return std::unexpected(std::move(run).error());
  PdfJobSnapshot snapshot;
  snapshot.pages =
      overlay_live_run_statuses(std::move(*state), *run, slot.session_id(), pdf_run_key(job_id, lang), slot);
  snapshot.run = std::move(*run);
  auto record = load_pdf_source_metadata(job_dir);
  if (!record) return std::unexpected(std::move(record).error());
  snapshot.source = std::move(*record);
  snapshot.summary = summarize_pdf_pages(snapshot.pages);
  snapshot.repair_warnings = std::move(repair.result.warnings);
  return snapshot;
}

namespace {

// The run record as stored, and after it the kind of its last error, which the record keeps
// only as text: "run-interrupted" for a run the program's exit cut off, else "generic"; null
// without an error.
void write_run_answer(json::Writer& w, const std::optional<PdfTranslationRun>& run) {
  if (!run) return w.null();
  using Codec = json::Codec<PdfTranslationRun>;
  w.begin_object();
  std::apply([&](const auto&... f) { (Codec::write_field(w, f, *run), ...); },
             json::RecordTraits<PdfTranslationRun>::fields);
  w.key("lastErrorCode");
  if (!run->last_error) {
    w.null();
  } else {
    w.string(commands::error_code_text(*run->last_error == kRecoveredRunMessage ? commands::ErrorCode::RunInterrupted
                                                                                : commands::ErrorCode::Generic));
  }
  w.end_object();
}

}  // namespace

std::string serialize_pdf_job_snapshot(const PdfJobSnapshot& snapshot) {
  std::string out;
  json::Writer w(out, json::Style::Compact);
  w.begin_object();
  w.key("source");
  json::write(w, snapshot.source);
  w.key("pages");
  write_pdf_page_state(w, snapshot.pages);
  w.key("run");
  write_run_answer(w, snapshot.run);
  w.key("summary");
  json::write(w, snapshot.summary);
  w.key("repairWarnings");
  json::write(w, snapshot.repair_warnings);
  w.end_object();
  return out;
}

}  // namespace velmora::pdf_pages
