/*
 * Chooses the segments a run has to translate and carries each batch's result into the segment
 * list and the stored files. The free functions work on a list the caller holds and save it whole
 * through persist_run_translation_segments. RunTranslationWriter keeps the file open across
 * batches: after start and remember_selection, each batch goes through mark_translating and then
 * apply, fail or put_back, and finish writes the file whole. Its batch steps all pass through
 * change_batch, which takes the job folder's lock, picks up what others wrote, changes the entries
 * and appends them. The positions, the running counts and the copies taken at selection have to
 * match the live list for this to work.
 */
#include "rwkv_api/run_steps.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "platform/unicode.h"
#include "velmora_jobs/records/status_words.h"
#include "velmora_jobs/store/job_paths.h"
#include "velmora_jobs/store/path_locks.h"
#include "velmora_jobs/store/translation_files.h"

namespace velmora::rwkv_api {

namespace {

constexpr std::string_view kSkipped = "skipped";

}  // namespace

SegmentIdSet collect_segment_id_set(std::span<const std::string> ids) { return SegmentIdSet(ids.begin(), ids.end()); }

// Answers copies in the order of `segments`, not of the request. A segment whose entry is already
// done still qualifies, so asking for it by id translates it again.
std::vector<jobs::Segment> collect_pending_segments(std::span<const jobs::Segment> segments,
                                                    const SegmentIdSet& requested,
                                                    std::span<const jobs::TranslationSegment> working) {
  std::vector<jobs::Segment> pending;
  // An empty request selects nothing; it doesn't stand for "all segments".
  if (requested.empty()) return pending;
  pending.reserve(std::min(requested.size(), segments.size()));
  // The first entry of each id decides.
  std::unordered_map<std::string_view, const jobs::TranslationSegment*> first_entry;
  // Keys and pointers refer into `working`, which stays unchanged for the whole call. try_emplace
  // ignores later duplicates: for entries "skipped" and "pending" of one id, the segment counts as
  // skipped.
  first_entry.reserve(working.size());
  for (const jobs::TranslationSegment& entry : working) first_entry.try_emplace(entry.source_segment_id, &entry);

  for (const jobs::Segment& segment : segments) {
    if (!requested.contains(segment.id)) continue;
    if (segment.status == kSkipped) continue;
    if (unicode::is_blank(segment.source_text)) continue;
    // A segment without an entry in the working list is passed over, because there would be
    // nowhere to put its result.
    auto it = first_entry.find(segment.id);
    if (it == first_entry.end() || it->second->status == kSkipped) continue;
    pending.push_back(segment);
  }
  return pending;
}

// Touches each entry with a matching id, duplicates included. The old text and error are cleared,
// so an entry in flight doesn't show the result of an earlier attempt.
void mark_batch_segments_translating(std::vector<jobs::TranslationSegment>& working,
                                     std::span<const std::string> batch_ids) {
  const SegmentIdSet ids(batch_ids.begin(), batch_ids.end());
  for (jobs::TranslationSegment& entry : working) {
    if (!ids.contains(entry.source_segment_id)) continue;
    entry.status = "translating";
    entry.translated_text.reset();
    entry.error.reset();
  }
}

// Pairs ids and translations by index. Ids beyond the shorter of the two lists get no pair, and
// their entries stay as they are: ids a, b, c with two translations finish a and b and leave c
// translating if it was marked so.
void apply_batch_translations(std::vector<jobs::TranslationSegment>& working, std::span<const std::string> batch_ids,
                              std::span<const std::string> translations) {
  std::unordered_map<std::string_view, std::string_view> pairs;
  const std::size_t n = std::min(batch_ids.size(), translations.size());
  // The views point into the caller's strings, which outlive the map. For an id named twice the
  // later translation wins.
  for (std::size_t i = 0; i < n; ++i) pairs.insert_or_assign(batch_ids[i], translations[i]);
  for (jobs::TranslationSegment& entry : working) {
    auto it = pairs.find(entry.source_segment_id);
    if (it == pairs.end()) continue;
    entry.status = "done";
    entry.translated_text = std::string(it->second);
    entry.error.reset();
  }
}

void mark_batch_segments_failed(std::vector<jobs::TranslationSegment>& working, std::span<const std::string> batch_ids,
                                std::string_view error) {
  const SegmentIdSet ids(batch_ids.begin(), batch_ids.end());
  for (jobs::TranslationSegment& entry : working) {
    if (!ids.contains(entry.source_segment_id)) continue;
    entry.status = "failed";
    // Unlike the other two steps this one leaves translated_text alone; after
    // mark_batch_segments_translating it is already empty.
    entry.error = std::string(error);
  }
}

// Saves the segment list and the matching file record in one update_translation_files call, and
// answers both as written.
std::expected<PersistedTranslation, std::string> persist_run_translation_segments(
    const std::filesystem::path& job_dir, std::string_view translation_file_id, std::string_view target_lang,
    std::vector<jobs::TranslationSegment> segments, const jobs::StoreEnvironment& env) {
  // The run's language goes into its requests; the record stays the file's own (see header).
  (void)target_lang;
  jobs::VelmoraTranslationFile rebuilt;
  auto written = jobs::update_translation_files(
      job_dir,
      [&](std::vector<jobs::VelmoraTranslationFile>& files) -> std::expected<void, std::string> {
        jobs::VelmoraTranslationFile* found = nullptr;
        for (jobs::VelmoraTranslationFile& file : files) {
          if (file.id == translation_file_id) {
            found = &file;
            break;
          }
        }
        // Checked before the segments are written, so an unknown file id leaves no segment list
        // without a record.
        if (found == nullptr) return std::unexpected(std::string("译文文件不存在，无法保存翻译运行状态。"));
        // The segments go first: if that write fails, the error leaves the callback before the
        // record is replaced, and its counts can't run ahead of the stored list.
        if (auto ok = jobs::write_translation_segments(job_dir, translation_file_id, segments, env); !ok) {
          return std::unexpected(std::move(ok).error());
        }
        rebuilt = jobs::build_translation_file_record(found->source_file_id, found->target_lang, segments, env.env());
        // The record is built anew from the segments, so the existing id has to be put back for
        // later lookups to find it.
        rebuilt.id = found->id;
        *found = rebuilt;
        return {};
      },
      env);
  if (!written) return std::unexpected(std::move(written).error());
  // The callback used `segments` by reference, so it can be moved away only now that the update
  // has returned.
  return PersistedTranslation{std::move(rebuilt), std::move(segments)};
}

namespace {

constexpr std::string_view kRecordMissing = "译文文件不存在，无法保存翻译运行状态。";
// The reason of a history entry that keeps a model's text the user's edit won over.
constexpr std::string_view kHistoryReasonRunTranslation = "run-translation";

// Compares just what a run or an edit of the text changes. A new history entry alone doesn't count
// as a difference.
bool same_content(const jobs::TranslationSegment& a, const jobs::TranslationSegment& b) {
  return a.status == b.status && a.translated_text == b.translated_text && a.error == b.error;
}

}  // namespace

// Keeps the counts current without going through the list again. The numbers are unsigned, so an
// entry has to be taken out with exactly the content it was added with; change_batch therefore
// subtracts before a change and adds after it.
void RunTranslationWriter::Tally::add(const jobs::TranslationSegment& entry, int sign) {
  const auto step = [sign](std::uint64_t& n) { n = sign > 0 ? n + 1 : n - 1; };
  if (entry.status != jobs::kStatusSkipped) step(counted);
  if (jobs::is_finished_status(entry.status)) step(completed);
  if (jobs::is_failed_status(entry.status)) step(failed);
  if (entry.status == jobs::kStatusTranslating) step(translating);
}

// The environment and the tables are kept as pointers, so both have to outlive the writer.
RunTranslationWriter::RunTranslationWriter(std::filesystem::path job_dir, std::string id,
                                           jobs::LiveTranslationFile file, const jobs::StoreEnvironment& env)
    : job_dir_(std::move(job_dir)),
      id_(std::move(id)),
      env_(&env.env()),
      tables_(&env.tables),
      file_(std::move(file)) {}

// One lock spans opening, settling and the first whole write, so anyone else who takes the
// folder's lock sees the file either before or after all of it.
std::expected<std::pair<RunTranslationWriter, PersistedTranslation>, std::string> RunTranslationWriter::start(
    const std::filesystem::path& job_dir, std::string_view translation_file_id, const jobs::StoreEnvironment& env) {
  jobs::ScopedPathLock lock = jobs::lock_job_folder(env.tables, job_dir);
  auto file = jobs::LiveTranslationFile::open(lock, job_dir, translation_file_id, env.tables);
  if (!file) return std::unexpected(std::move(file).error());
  if (file->record() == nullptr) return std::unexpected(std::string(kRecordMissing));
  // With no other run on the file, "translating" entries were left by one that is gone.
  if (!jobs::has_live_run(env.tables, job_dir, translation_file_id)) jobs::settle_interrupted_entries(file->entries());
  RunTranslationWriter writer(job_dir, std::string(translation_file_id), std::move(*file), env);
  // The claim comes after the has_live_run check, which is meant to ask about other runs and not
  // this one.
  writer.claim_ = jobs::LiveRunClaim(env.tables, job_dir, writer.id_);
  // Runs after the leftovers were settled, so that the counts and the record below describe the
  // settled entries.
  writer.reindex();
  const jobs::VelmoraTranslationFile record = writer.recount();
  if (auto r = writer.file_.write_whole(lock, record, env); !r) return std::unexpected(r.error());
  // The caller receives the full list from here, so the first batch can answer with single
  // entries; reindex had set the mark.
  writer.list_stale_ = false;
  // Both copies have to be made before the next line moves the writer away.
  PersistedTranslation stored{record, writer.file_.entries()};
  return std::pair<RunTranslationWriter, PersistedTranslation>(std::move(writer), std::move(stored));
}

const std::vector<jobs::TranslationSegment>& RunTranslationWriter::entries() const {
  return const_cast<jobs::LiveTranslationFile&>(file_).entries();
}

// Copies the entries as they are when the run takes them, and has to run before mark_translating,
// which refuses entries it finds no copy for. A copy once taken is not overwritten, so a second
// call only adds ids. restore_held later brings back text from these copies.
void RunTranslationWriter::remember_selection(std::span<const jobs::Segment> pending) {
  SegmentIdSet ids;
  for (const jobs::Segment& s : pending) ids.insert(s.id);
  for (const jobs::TranslationSegment& e : entries()) {
    if (ids.contains(e.source_segment_id)) selected_.try_emplace(e.source_segment_id, e);
  }
}

// Rebuilds positions and counts from the list. Needed whenever the list was replaced from outside,
// as old positions could then point at other segments.
void RunTranslationWriter::reindex() {
  const std::vector<jobs::TranslationSegment>& list = entries();
  positions_.clear();
  positions_.reserve(list.size());
  tally_ = Tally{};
  for (std::size_t i = 0; i < list.size(); ++i) {
    // An id may occur more than once: for the list a, b, a the positions are a: 0 and 2, b: 1, and
    // a batch naming a changes both.
    positions_[list[i].source_segment_id].push_back(i);
    tally_.add(list[i], +1);
  }
  // Positions handed out earlier may no longer fit the caller's list, so the next commit carries
  // the whole list.
  list_stale_ = true;
}

// Has to run under the folder's lock before entries are changed, otherwise a batch would work on a
// list that someone else has since rewritten. The record is checked each time because the file may
// have been removed between batches.
std::expected<void, std::string> RunTranslationWriter::catch_up(const jobs::ScopedPathLock& lock) {
  auto outside = file_.refresh(lock);
  if (!outside) return std::unexpected(std::move(outside).error());
  if (*outside) reindex();
  if (file_.record() == nullptr) return std::unexpected(std::string(kRecordMissing));
  return {};
}

// Needs a record to exist and doesn't check for it; start and catch_up make sure of that. Identity
// and language come from the stored record, the numbers from the tally, so the cost doesn't grow
// with the list.
jobs::VelmoraTranslationFile RunTranslationWriter::recount() const {
  const jobs::VelmoraTranslationFile* found = file_.record();
  jobs::VelmoraTranslationFile rebuilt;
  rebuilt.id = found->id;
  rebuilt.source_file_id = found->source_file_id;
  rebuilt.target_lang = found->target_lang;
  // The rules of translation_counts_from_segments, from the running counts.
  jobs::TranslationCounts counts{tally_.counted, tally_.completed, tally_.failed, {}};
  // The order decides: work in flight outranks failures, and failures outrank completion. With 10
  // counted, 7 completed and 1 failed the file is failed; with 10 of 10 completed it is
  // translated. With nothing counted it is untranslated, since 0 of 0 is not accepted as complete.
  if (tally_.translating > 0) counts.status = jobs::kStatusTranslating;
  else if (tally_.failed > 0) counts.status = jobs::kStatusFailed;
  else if (tally_.counted > 0 && tally_.completed == tally_.counted) counts.status = jobs::kStatusTranslated;
  else counts.status = jobs::kStatusUntranslated;
  jobs::apply_translation_counts(rebuilt, counts);
  rebuilt.updated_at = env_->unix_ms_text();
  return rebuilt;
}

// The callback changes an entry and returns true, or returns false and has to leave the entry
// untouched, since a refused entry is neither appended nor reported.
template <class Change>
std::expected<BatchCommit, std::string> RunTranslationWriter::change_batch(std::span<const std::string> ids,
                                                                           Change&& change) {
  jobs::ScopedPathLock lock = jobs::lock_job_folder(*tables_, job_dir_);
  if (auto r = catch_up(lock); !r) return std::unexpected(r.error());
  // The entries of the batch in file order, each once (a batch may name an id twice).
  std::vector<std::size_t> touched;
  for (const std::string& id : ids) {
    // Ids that are no longer in the list are passed over, for instance after the file was
    // rewritten without them.
    auto it = positions_.find(id);
    if (it != positions_.end()) touched.insert(touched.end(), it->second.begin(), it->second.end());
  }
  // For ids x, y, x at positions 4 and 1 this turns 4, 1, 4 into 1, 4. Without it the callback
  // would run twice on one entry, and apply could add the same history entry twice.
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());

