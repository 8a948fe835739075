#include "pdf_pages/pdf_job.h"

#include "pdf_pages/runtime.h"
#include "platform/try.h"
#include "velmora_jobs/store/job_paths.h"

namespace velmora::pdf_pages {

PdfJob PdfJob::in_lang(LangKey other) const {
  return PdfJob{jobs_dir, job_dir, job_id, std::move(other), source_pdf, page_count, environment};
}

std::expected<PdfJob, std::string> locate_pdf_job(const commands::AppHandle& app, std::string_view job_id,
                                                  std::string_view target_lang) {
  VELMORA_TRY_ASSIGN(auto jobs_dir, jobs::resolve_jobs_dir(app));
  VELMORA_TRY_ASSIGN(auto job_dir, jobs::resolve_job_dir(jobs_dir, job_id));
  std::filesystem::path source = job_dir / "source.pdf";
  return PdfJob{std::move(jobs_dir),  std::move(job_dir), std::string(job_id),
                LangKey(target_lang), std::move(source),  0,
                &app.environment()};
}

std::expected<void, PdfJobError> count_pdf_job_pages(const commands::AppHandle& app, PdfJob& job) {
  auto count = pdfium_page_count(app, job.source_pdf);
  if (!count) return std::unexpected(std::move(count).error());
  job.page_count = *count;
  return {};
}

}  // namespace velmora::pdf_pages
