// job_listing.h: the job list. Listing retries the pending clean-ups, repairs every PDF job
// (which does nothing to a job that did not change), then recounts every job from its files
// and writes the index when its text changes (a large one behind the answer, index_writes.h).
// A lost or unreadable index is rebuilt from the job folders first (index_rebuild.h). The
// process keeps the index and, per job, what its record files looked like: a job whose files
// did not change since the last listing is not read again.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "commands/app_handle.h"
#include "velmora_jobs/store/pdf_job_hooks.h"
#include "velmora_jobs/store/store_environment.h"
#include "velmora_jobs/records/job_index.h"

namespace velmora::jobs {

// Under the index lock: every summary recounted from its job's document, segments and
// translation files (a job whose folder or files cannot be read keeps its summary), the index
// written, also when nothing changed. Fails on the jobs folder, the index read or write, and on
// a summary whose id fails the id check (nothing written then).
[[nodiscard]]
std::expected<std::vector<VelmoraJobSummary>, std::string> refresh_job_index(const std::filesystem::path& jobs_dir,
                                                                             const StoreEnvironment& env);

// The list as the listing keeps it, shared rather than copied (1,000 large summaries take
// longer to copy than to check). Immutable: a later listing that changes it works on a copy.
using SharedJobList = std::shared_ptr<const std::vector<VelmoraJobSummary>>;
std::expected<SharedJobList, std::string> refresh_job_index_shared(const std::filesystem::path& jobs_dir,
                                                                   const StoreEnvironment& env);

// The command: retry_pending_cleanups (outcome ignored), the index read, the PDF repair of
// each summary whose format is exactly "pdf" (outcome ignored; the index lock is not held),
// then refresh_job_index. Without hooks, or without a repair hook, nothing is repaired.
[[nodiscard]]
std::expected<std::vector<VelmoraJobSummary>, std::string> list_velmora_jobs(const commands::AppHandle& app,
                                                                             const PdfJobHooks* pdf_hooks,
                                                                             const StoreEnvironment& env);
std::expected<SharedJobList, std::string> list_velmora_jobs_shared(const commands::AppHandle& app,
                                                                   const PdfJobHooks* pdf_hooks,
                                                                   const StoreEnvironment& env);

}  // namespace velmora::jobs
