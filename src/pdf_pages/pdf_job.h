// pdf_job.h: one PDF job in one target language, the one way a PDF command comes to a job: the
// folders resolved and checked, the id, the language key and the source, then (when the command
// reads the source) its page count and fingerprint. Runs and repairs hand it down, so a step
// below neither resolves the folders nor sanitizes the language again; a run's repair takes the
// count and the fingerprint from it instead of taking them itself.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "commands/app_handle.h"
#include "pdf_pages/lang_paths.h"
#include "pdf_pages/pdf_job_error.h"
#include "velmora_jobs/store/app_store.h"
#include "velmora_jobs/store/store_environment.h"

namespace velmora::pdf_pages {

struct PdfJob {
  std::filesystem::path jobs_dir;
  std::filesystem::path job_dir;
  std::string job_id;
  LangKey lang;
  // "source.pdf" in the job's folder.
  std::filesystem::path source_pdf;
  // 0 until open_pdf_job_source has counted it.
  std::uint32_t page_count = 0;
  // "sha256:" + hex of the source, taken by open_pdf_job_source with the count; empty before,
  // or when the file could not be read whole.
  std::string source_fingerprint;
  // The app's environment: the clock, the file writes and the child starts of the job's steps.
  const platform::Environment* environment = &platform::process_environment();
  // The app's job store tables (the locks and caches every step of the job shares).
  const jobs::StoreTables* store_tables = nullptr;

  const platform::Environment& env() const { return *environment; }
  // The job store as the job's steps use it; the job was located (store_tables is set).
  jobs::StoreEnvironment store() const { return jobs::store_environment(*environment, *store_tables); }
  // Counted and fingerprinted by open_pdf_job_source.
  bool source_opened() const { return !source_fingerprint.empty(); }

  // The same job in another language.
  PdfJob in_lang(LangKey other) const;
};

// The jobs folder and the job's folder checked and resolved (the store's messages); the source
// is not read.
std::expected<PdfJob, std::string> locate_pdf_job(const commands::AppHandle& app, std::string_view job_id,
                                                  std::string_view target_lang);
// The same in a jobs folder the caller has resolved already, over `store` (whose environment and
// tables outlive the job).
std::expected<PdfJob, std::string> locate_pdf_job(const std::filesystem::path& jobs_dir, std::string_view job_id,
                                                  std::string_view target_lang, const jobs::StoreEnvironment& store);

// The source's page count into `job.page_count` and its fingerprint into
// `job.source_fingerprint`, each taken again only when the file changed since it was last taken
// (hashing and opening a large source on every listing would cost more than the whole list). A
// count that fails is the PdfJobError; a fingerprint that fails leaves it empty.
std::expected<void, PdfJobError> open_pdf_job_source(const commands::AppHandle& app, PdfJob& job);

// What open_pdf_job_source takes, for a source known by its path: the page count (the
// PdfJobError's text on failure) and the fingerprint (its message on failure).
struct PdfSourceFacts {
  std::uint32_t page_count = 0;
  std::string fingerprint;
};
std::expected<PdfSourceFacts, std::string> pdf_source_facts(const commands::AppHandle& app,
                                                            const std::filesystem::path& source);

// Keeps the facts a new job's creation took of its copy `source`, as a later count would: the
// first read of the job then neither opens nor hashes the source, nor records them itself.
void remember_pdf_source_facts(const std::filesystem::path& source, const PdfSourceFacts& facts,
                               const platform::Environment& env);

// The job's file of kind "source" (source.pdf) or "translated" (exports/translated.pdf),
// exactly, case kept; any other kind "未知的 PDF 类型: " + kind. Job folder failures and
// job_file_path's text for a link there pass through.
std::expected<std::filesystem::path, std::string> pdf_path_for_kind(const commands::AppHandle& app,
                                                                    std::string_view job_id, std::string_view kind);

}  // namespace velmora::pdf_pages
