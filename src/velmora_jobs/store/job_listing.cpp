#include "velmora_jobs/store/job_listing.h"

#include <sys/stat.h>

#include <memory>
#include <unordered_map>

#include "platform/json/record.h"
#include "velmora_jobs/store/atomic_json.h"
#include "velmora_jobs/store/file_marks.h"
#include "velmora_jobs/store/list_journal.h"
#include "velmora_jobs/store/live_runs.h"
#include "velmora_jobs/store/write_generations.h"

#include "velmora_jobs/formats/pdf/cancel_state.h"
#include "velmora_jobs/formats/pdf/repair.h"
#include "velmora_jobs/store/job_creation.h"
#include "velmora_jobs/store/job_deletion.h"
#include "velmora_jobs/store/job_index.h"
#include "velmora_jobs/store/job_paths.h"
#include "velmora_jobs/store/path_locks.h"
#include "velmora_jobs/store/record_files.h"
#include "velmora_jobs/store/translation_files.h"

namespace velmora::jobs {

namespace fs = std::filesystem;

namespace {

void recount_from_job_files(VelmoraJobSummary& summary, const fs::path& job_dir) {
  if (!path_exists(job_dir)) return;
  auto document = read_document_json(job_dir / kDocumentFileName);
  if (!document) return;
  auto segments = read_segments_json(job_dir / kSegmentsFileName);
  if (!segments) return;
  ensure_default_source_file(*document);
  refresh_source_file_stats(*document, *segments);
  auto translation_files = load_translation_files(job_dir, *document, *segments);
  if (translation_files) {
    apply_translation_files_to_sources(*document, *translation_files);
    refresh_summary_source_files(summary, *document);
    recount_summary_from_files(summary);
  } else {
    recount_job_summary(summary, *segments);
    refresh_summary_source_files(summary, *document);
  }
}

// The fields a refresh derives from a job's files.
struct Derived {
  std::vector<VelmoraSourceFile> source_files;
  std::uint64_t file_count = 0;
  std::string status;
  std::uint64_t segment_count = 0, completed_segments = 0, failed_segments = 0;
  bool operator==(const Derived&) const = default;
};

Derived derived_of(const VelmoraJobSummary& s) {
  return {s.source_files, s.file_count, s.status, s.segment_count, s.completed_segments, s.failed_segments};
}

// Puts `d` into `s`; true when that changed anything.
bool apply_derived(VelmoraJobSummary& s, const Derived& d) {
  bool same = s.file_count == d.file_count && s.status == d.status && s.segment_count == d.segment_count &&
              s.completed_segments == d.completed_segments && s.failed_segments == d.failed_segments &&
              s.source_files == d.source_files;
  if (same) return false;
  s.source_files = d.source_files;
  s.file_count = d.file_count;
  s.status = d.status;
  s.segment_count = d.segment_count;
  s.completed_segments = d.completed_segments;
  s.failed_segments = d.failed_segments;
  return true;
}

// A job as the last refresh read it: its record files' marks and write generation, and what
// was derived from them. A job whose files did not change need not be read again.
struct JobEntry {
  std::uint64_t generation = 0;
  FileMark folder, document, segments, translation_files, translation_files_journal;
  Derived derived;
};

// The index as this process last read or wrote it, and the jobs' entries.
struct ListingCache {
  fs::path jobs_dir;
  std::uint64_t index_generation = 0;
  FileMark index_mark;
  bool index_valid = false;
  bool index_canonical = false;  // the file holds exactly what the writer would write for it
  bool index_reread_pending = false;  // read again outside a refresh: its summaries not yet checked
  // Shared with the answers handed out; copied before a change while one is still held.
  std::shared_ptr<VelmoraJobIndex> index = std::make_shared<VelmoraJobIndex>();
  std::unordered_map<std::string, JobEntry> jobs;
};

ListingCache& listing_cache() {
  static ListingCache* cache = new ListingCache;
  return *cache;
}

JobEntry marks_of(const fs::path& job_dir) {
  JobEntry e;
  e.generation = written_generation(job_dir);
  e.folder = mark_of(job_dir);
  e.document = mark_of(job_dir / kDocumentFileName);
  e.segments = mark_of(job_dir / kSegmentsFileName);
  e.translation_files = mark_of(job_dir / kTranslationFilesFileName);
  e.translation_files_journal = mark_of(journal_path_of(job_dir / kTranslationFilesFileName));
  return e;
}

bool same_files(const JobEntry& a, const JobEntry& b) {
  return a.generation == b.generation && a.document == b.document && a.segments == b.segments &&
         a.translation_files == b.translation_files && a.translation_files_journal == b.translation_files_journal &&
         a.folder.present == b.folder.present;
}

// Under the index lock: the index, read again only when it was written or changed since.
// `text` receives the file's text when it was read.
std::expected<VelmoraJobIndex*, std::string> current_index(const fs::path& jobs_dir, bool* reread) {
  ListingCache& cache = listing_cache();
  const fs::path file = jobs_dir / kIndexFileName;
  const FileMark mark = mark_of(file);
  const std::uint64_t generation = written_generation(jobs_dir);
  if (cache.index_valid && cache.jobs_dir == jobs_dir && cache.index_generation == generation &&
      cache.index_mark == mark) {
    return cache.index.get();
  }
  if (cache.jobs_dir != jobs_dir) {
    cache.jobs.clear();
    cache.jobs_dir = jobs_dir;
  }
  cache.index_valid = false;
  VelmoraJobIndex index;
  if (mark.present) {
    auto read = read_json_text(file);
    if (!read) return std::unexpected(std::move(read).error());
    auto parsed = json::read_text<VelmoraJobIndex>(*read);
    if (!parsed) return std::unexpected("JSON 文件格式错误 " + file.string() + ": " + parsed.error());
    index = std::move(*parsed);
    std::string again;
    serialize_job_index(again, index);
    cache.index_canonical = again == *read;
  }
  if (reread != nullptr) *reread = true;
  else cache.index_reread_pending = true;
  cache.index = std::make_shared<VelmoraJobIndex>(std::move(index));
  cache.index_mark = mark;
  cache.index_generation = generation;
  cache.index_valid = mark.present;
  return cache.index.get();
}

}  // namespace

std::expected<SharedJobList, std::string> refresh_job_index_shared(const std::filesystem::path& jobs_dir) {
  ScopedPathLock index_lock = lock_job_index(jobs_dir);
  ListingCache& cache = listing_cache();
  bool reread = false;
  VELMORA_TRY_ASSIGN(VelmoraJobIndex* index, current_index(jobs_dir, &reread));
  // A summary read from the file may hold other counts than its job's files give (a command
  // that changed the job recounted it its own way); one left in the cache holds them already.
  reread = reread || cache.index_reread_pending;
  cache.index_reread_pending = false;

  // Check every id before anything is changed, as the whole listing fails on one.
  std::vector<fs::path> job_dirs;
  job_dirs.reserve(index->jobs.size());
  for (const VelmoraJobSummary& summary : index->jobs) {
    VELMORA_TRY_ASSIGN(auto job_dir, resolve_job_dir(jobs_dir, summary.id));
    job_dirs.push_back(std::move(job_dir));
  }

  bool changed = false;
  // The summary to change, copying the index first while an earlier answer still holds it.
  auto writable = [&](std::size_t i) -> VelmoraJobSummary& {
    if (cache.index.use_count() > 1) cache.index = std::make_shared<VelmoraJobIndex>(*cache.index);
    index = cache.index.get();
    return index->jobs[i];
  };
  for (std::size_t i = 0; i < index->jobs.size(); ++i) {
    const VelmoraJobSummary& summary = index->jobs[i];
    const fs::path& job_dir = job_dirs[i];
    ScopedPathLock job_lock = lock_job_folder(job_dir);
    JobEntry now = marks_of(job_dir);
    auto known = cache.jobs.find(summary.id);
    // A job with a run going is read each time: what it shows depends on the run.
    const bool live = job_has_live_run(job_dir);
    if (!live && known != cache.jobs.end() && same_files(known->second, now)) {
      if (reread && !(derived_of(summary) == known->second.derived)) {
        apply_derived(writable(i), known->second.derived);
        changed = true;
      }
      continue;
    }
    VelmoraJobSummary recounted = summary;
    recount_from_job_files(recounted, job_dir);
    now.derived = derived_of(recounted);
    if (!(now.derived == derived_of(summary))) {
      writable(i) = std::move(recounted);
      changed = true;
    }
    // The rebuild of a missing translation_files.json writes it: take the marks after.
    JobEntry after = marks_of(job_dir);
    after.derived = std::move(now.derived);
    const std::string& id = index->jobs[i].id;
    if (live) cache.jobs.erase(id);
    else cache.jobs.insert_or_assign(id, std::move(after));
  }

  // Written only when its bytes change (and when there is no file yet).
  const fs::path file = jobs_dir / kIndexFileName;
  if (changed || !cache.index_valid || !cache.index_canonical) {
    VELMORA_TRY(write_job_index(jobs_dir, *index));
    cache.index_mark = mark_of(file);
    cache.index_generation = written_generation(jobs_dir);
    cache.index_valid = true;
    cache.index_canonical = true;
  }
  return SharedJobList(cache.index, &cache.index->jobs);
}

std::expected<std::vector<VelmoraJobSummary>, std::string> refresh_job_index(const std::filesystem::path& jobs_dir) {
  VELMORA_TRY_ASSIGN(SharedJobList jobs, refresh_job_index_shared(jobs_dir));
  return *jobs;
}

std::expected<SharedJobList, std::string> list_velmora_jobs_shared(const app::AppHandle& app,
                                                                   const pdf::PdfTranslationCancelState* cancel_state) {
  VELMORA_TRY_ASSIGN(auto jobs_dir, resolve_jobs_dir(app));
  (void)retry_pending_cleanups(jobs_dir);
  std::vector<std::string> pdf_jobs;
  {
    ScopedPathLock index_lock = lock_job_index(jobs_dir);
    VELMORA_TRY_ASSIGN(VelmoraJobIndex* index, current_index(jobs_dir, nullptr));
    for (const VelmoraJobSummary& s : index->jobs) {
      if (s.format == "pdf") pdf_jobs.push_back(s.id);
    }
  }
  // The repair takes the index lock itself when it rewrites the index.
  std::string_view session_id = cancel_state != nullptr ? std::string_view(cancel_state->session_id()) : "";
  for (const std::string& id : pdf_jobs) (void)pdf::repair_velmora_pdf_job(app, id, session_id);
  return refresh_job_index_shared(jobs_dir);
}

std::expected<std::vector<VelmoraJobSummary>, std::string> list_velmora_jobs(
    const app::AppHandle& app, const pdf::PdfTranslationCancelState* cancel_state) {
  VELMORA_TRY_ASSIGN(SharedJobList jobs, list_velmora_jobs_shared(app, cancel_state));
  return *jobs;
}

}  // namespace velmora::jobs
