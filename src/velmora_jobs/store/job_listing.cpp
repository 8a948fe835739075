#include "velmora_jobs/store/job_listing.h"

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <unordered_map>

#include "platform/parallel.h"
#include "platform/replace_file.h"

#include "platform/json/record.h"
#include "velmora_jobs/records/status_words.h"
#include "velmora_jobs/store/atomic_json.h"
#include "velmora_jobs/store/file_marks.h"
#include "velmora_jobs/store/index_rebuild.h"
#include "velmora_jobs/store/index_writes.h"
#include "velmora_jobs/store/list_journal.h"
#include "velmora_jobs/store/live_runs.h"
#include "velmora_jobs/store/write_generations.h"

#include "velmora_jobs/store/job_creation.h"
#include "velmora_jobs/store/job_deletion.h"
#include "velmora_jobs/store/job_summaries.h"
#include "velmora_jobs/store/job_paths.h"
#include "velmora_jobs/store/path_locks.h"
#include "velmora_jobs/store/record_files.h"
#include "velmora_jobs/store/translation_files.h"

namespace velmora::jobs {

namespace fs = std::filesystem;

namespace {

void recount_from_job_files(VelmoraJobSummary& summary, const fs::path& job_dir, const StoreEnvironment& env) {
  if (!path_exists(job_dir)) return;
  auto document = read_document_json(job_dir / kDocumentFileName);
  if (!document) return;
  auto segments = read_segments_json(job_dir / kSegmentsFileName, env.tables);
  if (!segments) return;
  ensure_default_source_file(*document);
  refresh_source_file_stats(*document, *segments);
  auto translation_files = load_translation_files(job_dir, *document, *segments, env);
  if (translation_files) {
    apply_translation_files_to_sources(*document, *translation_files);
    refresh_summary_source_files(summary, *document);
    recount_summary_from_files(summary);
  } else {
    recount_job_summary(summary, *segments);
    refresh_summary_source_files(summary, *document);
  }
}

// Without a recorded listing state (the marks file lost, or the first start of a new version):
// a summary whose job's document and segments are no newer than its updatedAt (every command
// that writes them stamps it just before) already holds what they give its source files; only
// the translation files, which runs change without stamping, are read to finish it as a refresh
// would. False, with nothing changed, when that cannot be told and the job is to be read whole.
bool recount_from_summary(const StoreTables& tables, VelmoraJobSummary& summary, const fs::path& job_dir,
                          const FileMark& document, const FileMark& segments, const FileMark& translation_files) {
  constexpr std::int64_t kWrittenWithin = 2000;  // ms between the stamp and the last file written
  if (!document.present || !segments.present || !translation_files.present || summary.source_files.empty()) {
    return false;
  }
  if (summary.status == kStatusTranslating) return false;
  for (const VelmoraSourceFile& f : summary.source_files) {
    if (f.translating_segments > 0 || f.translation_status == kStatusTranslating) return false;
  }
  std::int64_t stamp = 0;
  const std::string& at = summary.updated_at;
  if (at.empty() || at.size() > 15 || at.find_first_not_of("0123456789") != std::string::npos) return false;
  stamp = std::stoll(at);
  if (std::max(document.mtime_ns, segments.mtime_ns) / 1'000'000 > stamp + kWrittenWithin) return false;
  auto files = read_translation_files(job_dir, tables);
  if (!files) return false;
  VelmoraDocument stored;
  stored.target_lang = summary.target_lang;
  stored.files = std::move(summary.source_files);
  apply_translation_files_to_sources(stored, *files);
  refresh_summary_source_files(summary, stored);
  recount_summary_from_files(summary);
  return true;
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
  std::uint64_t derived_hash = 0;  // of `derived`, as the marks file keeps it
  // Loaded from the marks file: `derived` is left empty, as the index's summary held exactly
  // what `derived_hash` says when it was loaded.
  bool derived_is_summary = false;
};

}  // namespace

// The index as this app last read or wrote it, and the jobs' entries. Used under the index lock.
struct ListingCache::ListingState {
  fs::path jobs_dir;
  std::uint64_t index_generation = 0;
  JournaledMark index_mark;
  bool index_valid = false;
  bool index_canonical = false;  // the file holds exactly what the writer would write for it
  bool index_reread_pending = false;  // read again outside a refresh: its summaries not yet checked
  // Shared with the answers handed out; copied before a change while one is still held.
  std::shared_ptr<VelmoraJobIndex> index = std::make_shared<VelmoraJobIndex>();
  std::unordered_map<std::string, JobEntry> jobs;
  bool marks_dirty = false;  // jobs read since the marks file was written
  bool jobs_loaded_without_marks = false;  // the process found no marks file to start from
};

std::shared_ptr<ListingCache::ListingState> ListingCache::make_listing_state() {
  return std::make_shared<ListingState>();
}

namespace {

using ListingState = ListingCache::ListingState;

// The jobs' marks outlive the process in "jobs/.listing-marks", so the first listing after a
// start need not read every job either: one line per job, its id, the marks of its record
// files and a hash of what was derived from them. A line counts only while the index still
// holds that summary with those derived fields (the hash) and the files still show those marks.
constexpr std::string_view kMarksFileName = ".listing-marks";

// Of the derived fields as they stand in `s` (no copy of its source files' block ids, which
// make up most of a large index).
std::uint64_t summary_derived_hash(const VelmoraJobSummary& s) {
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&](std::uint64_t v) { h = (h ^ v) * 1099511628211ull; };
  auto text = [&](std::string_view t) { mix(std::hash<std::string_view>{}(t)); };
  mix(s.file_count);
  text(s.status);
  mix(s.segment_count);
  mix(s.completed_segments);
  mix(s.failed_segments);
  std::string fields;
  for (const VelmoraSourceFile& f : s.source_files) {
    VelmoraSourceFile head;
    head.id = f.id;
    head.filename = f.filename;
    head.relative_path = f.relative_path;
    head.format = f.format;
    head.source_lang = f.source_lang;
    head.target_lang = f.target_lang;
    head.translation_status = f.translation_status;
    head.segment_count = f.segment_count;
    head.completed_segments = f.completed_segments;
    head.failed_segments = f.failed_segments;
    head.translating_segments = f.translating_segments;
    fields.clear();
    serialize_source_file(fields, head, json::Style::Compact);
    text(fields);
    mix(f.block_ids.hash());
  }
  return h;
}

std::uint64_t derived_hash(const Derived& d) {
  VelmoraJobSummary s;
  s.file_count = d.file_count;
  s.status = d.status;
  s.segment_count = d.segment_count;
  s.completed_segments = d.completed_segments;
  s.failed_segments = d.failed_segments;
  s.source_files = d.source_files;
  return summary_derived_hash(s);
}

// derived_of(s) == d, without copying.
bool holds_derived(const VelmoraJobSummary& s, const Derived& d) {
  return s.file_count == d.file_count && s.status == d.status && s.segment_count == d.segment_count &&
         s.completed_segments == d.completed_segments && s.failed_segments == d.failed_segments &&
         s.source_files == d.source_files;
}

void write_marks_file(const fs::path& jobs_dir, const VelmoraJobIndex& index,
                      const std::unordered_map<std::string, JobEntry>& jobs, const StoreEnvironment& env) {
  std::string text;
  for (const VelmoraJobSummary& s : index.jobs) {
    auto it = jobs.find(s.id);
    if (it == jobs.end()) continue;
    const JobEntry& e = it->second;
    text += s.id;
    for (const FileMark* m :
         {&e.folder, &e.document, &e.segments, &e.translation_files, &e.translation_files_journal}) {
      append_mark_words(text, *m);
    }
    text += ' ' + std::to_string(e.derived_hash) + '\n';
  }
  // Only a cache: a lost or stale file costs one full listing.
  (void)env.env().replace_file(jobs_dir / kMarksFileName, text, files::ReplaceOptions{.sync_folder = false});
}

// The entries of the marks file that still hold for `index`.
// False when there is no marks file.
bool load_marks_file(const StoreTables& tables, const fs::path& jobs_dir, const VelmoraJobIndex& index,
                     std::unordered_map<std::string, JobEntry>& jobs) {
  std::ifstream in(jobs_dir / kMarksFileName);
  if (!in) return false;
  // Every summary's hash side by side first: one after another, the block ids they hash are
  // much of a large library's first listing.
  std::vector<std::uint64_t> hashes(index.jobs.size());
  platform::run_in_parallel(index.jobs.size(), {.min_range = 64}, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) hashes[i] = summary_derived_hash(index.jobs[i]);
  });
  std::unordered_map<std::string_view, std::size_t> by_id;
  for (std::size_t i = 0; i < index.jobs.size(); ++i) by_id.emplace(index.jobs[i].id, i);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string id;
    JobEntry e;
    std::uint64_t hash = 0;
    if (!(words >> id) || !read_mark_words(words, e.folder) || !read_mark_words(words, e.document) ||
        !read_mark_words(words, e.segments) || !read_mark_words(words, e.translation_files) ||
        !read_mark_words(words, e.translation_files_journal) || !(words >> hash)) {
      continue;
    }
    auto it = by_id.find(id);
    if (it == by_id.end()) continue;
    // The summary itself holds the derived fields: not copied (see JobEntry::derived_is_summary).
    if (hashes[it->second] != hash) continue;
    e.derived_hash = hash;
    e.derived_is_summary = true;
    auto job_dir = resolve_job_dir(jobs_dir, id);
    if (!job_dir) continue;
    e.generation = written_generation(tables, *job_dir);
    jobs.insert_or_assign(id, std::move(e));
  }
  return true;
}

