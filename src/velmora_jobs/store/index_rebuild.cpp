#include "velmora_jobs/store/index_rebuild.h"

#include <sys/stat.h>

#include <unordered_set>

#include <fmt/format.h>

#include "commands/process_log.h"
#include "platform/replace_file.h"
#include "platform/json/reader.h"
#include "platform/json/record.h"
#include "velmora_jobs/records/status_words.h"
#include "velmora_jobs/store/atomic_json.h"
#include "velmora_jobs/store/job_creation.h"
#include "velmora_jobs/store/job_summaries.h"
#include "velmora_jobs/store/job_paths.h"
#include "velmora_jobs/store/job_staging.h"
#include "velmora_jobs/store/list_journal.h"
#include "velmora_jobs/store/path_locks.h"
#include "velmora_jobs/store/record_files.h"

namespace velmora::jobs {

namespace fs = std::filesystem;

namespace {

std::optional<std::int64_t> mtime_millis(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// The clock text of "job-<ms>-<slug>", or none.
std::optional<std::string> id_millis(std::string_view id) {
  if (!id.starts_with("job-")) return std::nullopt;
  id.remove_prefix(4);
  const std::size_t digits = id.find_first_not_of("0123456789");
  if (digits == 0 || digits == std::string_view::npos || id[digits] != '-') return std::nullopt;
  return std::string(id.substr(0, digits));
}

// A PDF job keeps its import's path and time in pdf_source.json (read as plain JSON: the record
// belongs to the PDF side).
void take_pdf_source_facts(const fs::path& job_dir, VelmoraJobSummary& summary) {
  auto text = read_json_text(job_dir / "pdf_source.json");
  if (!text) return;
  auto value = json::parse(*text);
  if (!value || !value->is_object()) return;
  if (const json::Value* path = value->find("originalPath"); path != nullptr && path->is_string()) {
    summary.source_path = path->as_string();
  }
  if (const json::Value* at = value->find("importedAt"); at != nullptr && at->is_string() && !at->as_string().empty()) {
    summary.created_at = at->as_string();
  }
}

std::unordered_set<std::string> pending_cleanup_paths(const fs::path& jobs_dir) {
  std::unordered_set<std::string> paths;
  const fs::path file = jobs_dir / kCleanupTasksFileName;
  if (!path_exists(file)) return paths;
  if (auto tasks = read_cleanup_tasks_json(file)) {
    for (const DeleteCleanupTask& task : *tasks) paths.insert(fs::path(task.path).lexically_normal().string());
  }
  return paths;
}

}  // namespace

std::vector<VelmoraJobSummary> summaries_of_unlisted_folders(const fs::path& jobs_dir, const VelmoraJobIndex& index,
                                                             const StoreTables& tables) {
  std::unordered_set<std::string_view> listed;
  listed.reserve(index.jobs.size());
  for (const VelmoraJobSummary& s : index.jobs) listed.insert(s.id);
  std::optional<std::unordered_set<std::string>> pending;  // read only once a folder needs it
  std::vector<VelmoraJobSummary> found;
  std::error_code ec;
  for (fs::directory_iterator it(jobs_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code e;
    // The entry's own type (no link is a job folder), known from the directory read itself.
    if (name.starts_with(".") || listed.contains(name) || !fs::is_directory(it->symlink_status(e))) continue;
    if (!is_safe_id(name)) continue;
    if (path_exists(it->path() / kImportMarkerName)) continue;  // an import that never ended
    if (!pending) pending = pending_cleanup_paths(jobs_dir);
    if (pending->contains(it->path().lexically_normal().string())) continue;  // deleted, not yet removed
    if (auto summary = summary_from_job_folder(it->path(), tables)) found.push_back(std::move(*summary));
  }
  return found;
}

std::optional<VelmoraJobSummary> summary_from_job_folder(const fs::path& job_dir, const StoreTables& tables) {
  auto document = read_document_json(job_dir / kDocumentFileName);
  if (!document) return std::nullopt;
  VelmoraJobSummary summary;
  summary.id = job_dir.filename().string();
  summary.filename = document->filename;
  summary.format = document->format;
  summary.target_lang = document->target_lang;
  summary.source_filename = document->files.size() == 1 ? document->files.front().filename : document->filename;
  const bool several = document->files.size() > 1 || path_exists(job_dir / kSourcesDirName);
  summary.source_kind = std::string(several ? kSourceKindDirectory : kSourceKindFile);

  // The newest of the record files is when the job last changed.
  std::int64_t updated = 0;
  for (std::string_view name : {kDocumentFileName, kSegmentsFileName, kTranslationFilesFileName}) {
    if (auto ms = mtime_millis(job_dir / name)) updated = std::max(updated, *ms);
  }
  summary.updated_at = std::to_string(updated);
  summary.created_at = id_millis(summary.id).value_or(summary.updated_at);
  if (summary.format == "pdf") take_pdf_source_facts(job_dir, summary);

  ensure_default_source_file(*document);
  auto segments = read_segments_json(job_dir / kSegmentsFileName, tables);
  if (!segments) {
    segments = std::vector<Segment>{};
    summary.status = std::string(kJobReady);
  }
  refresh_source_file_stats(*document, *segments);
  recount_job_summary(summary, *segments);
  // Read only: a rebuild writes nothing into the job folders.
  if (auto files = read_translation_files(job_dir, tables)) {
    apply_translation_files_to_sources(*document, *files);
    refresh_summary_source_files(summary, *document);
    recount_summary_from_files(summary);
  } else {
    refresh_summary_source_files(summary, *document);
  }
  return summary;
}

std::expected<VelmoraJobIndex, std::string> recover_job_index(const fs::path& jobs_dir,
                                                              const std::optional<std::string>& read_error,
                                                              const StoreEnvironment& env) {
  ScopedPathLock lock = lock_job_index(env.tables, jobs_dir);
  const fs::path file = jobs_dir / kIndexFileName;
  // Another thread may have rebuilt it while this one waited for the lock.
  if (path_exists(file)) {
    if (auto now = read_job_index_file(jobs_dir, env.tables)) return now;
  }
  std::string kept_aside;
  const fs::path journal = journal_path_of(file);
  const std::string stamp = env.env().unix_ms_text();
  // A readable file under a damaged journal: only the journal goes aside; the file is
  // rewritten with the rebuilt list.
  const bool only_journal =
      path_exists(file) && path_exists(journal) &&
      read_json_file(file, [](std::string_view text) { return json::read_text<VelmoraJobIndex>(text); }).has_value();
  if (path_exists(file) && !only_journal) {
    const fs::path aside = jobs_dir / (std::string(kCorruptIndexPrefix) + stamp);
    std::error_code ec;
    ec = files::rename_path(file, aside);
    if (ec) return std::unexpected(read_error.value_or("无法读取 JSON 文件 " + file.string()));
    kept_aside = aside.filename().string();
  }
  // The journal holds changes to the lost or unreadable file, not to what the job folders say
  // now: folded over the rebuilt list it could bring back a deleted job. Kept beside the
  // unreadable file (or as the damaged part), else removed, before the rebuilt list is written.
  if (path_exists(journal)) {
    std::error_code ec;
    if (kept_aside.empty() && !only_journal) {
      fs::remove(journal, ec);
    } else {
      const fs::path aside = jobs_dir / ("index.json.journal.corrupt-" + stamp);
      ec = files::rename_path(journal, aside);
      if (only_journal) kept_aside = aside.filename().string();
    }
    if (ec) return std::unexpected(read_error.value_or("无法读取 JSON 文件 " + journal.string() + ": " + ec.message()));
  }

  VelmoraJobIndex index;
  for (VelmoraJobSummary& summary : summaries_of_unlisted_folders(jobs_dir, index, env.tables)) {
    upsert_job_summary(index, std::move(summary));
  }
  if (kept_aside.empty() && index.jobs.empty()) return index;
  if (auto written = write_job_index(jobs_dir, index, env); !written) return std::unexpected(written.error());
  commands::log_line(fmt::format("[velmora-jobs] jobs/index.json rebuilt from {} job folders{}{}", index.jobs.size(),
                                 kept_aside.empty() ? "" : "; the unreadable one kept as ", kept_aside));
  return index;
}

}  // namespace velmora::jobs
