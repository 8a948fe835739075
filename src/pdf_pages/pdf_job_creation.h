// pdf_job_creation.h: writing a new PDF job whole: the chosen PDF copied in as source.pdf,
// the PDF caches a reused job folder may hold cleared first, the PDF source record written
// beside the job records, and the index entry last. A new job is built under a staging name and
// renamed into place just before its index entry is written (job_staging.h), so a failure or a
// kill part way leaves no folder that the list does not show.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "commands/app_handle.h"
#include "velmora_jobs/records/job_bundle.h"

namespace velmora::pdf_pages {

[[nodiscard]]
std::expected<void, std::string> create_pdf_job(const commands::AppHandle& app, const jobs::VelmoraJobBundle& bundle,
                                                const std::filesystem::path& source_pdf);

}  // namespace velmora::pdf_pages
