// run_steps.h: the steps every kind of text run shares: selecting the pending segments, marking
// a batch's entries in the run's working list, and writing the translation file.
//
// The working list is a run's own copy of a translation file's entries; the marking steps change
// it in place and every write stores it whole. The steps keep no state and take no lock of their
// own; persist_run_translation_segments writes under the job folder's lock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/environment.h"
#include "velmora_jobs/store/store_environment.h"
#include "rwkv_api/run_registry.h"
#include "velmora_jobs/records/segment.h"
#include "velmora_jobs/records/translation_file.h"
#include "velmora_jobs/records/translation_segment.h"
#include "velmora_jobs/store/live_runs.h"
#include "velmora_jobs/store/live_translation_file.h"

namespace velmora::rwkv_api {

using SegmentIdSet = std::unordered_set<std::string>;

SegmentIdSet collect_segment_id_set(std::span<const std::string> ids);

// Copies of the segments, in the job's order, that are asked for, not "skipped", not blank,
// and whose first entry in the working list exists and is not "skipped".
std::vector<jobs::Segment> collect_pending_segments(std::span<const jobs::Segment> segments,
                                                    const SegmentIdSet& requested,
                                                    std::span<const jobs::TranslationSegment> working);

// Every entry of a batch id: "translating", no text, no error.
void mark_batch_segments_translating(std::vector<jobs::TranslationSegment>& working,
                                     std::span<const std::string> batch_ids);
// The i-th translation to the i-th id (the shorter list decides; a repeated id's later pair
// wins): "done" with the text as received, no error.
void apply_batch_translations(std::vector<jobs::TranslationSegment>& working, std::span<const std::string> batch_ids,
                              std::span<const std::string> translations);
// Every entry of a batch id: "failed" with `error`; its text is left as it is.
void mark_batch_segments_failed(std::vector<jobs::TranslationSegment>& working, std::span<const std::string> batch_ids,
                                std::string_view error);

struct PersistedTranslation {
  jobs::VelmoraTranslationFile translation_file;
  std::vector<jobs::TranslationSegment> segments;
};

// Writes `segments` to translations/<id>.json, then the record of `translation_file_id`,
// recounted from them, into translation_files.json, both under the job folder's lock. The
// record keeps its id and its language (a run in another language than its file's would
// otherwise rename the record away from its segment file). Fails with
// "译文文件不存在，无法保存翻译运行状态。" (nothing written) when the record is missing, or with the
// store's message; a failure of the second write leaves the first written.
// `target_lang` is what the run asked for; see the note above on why the record keeps its own.
// Stamped and written through `env`.
std::expected<PersistedTranslation, std::string> persist_run_translation_segments(
    const std::filesystem::path& job_dir, std::string_view translation_file_id, std::string_view target_lang,
    std::vector<jobs::TranslationSegment> segments, const jobs::StoreEnvironment& env);

// One batch step as stored: the record as recounted and what changed in the list.
struct BatchCommit {
  jobs::VelmoraTranslationFile translation_file;
  RunListChange change;
};

// The translation file as a run writes it. Each step runs under the job folder's lock on the
// entries as they are on disk at that moment and writes only the entries of its batch (appended
// to the file's journal), so an edit saved meanwhile is never overwritten: an entry that
// changed since the run selected it is not marked, and one that is no longer "translating"
// when its batch returns keeps what it holds, the model's text going to its history. The run
// holds its file (live_runs.h) from start() until it is destroyed; finish() and put_back()
// write both lists whole, folding the journals away. A batch step costs what the batch holds:
// the entries are found through an index by id and the record is recounted from running counts,
// both rebuilt only when someone else wrote the file; it hands back only the entries it touched
// (the whole list after such an outside write) for the run's status snapshot.
class RunTranslationWriter {
 public:
  // Reads the entries ("译文文件不存在，无法保存翻译运行状态。" when the record is missing, nothing
  // written), settles entries left "translating" by a run that no longer exists, and writes the
  // file once with its record recounted. Every time and write of the writer goes through `env`,
  // whose environment and tables outlive it.
  static std::expected<std::pair<RunTranslationWriter, PersistedTranslation>, std::string> start(
      const std::filesystem::path& job_dir, std::string_view translation_file_id, const jobs::StoreEnvironment& env);

  const std::vector<jobs::TranslationSegment>& entries() const;
  // The entries of these segments as they are now are what mark_translating() expects to find.
  void remember_selection(std::span<const jobs::Segment> pending);

  std::expected<BatchCommit, std::string> mark_translating(std::span<const std::string> batch_ids);
  std::expected<BatchCommit, std::string> apply(std::span<const std::string> batch_ids,
                                                std::span<const std::string> translations, std::string_view run_id);
  // The batch's entries still "translating" back to the translation they held when the run
  // selected them, or "failed" with `error` when they held none, then finish().
  std::expected<PersistedTranslation, std::string> fail(std::span<const std::string> batch_ids, std::string_view error);
  // The in-flight entries still "translating" back to "pending", or to the translation they held
  // when the run selected them, then finish().
  std::expected<PersistedTranslation, std::string> put_back(std::span<const std::string> in_flight_ids);
  // Writes both lists whole; answers the record as written.
  std::expected<jobs::VelmoraTranslationFile, std::string> finish();

 private:
  // What the record counts, kept up to date entry by entry.
  struct Tally {
    std::uint64_t counted = 0;
    std::uint64_t completed = 0;
    std::uint64_t failed = 0;
    std::uint64_t translating = 0;
    void add(const jobs::TranslationSegment& entry, int sign);
  };

  RunTranslationWriter(std::filesystem::path job_dir, std::string id, jobs::LiveTranslationFile file,
                       const jobs::StoreEnvironment& env);
  jobs::StoreEnvironment store() const { return jobs::store_environment(*env_, *tables_); }
  template <class Change>
  std::expected<BatchCommit, std::string> change_batch(std::span<const std::string> ids, Change&& change);
  // Catches up with the files; after an outside change rebuilds the index and the counts.
  std::expected<void, std::string> catch_up(const jobs::ScopedPathLock& lock);
  void reindex();
  // Gives a "translating" entry back the translation it held when selected; false when it had none.
  bool restore_held(jobs::TranslationSegment& entry) const;
  std::expected<PersistedTranslation, std::string> finish_with_entries();
  jobs::VelmoraTranslationFile recount() const;

  std::filesystem::path job_dir_;
  std::string id_;
  const platform::Environment* env_;
  const jobs::StoreTables* tables_;
  jobs::LiveTranslationFile file_;
  jobs::LiveRunClaim claim_;
  std::unordered_map<std::string, jobs::TranslationSegment> selected_;
  std::unordered_map<std::string, std::vector<std::size_t>> positions_;  // id -> entries, in order
  Tally tally_;
  bool list_stale_ = false;  // the status snapshot's list predates an outside change
};

}  // namespace velmora::rwkv_api