JobEntry marks_of(const StoreTables& tables, const fs::path& job_dir) {
  JobEntry e;
  e.generation = written_generation(tables, job_dir);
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

// Under the index lock: the index `cache` keeps, read again only when it was written or
// changed since. `*reread` is set when the file was read again (none: noted for the next refresh).
std::expected<VelmoraJobIndex*, std::string> current_index(const fs::path& jobs_dir, ListingState& cache, bool* reread,
                                                           const StoreEnvironment& env) {
  const StoreTables& tables = env.tables;
  const fs::path file = jobs_dir / kIndexFileName;
  if (cache.index_valid && cache.jobs_dir == jobs_dir &&
      tables.listing().holds_index(jobs_dir, cache.index_mark, cache.index_generation)) {
    return cache.index.get();
  }
  const bool cached = cache.index_valid && cache.jobs_dir == jobs_dir;
  // Written behind the last answer: the file is, or is about to be, what the cache holds.
  if (cached && index_write_pending(tables, jobs_dir, cache.index.get())) return cache.index.get();
  flush_index_write(tables, jobs_dir);
  if (cached) {
    const IndexWriteOutcome last = last_index_write(tables, jobs_dir);
    if (last.written.lock().get() == cache.index.get() &&
        tables.listing().holds_index(jobs_dir, last.mark, last.generation)) {
      cache.index_mark = last.mark;
      cache.index_generation = last.generation;
      return cache.index.get();
    }
  }
  const bool first = cache.jobs_dir != jobs_dir || cache.jobs.empty();
  if (cache.jobs_dir != jobs_dir) {
    cache.jobs.clear();
    cache.jobs_dir = jobs_dir;
  }
  cache.index_valid = false;
  // The list this process already holds (the start-up clean-up read it, or a command wrote it)
  // is taken over, not read or copied again. A file read here is not compared with what the
  // writer would make of it: it is written when a summary changes.
  VELMORA_TRY_ASSIGN(std::shared_ptr<const VelmoraJobIndex> shared, read_job_index_shared(jobs_dir, env));
  const JournaledMark mark = journaled_mark_of(file);
  const std::uint64_t generation = written_generation(tables, jobs_dir);
  cache.index_canonical = mark.file.present;
  if (reread != nullptr) *reread = true;
  else cache.index_reread_pending = true;
  if (first) cache.jobs_loaded_without_marks = !load_marks_file(tables, jobs_dir, *shared, cache.jobs);
  // Never changed while another holder has it (see writable() in the refresh), and not made
  // const (read_job_index_shared).
  cache.index = std::const_pointer_cast<VelmoraJobIndex>(std::move(shared));
  cache.index_mark = mark;
  cache.index_generation = generation;
  cache.index_valid = mark.file.present;
  return cache.index.get();
}

// What a refresh found, written back: the index when its bytes change (and when there is no
// file yet), behind the answer for a large one unless the last write behind failed; then the
// jobs' marks.
std::expected<void, std::string> write_back_listing(const fs::path& jobs_dir, ListingState& cache,
                                                    const VelmoraJobIndex& index, bool changed,
                                                    const StoreEnvironment& env) {
  const fs::path file = jobs_dir / kIndexFileName;
  const std::string failed_behind = take_index_write_failure(env.tables, jobs_dir);
  if (failed_behind.empty() && (changed || !cache.index_canonical) && cache.index_valid &&
      static_cast<std::uint64_t>(cache.index_mark.file.size) >= env.index_write_behind_bytes) {
    schedule_index_write(jobs_dir, cache.index, env);
    cache.index_canonical = true;
  } else if (changed || !cache.index_valid || !cache.index_canonical || !failed_behind.empty()) {
    if (auto written = write_job_index(jobs_dir, index, env); !written) {
      // The file may hold an older list than the cache: read it again next time.
      cache.index_valid = false;
      return std::unexpected(std::move(written).error());
    }
    cache.index_mark = journaled_mark_of(file);
    cache.index_generation = written_generation(env.tables, jobs_dir);
    cache.index_valid = true;
    cache.index_canonical = true;
  }
  if (cache.marks_dirty) {
    write_marks_file(jobs_dir, index, cache.jobs, env);
    cache.marks_dirty = false;
  }
  return {};
}

}  // namespace

