// artifact_migration.h: housekeeping of a PDF job's folder, run by the repair: page files moved
// into their current place from older layouts, leftovers of an interrupted recompression, and
// stale run scratch folders. Each reports whether it changed anything.
//
// Lock rule: migrate_translated_page_artifacts is handed the caller's lock_page_state of the
// language (it changes the state the caller will save); cleanup_compression_temp_files takes
// that lock itself and does nothing while a recompression of the language runs.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "pdf_pages/page_state.h"
#include "pdf_pages/pdf_pages_tables.h"
#include "velmora_jobs/store/path_locks.h"
#include "velmora_jobs/store/store_environment.h"

namespace velmora::pdf_pages {

// Makes every translated page's file live at translated-pages/<key>/page-NNNN.pdf (copied from
// its record path or an older place), turns translated pages without a file back to
// "pending", strips artefact fields from "no_text" pages, and adopts page files without a
// record. Runs cleanup_compression_temp_files first.
std::expected<bool, std::string> migrate_translated_page_artifacts(const jobs::ScopedPathLock& page_state_lock,
                                                                   const std::filesystem::path& job_dir,
                                                                   PdfPageTranslationState& state, const LangKey& lang,
                                                                   const jobs::StoreEnvironment& env);

// Whether the migration above has anything to look at for the language: false while the job's
// record of its last run (".artifact-migration" in the job folder: per language key the
// migration's version and the marks of the page state file and the page folder) still holds,
// so an unchanged job's page files are not walked at every start. Any change of the state file
// or of the folder's entries (a page committed, removed or left behind by a killed write) makes
// it run again. record_artifact_migration notes it as done after the state is saved; the record
// is only a cache (lost, the migration runs once more).
bool artifact_migration_needed(const std::filesystem::path& job_dir, const LangKey& lang);
void record_artifact_migration(const std::filesystem::path& job_dir, const LangKey& lang,
                               const platform::Environment& env);

// Deletes recompression outputs of the language's folder and settles backups: a backup goes
// back over its page file when that is missing or is not a one-page PDF (the first usable backup
// in listing order), and is deleted only when the page file exists and is a one-page PDF. A
// backup that is itself unusable and has nothing sound beside it is kept.
std::expected<bool, std::string> cleanup_compression_temp_files(const std::filesystem::path& job_dir,
                                                                const LangKey& lang, const jobs::StoreTables& tables);

// Removes every entry of .tmp/pdf-runs but those named in `keep`, those held by a run that is
// starting (a PdfRunScratchHold in `tables`) and those `live_now` names when asked after the
// listing, then the empty pdf-runs and .tmp folders. A run saves its record before it makes its
// folder, so a folder seen in the listing belongs to a record that `live_now` finds.
using LiveRunIds = std::set<std::string, std::less<>>;
std::expected<bool, std::string> cleanup_pdf_run_temp_dirs(const std::filesystem::path& job_dir, const LiveRunIds& keep,
                                                           const platform::Environment& env,
                                                           const PdfPagesTables& tables,
                                                           const std::function<LiveRunIds()>& live_now = {});

// A run holds this from before it creates .tmp/pdf-runs/<run id> until its run record says
// "running", so a repair meanwhile does not take the new folder for a stale one. The hold is
// seen by the repairs of the app whose `tables` it is in.
class PdfRunScratchHold {
 public:
  PdfRunScratchHold(const PdfPagesTables& tables, std::filesystem::path job_dir, std::string run_id);
  ~PdfRunScratchHold();
  PdfRunScratchHold(const PdfRunScratchHold&) = delete;
  PdfRunScratchHold& operator=(const PdfRunScratchHold&) = delete;

 private:
  std::shared_ptr<PdfRunHolds::ScratchHolds> holds_;
  std::string key_;
};

// At start, under the data folder's lock, when no run of this program is live: in every job
// folder, empties .tmp/pdf-runs (cleanup_pdf_run_temp_dirs keeping nothing) and removes the
// temporary files the engine leaves in pdf-prepare-cache/v1/<key>/ when it is killed
// ("<name>.tmp-<pid>" of a process that no longer runs). The number of entries removed.
int sweep_pdf_job_scratch(const std::filesystem::path& jobs_dir, const platform::Environment& env);

}  // namespace velmora::pdf_pages
