// document_import.h: one plain-text, Markdown or PDF file turned into a new job (a PDF through
// the PDF hooks).
// The chosen file is only read. Every check runs before anything is written, so a refused
// file leaves no job folder and no index entry. Runs on a worker thread of the async run
// time; takes no lock of its own (the job store and PDFium take theirs).
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "commands/app_handle.h"
#include "velmora_jobs/records/job_bundle.h"
#include "velmora_jobs/store/pdf_job_hooks.h"
#include "velmora_jobs/store/store_environment.h"

namespace velmora::jobs {

// The body of import_velmora_document_from_path: the new job's bundle (as built, not read
// back), or the first failure's message. The job goes into `jobs_dir`; a PDF is made by the
// hooks' import (the handle is theirs). After the format check a relative path is refused
// (require_absolute_import_path).
[[nodiscard]]
std::expected<VelmoraJobBundle, std::string> import_document_from_path(const commands::AppHandle& app,
                                                                       const std::filesystem::path& jobs_dir,
                                                                       const std::filesystem::path& path,
                                                                       const PdfJobHooks* pdf_hooks,
                                                                       const StoreEnvironment& env);

// import_document_from_path answered as the command answers: the bundle's compact JSON. A text
// file's answer is written while the job's files go to disk; it is given only when they did.
[[nodiscard]]
std::expected<std::string, std::string> import_document_answer(const commands::AppHandle& app,
                                                               const std::filesystem::path& jobs_dir,
                                                               const std::filesystem::path& path,
                                                               const PdfJobHooks* pdf_hooks,
                                                               const StoreEnvironment& env);

}  // namespace velmora::jobs
