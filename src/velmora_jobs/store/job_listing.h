// job_listing.h: the job list. Listing retries the pending clean-ups, repairs every PDF job,
// then recounts every job from its files and rewrites the index. Nothing is cached.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/app_handle.h"
#include "velmora_jobs/records/job_index.h"

namespace velmora::pdf {
class PdfTranslationCancelState;
}

namespace velmora::jobs {

// Under the index lock: every summary recounted from its job's document, segments and
// translation files (a job whose folder or files cannot be read keeps its summary), the index
// written, also when nothing changed. Fails on the jobs folder, the index read or write, and on
// a summary whose id fails the id check (nothing written then).
std::expected<std::vector<VelmoraJobSummary>, std::string> refresh_job_index(const std::filesystem::path& jobs_dir);

// The command: retry_pending_cleanups (outcome ignored), the index read, the PDF repair of
// each summary whose format is exactly "pdf" (outcome ignored; the index lock is not held),
// then refresh_job_index. `cancel_state` gives the session id; none gives an empty one.
std::expected<std::vector<VelmoraJobSummary>, std::string> list_velmora_jobs(
    const app::AppHandle& app, const pdf::PdfTranslationCancelState* cancel_state);

}  // namespace velmora::jobs
