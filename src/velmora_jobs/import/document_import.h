// document_import.h: one plain-text, Markdown or PDF file turned into a new job.
// The chosen file is only read. Every check runs before anything is written, so a refused
// file leaves no job folder and no index entry. Runs on a worker thread of the async run
// time; takes no lock of its own (the job store and PDFium take theirs).
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "commands/app_handle.h"
#include "velmora_jobs/formats/pdf/pdf_job_error.h"
#include "velmora_jobs/records/job_bundle.h"

namespace velmora::jobs {

inline constexpr std::uint64_t kPdfImportLimitBytes = 104'857'600;
inline constexpr std::uint32_t kPdfImportPageLimit = 500;

// The body of import_velmora_document_from_path: the new job's bundle (as built, not read
// back), or the first failure's message. The handle is for the PDF runtime; the job goes into
// `jobs_dir`. After the format check a relative path is refused
// (require_absolute_import_path).
[[nodiscard]]
std::expected<VelmoraJobBundle, std::string> import_document_from_path(const app::AppHandle& app,
                                                                       const std::filesystem::path& jobs_dir,
                                                                       const std::filesystem::path& path);

// Nothing when the PDF may be imported: a regular file of at most 100 MiB with 1 to 500 pages
// that the PDF object layer (which the export assembles with) can read as well as PDFium; a
// file it cannot read is ParseFailed with "打开 PDF 失败: " + its text, checked before the
// page count's limits.
[[nodiscard]]
std::expected<void, pdf::PdfJobError> check_pdf_import_limits(const app::AppHandle& app,
                                                              const std::filesystem::path& path);

}  // namespace velmora::jobs
