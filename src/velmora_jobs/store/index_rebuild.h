// index_rebuild.h: a lost or unreadable jobs/index.json rebuilt from the job folders.
//
// The index is the job list's only source: without it every job folder is hidden, and an
// unreadable one blocks the list and every import. Rebuilding is the one repair a read of the
// index may write: it happens only when the file is missing (with job folders beside it) or
// cannot be read, never to a readable index.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "velmora_jobs/store/store_environment.h"
#include "velmora_jobs/records/job_index.h"

namespace velmora::jobs {

inline constexpr std::string_view kCorruptIndexPrefix = "index.json.corrupt-";

// Under the index lock. `read_error` is the read's message for a file that is there but
// unreadable: it is renamed to "index.json.corrupt-<ms>" first (when that fails the read's
// message is answered and nothing else is done); its journal goes with it as
// "index.json.journal.corrupt-<ms>", and the journal of a lost file is removed, so neither is
// folded over the rebuilt list. Every job folder that holds a readable document.json (not one
// being imported, in the trash or named by a pending clean-up) gets a summary recounted from
// its files; newest first. Written unless there was no file and no job folder. A file found
// readable again under the lock (another thread rebuilt it) is taken as it is.
// The aside name takes `env`'s clock; the rebuilt list is written through it.
std::expected<VelmoraJobIndex, std::string> recover_job_index(const std::filesystem::path& jobs_dir,
                                                              const std::optional<std::string>& read_error,
                                                              const StoreEnvironment& env);

// The summaries of the job folders `index` does not list (a journal line lost to damage, a
// folder put back by hand), by the same rules as the rebuild; one read of the jobs folder, and
// the job files only of such folders. Under the index lock.
std::vector<VelmoraJobSummary> summaries_of_unlisted_folders(const std::filesystem::path& jobs_dir,
                                                             const VelmoraJobIndex& index, const StoreTables& tables);

// The summary a job folder gives without an index entry; none without a readable document.json.
std::optional<VelmoraJobSummary> summary_from_job_folder(const std::filesystem::path& job_dir,
                                                         const StoreTables& tables);

}  // namespace velmora::jobs
