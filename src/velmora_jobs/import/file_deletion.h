// file_deletion.h: removing one source file from a job: its entry, blocks, segments,
// revisions, translation files and cached source; what remains is renumbered and recounted.
// Deleting the only file deletes the whole job. Holds the index lock, then the job's lock, for
// the whole cycle; a failure part way is not undone.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "velmora_jobs/records/job_bundle.h"
#include "velmora_jobs/store/store_environment.h"

namespace velmora::jobs {

// The body of delete_velmora_job_file.
[[nodiscard]]
std::expected<DeleteJobFileResult, std::string> delete_job_source_file(const std::filesystem::path& jobs_dir,
                                                                       std::string_view job_id,
                                                                       std::string_view file_id,
                                                                       const StoreEnvironment& env);

}  // namespace velmora::jobs
