// job_summaries.h: saving one summary into jobs/index.json, and the recount rules that set the
// counts and statuses of summaries and of a document's source files.
//
// Every read-change-write of index.json holds lock_job_index (path_locks.h) from the read to
// the write. The recounts change their first argument in place and cannot fail.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "platform/environment.h"
#include "velmora_jobs/store/store_environment.h"
#include "velmora_jobs/records/document.h"
#include "velmora_jobs/records/job_index.h"
#include "velmora_jobs/records/segment.h"
#include "velmora_jobs/records/translation_file.h"

namespace velmora::jobs {

// Under the index lock: reads the index, upserts `summary` (upsert_job_summary of the records:
// newest first by updatedAt), writes it through `env`. A failed read writes nothing.
[[nodiscard]]
std::expected<void, std::string> save_job_summary(const std::filesystem::path& jobs_dir, VelmoraJobSummary summary,
                                                  const StoreEnvironment& env);

// The summary's counts and status from every segment: "skipped", "edited" and "done" count as
// completed; no segments at all is "completed".
void recount_job_summary(VelmoraJobSummary& summary, std::span<const Segment> segments);
// Every source file of the document from its counted segments (not skipped, source not blank).
void refresh_source_file_stats(VelmoraDocument& document, std::span<const Segment> segments);
// Each source file takes the first translation file of its id and its language (its own, else
// the document's), compared exactly; a file without one keeps its values.
void apply_translation_files_to_sources(VelmoraDocument& document,
                                        std::span<const VelmoraTranslationFile> translation_files);
// sourceFiles becomes a copy of the document's files, fileCount their number.
void refresh_summary_source_files(VelmoraJobSummary& summary, const VelmoraDocument& document);
// The summary from its sourceFiles; nothing changes when there are none.
void recount_summary_from_files(VelmoraJobSummary& summary);

}  // namespace velmora::jobs