  std::vector<jobs::TranslationSegment>& list = file_.entries();
  std::vector<jobs::TranslationSegment> changed;
  std::vector<std::size_t> changed_at;
  for (std::size_t i : touched) {
    // Taken out and put back even when the callback refuses; the two steps then cancel out.
    tally_.add(list[i], -1);
    const bool did = change(list[i]);
    tally_.add(list[i], +1);
    if (!did) continue;
    changed.push_back(list[i]);
    changed_at.push_back(i);
  }
  BatchCommit commit{recount(), {}};
  // Sent even when no entry changed, so the record with its new time is still handed to the file.
  if (auto r = file_.append(lock, changed, commit.translation_file); !r) return std::unexpected(r.error());
  // Looked at after the append succeeded: an error above leaves the mark set, and the whole list
  // is still due with the next commit. The whole list already contains this batch's changes.
  if (list_stale_) {
    commit.change.whole = list;
    list_stale_ = false;
  } else {
    commit.change.entries.reserve(changed.size());
    // The entries can be moved out because the append no longer needs them.
    for (std::size_t k = 0; k < changed.size(); ++k)
      commit.change.entries.emplace_back(changed_at[k], std::move(changed[k]));
  }
  return commit;
}

// Takes an entry only if its status, text and error still equal the copy from remember_selection.
// An entry the user edited in between keeps the edit and isn't marked, which apply later
// recognises by its status.
std::expected<BatchCommit, std::string> RunTranslationWriter::mark_translating(std::span<const std::string> batch_ids) {
  return change_batch(batch_ids, [&](jobs::TranslationSegment& entry) {
    auto it = selected_.find(entry.source_segment_id);
    if (it == selected_.end() || !same_content(entry, it->second)) return false;  // changed since
    entry.status = std::string(jobs::kStatusTranslating);
    entry.translated_text.reset();
    entry.error.reset();
    return true;
  });
}