std::expected<SharedJobList, std::string> refresh_job_index_shared(const std::filesystem::path& jobs_dir,
                                                                   const StoreEnvironment& env) {
  const StoreTables& tables = env.tables;
  ScopedPathLock index_lock = lock_job_index(tables, jobs_dir);
  ListingState& cache = *tables.listing().listing_;
  bool reread = false;
  VELMORA_TRY_ASSIGN(VelmoraJobIndex * index, current_index(jobs_dir, cache, &reread, env));
  // A summary read from the file may hold other counts than its job's files give (a command
  // that changed the job recounted it its own way); one left in the cache holds them already.
  reread = reread || cache.index_reread_pending;
  cache.index_reread_pending = false;

  // A job folder the index lacks is listed again (its entry lost to a damaged journal line).
  if (std::vector<VelmoraJobSummary> unlisted = summaries_of_unlisted_folders(jobs_dir, *index, tables);
      !unlisted.empty()) {
    if (cache.index.use_count() > 1) cache.index = std::make_shared<VelmoraJobIndex>(*cache.index);
    index = cache.index.get();
    for (VelmoraJobSummary& summary : unlisted) upsert_job_summary(*index, std::move(summary));
    reread = true;
    cache.index_canonical = false;
  }

  // Check every id before anything is changed, as the whole listing fails on one.
  std::vector<fs::path> job_dirs;
  job_dirs.reserve(index->jobs.size());
  for (const VelmoraJobSummary& summary : index->jobs) {
    VELMORA_TRY_ASSIGN(auto job_dir, resolve_job_dir(jobs_dir, summary.id));
    job_dirs.push_back(std::move(job_dir));
  }

  // Every job's marks taken side by side first, and, after a read of the index, the hashes of
  // its summaries' block ids (the largest part of them) worked out: in a row, one job at a
  // time, they are most of a large library's listing. The marks only tell which jobs to look
  // at again: such a job is marked afresh under its lock below.
  std::vector<JobEntry> seen(index->jobs.size());
  platform::run_in_parallel(index->jobs.size(), {.min_range = 256}, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      seen[i] = marks_of(tables, job_dirs[i]);
      if (!reread) continue;
      for (const VelmoraSourceFile& f : index->jobs[i].source_files) (void)f.block_ids.hash();
    }
  });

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
    ScopedPathLock job_lock = lock_job_folder(tables, job_dir);
    auto known = cache.jobs.find(summary.id);
    // A job with a run going is read each time: what it shows depends on the run.
    const bool live = job_has_live_run(tables, job_dir);
    if (!live && known != cache.jobs.end() && same_files(known->second, seen[i])) {
      if (!reread) continue;
      if (known->second.derived_is_summary) {
        // A summary changed since without its files: read the job again.
        if (summary_derived_hash(summary) == known->second.derived_hash) continue;
      } else {
        if (!holds_derived(summary, known->second.derived)) {
          apply_derived(writable(i), known->second.derived);
          changed = true;
        }
        continue;
      }
    }
    JobEntry now = marks_of(tables, job_dir);
    VelmoraJobSummary recounted = summary;
    const bool unrecorded = cache.jobs_loaded_without_marks && known == cache.jobs.end();
    if (live || !unrecorded ||
        !recount_from_summary(tables, recounted, job_dir, now.document, now.segments, now.translation_files)) {
      recount_from_job_files(recounted, job_dir, env);
    }
    now.derived = derived_of(recounted);
    if (!holds_derived(summary, now.derived)) {
      writable(i) = std::move(recounted);
      changed = true;
    }
    // The rebuild of a missing translation_files.json writes it: take the marks after.
    JobEntry after = marks_of(tables, job_dir);
    after.derived = std::move(now.derived);
    after.derived_hash = derived_hash(after.derived);
    const std::string& id = index->jobs[i].id;
    if (live) cache.jobs.erase(id);
    else cache.jobs.insert_or_assign(id, std::move(after));
    cache.marks_dirty = true;
  }

  VELMORA_TRY(write_back_listing(jobs_dir, cache, *index, changed, env));
  return SharedJobList(cache.index, &cache.index->jobs);
}

