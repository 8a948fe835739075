// job_staging.h: a new job is built under a staging name and renamed into place, so a kill
// during an import leaves no job folder that the index does not list.
//
// The staging folder is "jobs/.staging-<job id>" (no job id starts with "."), holding the
// marker file ".importing". It is renamed to "jobs/<job id>" just before the job's summary goes
// into the index, and the marker is removed after. At start (one program per data folder, so
// nobody is importing) remove_staging_leftovers removes every staging folder, and every job
// folder that still holds the marker while the index does not list it; a listed one only loses
// its marker.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/environment.h"
#include "velmora_jobs/store/store_environment.h"
#include "velmora_jobs/records/job_index.h"

namespace velmora::jobs {

inline constexpr std::string_view kStagingPrefix = ".staging-";
inline constexpr std::string_view kImportMarkerName = ".importing";

// Builds a new job: `write` fills the folder it is given (the staging folder when `job_dir` does
// not exist yet; `job_dir` itself when it does, as for a rewrite of a job), then the folder is
// renamed into place and `summary` saved into the index. A failure of `write` removes the
// staging folder and is answered; the job then never existed. Removals and the index write go
// through `env`.
std::expected<void, std::string> build_job_folder(
    const std::filesystem::path& jobs_dir, const std::filesystem::path& job_dir, const VelmoraJobSummary& summary,
    const std::function<std::expected<void, std::string>(const std::filesystem::path& folder)>& write,
    const StoreEnvironment& env);

// What the start-up clean-up removed: staging folders and unlisted half-imported jobs.
struct StagingCleanup {
  int staging_removed = 0;
  int unlisted_removed = 0;
};
StagingCleanup remove_staging_leftovers(const std::filesystem::path& jobs_dir, const StoreEnvironment& env);

}  // namespace velmora::jobs
