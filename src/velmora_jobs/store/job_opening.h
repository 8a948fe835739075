// job_opening.h: a job opened for a read-change-write cycle. The editors of a job (source text
// editing, per-file languages, file deletion, the text exports) all start the same way: find the
// job's folder, take the index lock and then the job's lock, read the index, find the job's
// summary, and read its document and segments. The locks are held until the cycle is done.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/environment.h"
#include "velmora_jobs/store/store_environment.h"
#include "velmora_jobs/records/document.h"
#include "velmora_jobs/records/job_index.h"
#include "velmora_jobs/records/segment.h"
#include "velmora_jobs/store/path_locks.h"

namespace velmora::jobs {

struct OpenedJob {
  std::filesystem::path jobs_dir;
  std::filesystem::path job_dir;
  ScopedPathLock index_lock;
  // Reset by a caller that hands the job to an operation taking the job lock itself.
  std::optional<ScopedPathLock> job_lock;
  VelmoraJobIndex index;
  VelmoraJobSummary summary;  // a copy of the index's entry
  VelmoraDocument document;   // with the default source file when it lists none
  std::vector<Segment> segments;
};

// In this order, each failure ending it with its message: the job's folder (the id check), both
// locks, the index, the summary whose id equals `job_id` (`not_found` when there is none, before
// any job file is read), document.json, segments.json. Writes nothing (but a lost index's
// rebuild, through `env`).
[[nodiscard]] std::expected<OpenedJob, std::string> open_job_for_change(const std::filesystem::path& jobs_dir,
                                                                        std::string_view job_id,
                                                                        std::string_view not_found,
                                                                        const StoreEnvironment& env);

}  // namespace velmora::jobs
