// repair.h: the repair of a PDF job's stored state, run before the job is opened, for every PDF
// job when the list is refreshed, at the start of a PDF run and first in the snapshot. It
// recreates missing job records from the index and source.pdf, refreshes the source record,
// recovers run records of earlier processes, reconciles each language's page state with the
// page files on disk, keeps the translation file record and index summary in step and empties
// the stale run scratch folders. It starts no recompression: a listing writes nothing to a job
// in order; what a killed program left uncompressed is taken up once per start
// (resume_page_compressions).
//
// It writes only what is out of step: a file is rewritten only when its bytes would change,
// and the index summary (with a new updatedAt) only when a translation file record changed, so
// repairing a job in order writes nothing. A repair that found the job in order is not
// repeated while nothing it reads changes (the marks of the job's files and folders, its
// summary and the session). The source's page count and fingerprint come from the caller when
// it opened the source (open_pdf_job_source), else from pdf_source_facts, which takes them
// again only when the file changed.
//
// Repairs of one job run one at a time (a lock of their own, outermost of the job store's
// order); the page state of each language is loaded, migrated and saved under its
// lock_page_state, which is released before the index and job folder locks are taken.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "commands/app_handle.h"
#include "platform/json/record.h"
#include "pdf_pages/page_state.h"
#include "pdf_pages/pdf_job.h"
#include "velmora_jobs/records/document.h"
#include "velmora_jobs/records/job_bundle.h"
#include "velmora_jobs/records/job_index.h"

namespace velmora::pdf_pages {

struct PdfRepairResult {
  std::string job_id;
  bool repaired = false;
  bool recoverable = false;
  std::vector<std::string> warnings;

  bool operator==(const PdfRepairResult&) const = default;
};

// `session_id` is that of PdfTranslationCancelState: run records of other sessions are left
// over from an earlier process. Fails with the first failing step's message; what earlier
// steps wrote stays.
std::expected<PdfRepairResult, std::string> repair_velmora_pdf_job(const commands::AppHandle& app,
                                                                   std::string_view job_id,
                                                                   std::string_view session_id);
// What a caller that goes on with the job takes from its repair, so that it loads nothing
// the repair loaded.
struct RepairedPdfJob {
  PdfRepairResult result;
  // The page state of the job's language as the repair saved it; none when the repair did not
  // load it (it ended early, found the job in order, or the job had no such language yet).
  std::optional<PdfPageTranslationState> state;
  // The job's bundle as the repair left it; none when the repair ended early or could not
  // read it.
  std::optional<jobs::VelmoraJobBundle> bundle;
};

// The same on a job its caller located, in the caller's language. When the caller opened the
// source (open_pdf_job_source), the repair neither checks it again nor counts or hashes it.
std::expected<RepairedPdfJob, std::string> repair_located_pdf_job(const commands::AppHandle& app, const PdfJob& job,
                                                                  std::string_view session_id);

// The summary's targetLang, those of its source files, of translation_files.json and those
// named by the page-state files in the job folder, in byte order without repeats; blank ones
// dropped and the key "unknown" read as the summary's language. A language equal to `known`'s
// (the one the caller opened) takes that key.
std::vector<LangKey> collect_pdf_target_languages(const std::filesystem::path& job_dir,
                                                  const jobs::VelmoraJobSummary& summary, const LangKey& known,
                                                  const jobs::StoreTables& tables);

// The document a PDF job had at import, rebuilt from its summary.
jobs::VelmoraDocument rebuild_pdf_document(const jobs::VelmoraJobSummary& summary);

// The job's language's translation file record ("file-1") and the job's index summary from the
// page state: status, counts, targetLang and updatedAt, each written only when a value differs.
// The job store's messages on failure.
std::expected<void, std::string> sync_pdf_translation_file(const PdfJob& job, const PdfPageTranslationState& state);

// Once per app (its PdfPagesTables), at start: the recompression of every PDF job's languages whose pages a
// program ended before compressing (compress_page_artifacts, which finds nothing to do where
// every page is compressed, skipped or already failed once). Never waits.
void resume_page_compressions(const commands::AppHandle& app);

}  // namespace velmora::pdf_pages

template <>
struct velmora::json::RecordTraits<velmora::pdf_pages::PdfRepairResult> {
  using T = velmora::pdf_pages::PdfRepairResult;
  static constexpr std::string_view name = "PdfRepairResult";
  static constexpr auto fields =
      std::make_tuple(required("jobId", &T::job_id), required("repaired", &T::repaired),
                      required("recoverable", &T::recoverable), required("warnings", &T::warnings));
};
