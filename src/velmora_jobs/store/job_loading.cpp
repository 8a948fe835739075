/*
 * Assembles one job from its index summary and its record files, then brings the summary's counts
 * in line with those files. Each step feeds the next: segments give the document's source files
 * their stats, translation files adjust these, and the summary is counted last. The first read
 * that fails ends the load with its error.
 */
#include "velmora_jobs/store/job_loading.h"

#include <optional>

#include "velmora_jobs/store/job_creation.h"
#include "velmora_jobs/store/job_summaries.h"
#include "velmora_jobs/store/job_paths.h"
#include "velmora_jobs/store/path_locks.h"
#include "velmora_jobs/store/record_files.h"
#include "velmora_jobs/store/translation_files.h"

namespace velmora::jobs {

std::expected<VelmoraJobBundle, std::string> load_job_bundle(const std::filesystem::path& jobs_dir,
                                                             std::string_view job_id, const StoreEnvironment& env) {
  VELMORA_TRY_ASSIGN(auto job_dir, resolve_job_dir(jobs_dir, job_id));
  VELMORA_TRY_ASSIGN(std::optional<VelmoraJobSummary> stored, read_job_summary(jobs_dir, job_id, env));
  if (!stored) return std::unexpected(std::string("项目不存在。"));
  VelmoraJobSummary summary = std::move(*stored);

  // Read as one consistent state of the job's files.
  ScopedPathLock job_lock = lock_job_folder(env.tables, job_dir);
  VELMORA_TRY_ASSIGN(VelmoraDocument document, read_document_json(job_dir / kDocumentFileName));
  // Must precede the stats below, which need a source file to count the segments under.
  ensure_default_source_file(document);
  VELMORA_TRY_ASSIGN(std::vector<Segment> segments, read_segments_json(job_dir / kSegmentsFileName, env.tables));
  refresh_source_file_stats(document, segments);
  recount_job_summary(summary, segments);
  refresh_summary_source_files(summary, document);
  VELMORA_TRY_ASSIGN(std::vector<TranslationRevision> revisions, read_translation_revisions(job_dir));
  // Needs the document and segments already read, as a missing file is rebuilt from them. A
  // failure here fails the load, where the listing falls back to the segment counts.
  VELMORA_TRY_ASSIGN(auto translation_files, load_translation_files(job_dir, document, segments, env));
  apply_translation_files_to_sources(document, translation_files);
  // Repeated because the summary took its source files before the translation files were applied;
  // the recount below works from them.
  refresh_summary_source_files(summary, document);
  recount_summary_from_files(summary);
  return VelmoraJobBundle{kSchemaVersion,      std::move(summary),           std::move(document),
                          std::move(segments), std::move(translation_files), std::move(revisions)};
}

std::expected<VelmoraJobBundle, std::string> load_velmora_job(const commands::AppHandle& app,
                                                              const PdfJobHooks* pdf_hooks, std::string_view job_id,
                                                              const StoreEnvironment& env) {
  // Runs before any lock is taken here, so the load reads the repaired state.
  if (pdf_hooks != nullptr && pdf_hooks->repair_job) pdf_hooks->repair_job(app, job_id);
  VELMORA_TRY_ASSIGN(auto jobs_dir, resolve_jobs_dir(app));
  return load_job_bundle(jobs_dir, job_id, env);
}

}  // namespace velmora::jobs