// An entry still marked translating takes the model's text as its result. With any other status
// the entry stays as it is and the text goes to its history.
std::expected<BatchCommit, std::string> RunTranslationWriter::apply(std::span<const std::string> batch_ids,
                                                                    std::span<const std::string> translations,
                                                                    std::string_view run_id) {
  std::unordered_map<std::string_view, std::string_view> pairs;
  const std::size_t n = std::min(batch_ids.size(), translations.size());
  for (std::size_t i = 0; i < n; ++i) pairs.insert_or_assign(batch_ids[i], translations[i]);
  return change_batch(batch_ids, [&](jobs::TranslationSegment& entry) {
    auto it = pairs.find(entry.source_segment_id);
    // Ids beyond the shorter list have no translation; their entries stay in flight until fail or
    // put_back names them.
    if (it == pairs.end()) return false;
    if (entry.status == jobs::kStatusTranslating) {
      entry.status = std::string(jobs::kStatusDone);
      entry.translated_text = std::string(it->second);
      entry.error.reset();
      return true;
    }
    // Edited while the batch was out: the edit stays, the model's text is kept behind it.
    if (unicode::is_blank(it->second)) return false;
    // One time value serves both the id and created_at: segment "s7" at "1000" gets the id
    // "s7-history-1000".
    const std::string created_at = env_->unix_ms_text();
    jobs::TranslationHistoryEntry h;
    h.id = entry.source_segment_id + "-history-" + created_at;
    h.run_id = std::string(run_id);
    // The history keeps the trimmed text, while the branch above stores the translation exactly as
    // it came.
    h.translated_text = std::string(unicode::trim(it->second));
    h.created_at = created_at;
    h.target_lang = entry.target_lang;
    h.reason = std::string(kHistoryReasonRunTranslation);
    entry.translation_history.push_back(std::move(h));
    // Counts as a change although status and text are the same, so that the longer history is
    // written and reported.
    return true;
  });
}

