// job_loading.h: reading a whole job back as a VelmoraJobBundle. Loading writes nothing of its
// own: the recounted summary goes to the caller, not to the index (only a missing
// translation_files.json is rebuilt and written, and the PDF repair may write).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "commands/app_handle.h"
#include "velmora_jobs/store/pdf_job_hooks.h"
#include "velmora_jobs/records/job_bundle.h"
#include "velmora_jobs/store/store_environment.h"

namespace velmora::jobs {

// The job's summary (recounted), document (with the default file when it lists none),
// segments, translation files and revisions. "项目不存在。" when the index does not hold the id;
// an unsafe id fails before the index is read. What it writes goes through `env`.
[[nodiscard]]
std::expected<VelmoraJobBundle, std::string> load_job_bundle(const std::filesystem::path& jobs_dir,
                                                             std::string_view job_id, const StoreEnvironment& env);

// The command: the PDF repair of the job through the hooks (whatever its format; outcome
// ignored), then
// load_job_bundle.
[[nodiscard]]
std::expected<VelmoraJobBundle, std::string> load_velmora_job(const commands::AppHandle& app,
                                                              const PdfJobHooks* pdf_hooks, std::string_view job_id,
                                                              const StoreEnvironment& env);

}  // namespace velmora::jobs
