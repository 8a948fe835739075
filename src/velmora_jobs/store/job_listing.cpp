#include "velmora_jobs/store/job_listing.h"

#include "velmora_jobs/formats/pdf/cancel_state.h"
#include "velmora_jobs/formats/pdf/repair.h"
#include "velmora_jobs/store/job_creation.h"
#include "velmora_jobs/store/job_deletion.h"
#include "velmora_jobs/store/job_index.h"
#include "velmora_jobs/store/job_paths.h"
#include "velmora_jobs/store/path_locks.h"
#include "velmora_jobs/store/record_files.h"
#include "velmora_jobs/store/translation_files.h"

namespace velmora::jobs {

namespace fs = std::filesystem;

namespace {

void recount_from_job_files(VelmoraJobSummary& summary, const fs::path& job_dir) {
  if (!path_exists(job_dir)) return;
  auto document = read_document_json(job_dir / kDocumentFileName);
  if (!document) return;
  auto segments = read_segments_json(job_dir / kSegmentsFileName);
  if (!segments) return;
  ensure_default_source_file(*document);
  refresh_source_file_stats(*document, *segments);
  auto translation_files = load_translation_files(job_dir, *document, *segments);
  if (translation_files) {
    apply_translation_files_to_sources(*document, *translation_files);
    refresh_summary_source_files(summary, *document);
    recount_summary_from_files(summary);
  } else {
    recount_job_summary(summary, *segments);
    refresh_summary_source_files(summary, *document);
  }
}

}  // namespace

std::expected<std::vector<VelmoraJobSummary>, std::string> refresh_job_index(const std::filesystem::path& jobs_dir) {
  ScopedPathLock index_lock = lock_job_index(jobs_dir);
  VELMORA_TRY_ASSIGN(VelmoraJobIndex index, read_job_index(jobs_dir));
  for (VelmoraJobSummary& summary : index.jobs) {
    VELMORA_TRY_ASSIGN(auto job_dir, resolve_job_dir(jobs_dir, summary.id));
    ScopedPathLock job_lock = lock_job_folder(job_dir);
    recount_from_job_files(summary, job_dir);
  }
  VELMORA_TRY(write_job_index(jobs_dir, index));
  return std::move(index.jobs);
}

std::expected<std::vector<VelmoraJobSummary>, std::string> list_velmora_jobs(
    const app::AppHandle& app, const pdf::PdfTranslationCancelState* cancel_state) {
  VELMORA_TRY_ASSIGN(auto jobs_dir, resolve_jobs_dir(app));
  (void)retry_pending_cleanups(jobs_dir);
  std::vector<std::string> pdf_jobs;
  {
    ScopedPathLock index_lock = lock_job_index(jobs_dir);
    VELMORA_TRY_ASSIGN(VelmoraJobIndex index, read_job_index(jobs_dir));
    for (const VelmoraJobSummary& s : index.jobs) {
      if (s.format == "pdf") pdf_jobs.push_back(s.id);
    }
  }
  // The repair takes the index lock itself when it rewrites the index.
  std::string_view session_id = cancel_state != nullptr ? std::string_view(cancel_state->session_id()) : "";
  for (const std::string& id : pdf_jobs) (void)pdf::repair_velmora_pdf_job(app, id, session_id);
  return refresh_job_index(jobs_dir);
}

}  // namespace velmora::jobs