std::expected<std::vector<VelmoraJobSummary>, std::string> refresh_job_index(const std::filesystem::path& jobs_dir,
                                                                             const StoreEnvironment& env) {
  VELMORA_TRY_ASSIGN(SharedJobList jobs, refresh_job_index_shared(jobs_dir, env));
  return *jobs;
}

std::expected<SharedJobList, std::string> list_velmora_jobs_shared(const commands::AppHandle& app,
                                                                   const PdfJobHooks* pdf_hooks,
                                                                   const StoreEnvironment& env) {
  VELMORA_TRY_ASSIGN(auto jobs_dir, resolve_jobs_dir(app));
  // The listing answers anyway: a clean-up that fails again stays in its file for the next try.
  (void)retry_pending_cleanups(jobs_dir, env);
  std::vector<std::string> pdf_jobs;
  {
    ScopedPathLock index_lock = lock_job_index(env.tables, jobs_dir);
    VELMORA_TRY_ASSIGN(VelmoraJobIndex * index, current_index(jobs_dir, *env.tables.listing().listing_, nullptr, env));
    for (const VelmoraJobSummary& s : index->jobs) {
      if (s.format == "pdf") pdf_jobs.push_back(s.id);
    }
  }
  // The repair takes the index lock itself when it rewrites the index.
  if (pdf_hooks != nullptr && pdf_hooks->repair_job) {
    for (const std::string& id : pdf_jobs) pdf_hooks->repair_job(app, id);
  }
  return refresh_job_index_shared(jobs_dir, env);
}

std::expected<std::vector<VelmoraJobSummary>, std::string> list_velmora_jobs(const commands::AppHandle& app,
                                                                             const PdfJobHooks* pdf_hooks,
                                                                             const StoreEnvironment& env) {
  VELMORA_TRY_ASSIGN(SharedJobList jobs, list_velmora_jobs_shared(app, pdf_hooks, env));
  return *jobs;
}

}  // namespace velmora::jobs
