// pdf_import.h: a PDF file checked against the import limits and made into a new job.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "commands/app_handle.h"
#include "pdf_pages/pdf_job_error.h"
#include "velmora_jobs/records/job_bundle.h"
#include "velmora_jobs/store/pdf_job_hooks.h"

namespace velmora::pdf_pages {

class PdfTranslationCancelState;

inline constexpr std::uint64_t kPdfImportLimitBytes = 104'857'600;
inline constexpr std::uint32_t kPdfImportPageLimit = 500;

// Nothing when the PDF may be imported: a regular file of at most 100 MiB with 1 to 500 pages
// that the PDF object layer (which the export assembles with) can read as well as PDFium; a
// file it cannot read is ParseFailed with "打开 PDF 失败: " + its text, checked before the
// page count's limits.
[[nodiscard]]
std::expected<void, PdfJobError> check_pdf_import_limits(const commands::AppHandle& app,
                                                         const std::filesystem::path& path);

// The import of a PDF the store has found to be a regular file: the limits, the job's folder
// and records (create_pdf_job), and the "import.completed" timeline event.
[[nodiscard]]
std::expected<jobs::VelmoraJobBundle, std::string> import_pdf_job(const commands::AppHandle& app,
                                                                  const jobs::PdfImportRequest& request);

// The hooks the job store calls for PDF jobs: the repair (with the slot's session id), the stop
// of the job's run in the slot, and the import above.
jobs::PdfJobHooks make_pdf_job_hooks(std::shared_ptr<PdfTranslationCancelState> slot);

}  // namespace velmora::pdf_pages