bool RunTranslationWriter::restore_held(jobs::TranslationSegment& entry) const {
  // An entry that had a translation (a forced run over finished or edited text) keeps it: only
  // the model's new answer is dropped, never the text the user had.
  auto it = selected_.find(entry.source_segment_id);
  // A copy taken while the entry was itself translating is not used, since restoring it would
  // leave the entry in flight with no run working on it. Without held text the answer is false,
  // and the caller picks failed or pending.
  if (it == selected_.end() || it->second.status == jobs::kStatusTranslating || !it->second.translated_text.has_value())
    return false;
  entry.status = it->second.status;
  entry.translated_text = it->second.translated_text;
  entry.error = it->second.error;
  return true;
}

// Affects entries still in flight, so edits made meanwhile stay. An entry whose earlier text is
// restored gets its earlier status and error back; the new error is not recorded on it.
std::expected<PersistedTranslation, std::string> RunTranslationWriter::fail(std::span<const std::string> batch_ids,
                                                                            std::string_view error) {
  auto failed = change_batch(batch_ids, [&](jobs::TranslationSegment& entry) {
    if (entry.status != jobs::kStatusTranslating) return false;
    // A failure, like a stop, never takes away the text the entry held when the run took it.
    if (restore_held(entry)) return true;
    entry.status = std::string(jobs::kStatusFailed);
    entry.error = std::string(error);
    return true;
  });
  if (!failed) return std::unexpected(std::move(failed).error());
  return finish_with_entries();
}

