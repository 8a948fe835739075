// pdf_job.h: one PDF job in one target language, resolved once: the folders, the id, the
// language key and the source, its page count once counted, and the app's environment. Runs and repairs hand it down
// so that no step resolves the folders, sanitizes the language or counts the pages again.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "commands/app_handle.h"
#include "pdf_pages/lang_paths.h"
#include "pdf_pages/pdf_job_error.h"

namespace velmora::pdf_pages {

struct PdfJob {
  std::filesystem::path jobs_dir;
  std::filesystem::path job_dir;
  std::string job_id;
  LangKey lang;
  // "source.pdf" in the job's folder.
  std::filesystem::path source_pdf;
  // 0 until count_pdf_job_pages has counted it.
  std::uint32_t page_count = 0;
  // The app's environment: the clock, the file writes and the child starts of the job's steps.
  const platform::Environment* environment = &platform::process_environment();

  const platform::Environment& env() const { return *environment; }

  // The same job in another language.
  PdfJob in_lang(LangKey other) const;
};

// The jobs folder and the job's folder checked and resolved (the store's messages); the source
// is not read.
std::expected<PdfJob, std::string> locate_pdf_job(const commands::AppHandle& app, std::string_view job_id,
                                                  std::string_view target_lang);
// The source's pages, counted into `job.page_count`.
std::expected<void, PdfJobError> count_pdf_job_pages(const commands::AppHandle& app, PdfJob& job);

}  // namespace velmora::pdf_pages
