// job_creation.h: writing a new text job whole, and the default source file of a document
// that lists none. The callers (imports, blank and welcome documents, text editing) build the
// records; this module only stores them. A new job is built under a staging name and renamed
// into place just before its index entry is written (job_staging.h), so a job that failed or
// was killed part way leaves no folder; a rewrite of an existing job writes in place.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <filesystem>
#include "platform/environment.h"
#include "velmora_jobs/store/store_environment.h"
#include "velmora_jobs/records/document.h"
#include "velmora_jobs/records/job_bundle.h"

namespace velmora::jobs {

// One cached source: a "/"-joined relative name (safe_relative_path) and its bytes, written as
// they are.
struct SourceCacheEntry {
  std::string name;
  std::string content;
};

// Writes the job of `bundle.job.id`: creates "exports" (and so the job folder), the cached
// sources (one entry: at its name in the job folder; several: under "sources/"), then
// document.json, segments.json, translation_revisions.json and translation_files.json, and
// last the summary into the index. Every file it writes replaces one that is there. The first
// failure ends it with its message ("无法创建项目目录: ", "无法创建源文件缓存目录: ",
// "无法写入源文件缓存: " + cause, or the message of the id check, the relative-path check or a
// writer) and leaves what was written so far. Every file is replaced through `env`.
[[nodiscard]]
std::expected<void, std::string> write_new_job(const std::filesystem::path& jobs_dir, const VelmoraJobBundle& bundle,
                                               std::span<const SourceCacheEntry> sources, const StoreEnvironment& env);

// A job of one text file: cached as "source.md" when the document's format is exactly
// "markdown", else "source.txt".
[[nodiscard]]
std::expected<void, std::string> create_text_job(const std::filesystem::path& jobs_dir, const VelmoraJobBundle& bundle,
                                                 std::string_view source_text, const StoreEnvironment& env);

// The document's files, or the one default file "file-1" when it lists none.
std::vector<VelmoraSourceFile> default_source_files(const VelmoraDocument& document);
// Replaces an empty `files` by the default file, in place.
void ensure_default_source_file(VelmoraDocument& document);
// The id of every block, in order.
json::StringList collect_block_ids(std::span<const VelmoraBlock> blocks);

}  // namespace velmora::jobs