// The counterpart of fail for a stopped run: entries without earlier text return to pending and
// can be selected again. A batch that was already applied is left alone, because its entries are
// no longer translating.
std::expected<PersistedTranslation, std::string> RunTranslationWriter::put_back(
    std::span<const std::string> in_flight_ids) {
  auto back = change_batch(in_flight_ids, [&](jobs::TranslationSegment& entry) {
    if (entry.status != jobs::kStatusTranslating) return false;
    if (restore_held(entry)) return true;
    entry.status = std::string(jobs::kStatusPending);
    entry.translated_text.reset();
    entry.error.reset();
    return true;
  });
  if (!back) return std::unexpected(std::move(back).error());
  return finish_with_entries();
}

// change_batch has released the lock by now and finish takes it again, so a write by someone else
// in between is picked up before the whole list goes out.
std::expected<PersistedTranslation, std::string> RunTranslationWriter::finish_with_entries() {
  auto record = finish();
  if (!record) return std::unexpected(std::move(record).error());
  // Cleared here and not in finish, because finish answers just the record and its caller would
  // still lack the list.
  list_stale_ = false;
  return PersistedTranslation{std::move(*record), entries()};
}

// Writes the full list and record in place of another append. The counts are taken after catch_up,
// so they include entries changed by others since the last batch.
std::expected<jobs::VelmoraTranslationFile, std::string> RunTranslationWriter::finish() {
  jobs::ScopedPathLock lock = jobs::lock_job_folder(*tables_, job_dir_);
  if (auto r = catch_up(lock); !r) return std::unexpected(r.error());
  jobs::VelmoraTranslationFile record = recount();
  if (auto r = file_.write_whole(lock, record, store()); !r) return std::unexpected(r.error());
  return record;
}

}  // namespace velmora::rwkv_api
