/*
 * Loads what an edit of one job needs and hands the caller the data together with both locks, so
 * nothing that takes the same locks can change the job between the read and the write back. A
 * failing step returns at once, and the locks taken so far are released as their objects go out of
 * scope.
 */
#include "velmora_jobs/store/job_opening.h"

#include <algorithm>

#include "platform/try.h"
#include "velmora_jobs/store/job_creation.h"
#include "velmora_jobs/store/job_paths.h"
#include "velmora_jobs/store/record_files.h"

namespace velmora::jobs {

namespace fs = std::filesystem;

std::expected<OpenedJob, std::string> open_job_for_change(const fs::path& jobs_dir, std::string_view job_id,
                                                          std::string_view not_found, const StoreEnvironment& env) {
  VELMORA_TRY_ASSIGN(fs::path job_dir, resolve_job_dir(jobs_dir, job_id));
  // Index lock before job lock: code that took them the other way round could deadlock with this.
  ScopedPathLock index_lock = lock_job_index(env.tables, jobs_dir);
  ScopedPathLock job_lock = lock_job_folder(env.tables, job_dir);
  VELMORA_TRY_ASSIGN(VelmoraJobIndex index, read_job_index(jobs_dir, env));
  auto found =
      std::find_if(index.jobs.begin(), index.jobs.end(), [&](const VelmoraJobSummary& s) { return s.id == job_id; });
  if (found == index.jobs.end()) return std::unexpected(std::string(not_found));
  // A copy, because `found` points into `index.jobs` and the index itself is moved into the
  // result.
  VelmoraJobSummary summary = *found;
  VELMORA_TRY_ASSIGN(VelmoraDocument document, read_document_json(job_dir / kDocumentFileName));
  ensure_default_source_file(document);
  VELMORA_TRY_ASSIGN(std::vector<Segment> segments, read_segments_json(job_dir / kSegmentsFileName, env.tables));
  return OpenedJob{jobs_dir,
                   job_dir,
                   std::move(index_lock),
                   std::move(job_lock),
                   std::move(index),
                   std::move(summary),
                   std::move(document),
                   std::move(segments)};
}

}  // namespace velmora::jobs
