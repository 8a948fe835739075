/*
 * Counts claims per translation file and per job folder in one shared table, so readers can tell a
 * running translation from an interrupted one. A claim raises both counts when built and lowers
 * them when destroyed or assigned over, under the mutex the lookups also take. The settle
 * functions for entries and segments look only at statuses, so their caller must first ask whether
 * a run is live.
 */
#include "velmora_jobs/store/live_runs.h"

#include <mutex>
#include <unordered_map>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "velmora_jobs/records/status_words.h"

namespace velmora::jobs {

namespace fs = std::filesystem;

struct StoreLocks::RunTable {
  platform::Mutex mutex;
  std::unordered_map<std::string, int> files GUARDED_BY(mutex);  // "<job folder>\n<id>"
  std::unordered_map<std::string, int> jobs GUARDED_BY(mutex);   // "<job folder>"
};

std::shared_ptr<StoreLocks::RunTable> StoreLocks::make_run_table() { return std::make_shared<RunTable>(); }

namespace {

using Table = StoreLocks::RunTable;

// Normalizing lets "jobs/./a" and "jobs/a" share a count. Relative paths stay relative, so claims
// and lookups must start from the same base.
std::string job_key(const fs::path& job_dir) { return job_dir.lexically_normal().string(); }
std::string file_key(const fs::path& job_dir, std::string_view id) { return job_key(job_dir) + "\n" + std::string(id); }

}  // namespace

LiveRunClaim::LiveRunClaim(const StoreTables& tables, const fs::path& job_dir, std::string_view translation_file_id)
    : table_(tables.locks().runs_), key_(file_key(job_dir, translation_file_id)), job_key_(job_key(job_dir)) {
  Table& t = *table_;
  platform::MutexLock lock(t.mutex);
  ++t.files[key_];
  ++t.jobs[job_key_];
}

LiveRunClaim::LiveRunClaim(LiveRunClaim&& other) noexcept
    : table_(std::move(other.table_)), key_(std::move(other.key_)), job_key_(std::move(other.job_key_)) {
  // A moved-from string may still hold text while table_ is now null, so the key is cleared to
  // make release() return early.
  other.key_.clear();
}

LiveRunClaim& LiveRunClaim::operator=(LiveRunClaim&& other) noexcept {
  if (this != &other) {
    release();
    table_ = std::move(other.table_);
    key_ = std::move(other.key_);
    job_key_ = std::move(other.job_key_);
    other.key_.clear();
  }
  return *this;
}

LiveRunClaim::~LiveRunClaim() { release(); }

void LiveRunClaim::release() {
  // An empty key means no claim is held; a real key has at least the newline in it.
  if (key_.empty()) return;
  Table& t = *table_;
  platform::MutexLock lock(t.mutex);
  // Lookups test for presence, so a count that reaches zero must be erased. With two claims on one
  // file, 2 becomes 1 and the file stays live.
  if (--t.files[key_] <= 0) t.files.erase(key_);
  if (--t.jobs[job_key_] <= 0) t.jobs.erase(job_key_);
  key_.clear();
}

bool has_live_run(const StoreTables& tables, const fs::path& job_dir, std::string_view translation_file_id) {
  Table& t = *tables.locks().runs_;
  platform::MutexLock lock(t.mutex);
  return t.files.contains(file_key(job_dir, translation_file_id));
}

bool job_has_live_run(const StoreTables& tables, const fs::path& job_dir) {
  Table& t = *tables.locks().runs_;
  platform::MutexLock lock(t.mutex);
  return t.jobs.contains(job_key(job_dir));
}

bool settle_interrupted_entries(std::vector<TranslationSegment>& entries) {
  bool changed = false;
  for (TranslationSegment& e : entries) {
    if (e.status != kStatusTranslating) continue;
    e.status = std::string(kStatusPending);
    changed = true;
  }
  return changed;
}

bool settle_interrupted_segments(std::vector<Segment>& segments) {
  bool changed = false;
  for (Segment& s : segments) {
    if (s.status != kStatusTranslating) continue;
    s.status = std::string(kStatusPending);
    changed = true;
  }
  return changed;
}

void settle_interrupted_records(const StoreTables& tables, const fs::path& job_dir,
                                std::vector<VelmoraTranslationFile>& files) {
  for (VelmoraTranslationFile& f : files) {
    if (f.status != kStatusTranslating || has_live_run(tables, job_dir, f.id)) continue;
    // Failures win over completion: of 10 segments, 9 completed and 1 failed gives failed, 10
    // completed gives translated, 6 completed with none failed gives untranslated, as does an
    // empty file.
    if (f.failed_segments > 0) f.status = std::string(kStatusFailed);
    else if (f.segment_count > 0 && f.completed_segments == f.segment_count) f.status = std::string(kStatusTranslated);
    else f.status = std::string(kStatusUntranslated);
  }
}

}  // namespace velmora::jobs
