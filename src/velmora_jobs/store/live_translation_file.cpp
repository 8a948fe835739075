/*
 * Keeps one translation file's entries and its job's record list in memory, in step with two JSON
 * files and their journals. Opening reads both whole and marks how far it got; a refresh compares
 * the marks with the disk and folds in just the new journal lines when it can. Appending or
 * rewriting then moves the marks past this object's own writes. Refresh first, under the same hold
 * of the job lock, or lines others appended would be skipped or overwritten.
 */
#include "velmora_jobs/store/live_translation_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>

#include "platform/json/record.h"
#include "velmora_jobs/store/atomic_json.h"
#include "velmora_jobs/store/file_marks.h"
#include "velmora_jobs/store/job_paths.h"
#include "velmora_jobs/store/list_journal.h"
#include "velmora_jobs/store/record_files.h"
#include "velmora_jobs/store/translation_files.h"

namespace velmora::jobs {

namespace fs = std::filesystem;

namespace {

// What a list file looked like when this view last read it, and where its journal ended.
struct Mark {
  // False until a read succeeds, which makes catch_up() read everything.
  bool valid = false;
  FileMark file;
  // Byte offset in the journal from which the next catch-up reads.
  std::uint64_t journal_end = 0;
};

// A journal that cannot be stat'ed counts as 0 bytes: nothing new if none was read before, a
// shrunken journal otherwise.
std::uint64_t journal_bytes(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// One journaled list file: its records and the mark of what was read.
template <class T>
struct ListView {
  fs::path file;
  std::vector<T> items;
  Mark mark;
  bool absent_ok = false;  // translation_files.json: absent reads as empty

  // The same keys the readers in record_files.cpp fold by; with another key this view would differ
  // from theirs.
  static const std::string& key(const T& item) {
    if constexpr (std::is_same_v<T, TranslationSegment>) return item.source_segment_id;
    else return item.id;
  }

  // Statuses stay as stored: unlike read_translation_segments_json, this does not settle
  // "translating" entries.
  std::expected<void, std::string> read_whole() {
    Mark m;
    // Taken before the read, so a file replaced meanwhile no longer matches the mark and the next
    // catch_up() reads it again.
    m.file = mark_of(file);
    if (!m.file.present) {
      if (absent_ok) {
        items.clear();
        mark = Mark{};
        mark.valid = true;
        return {};
      }
    }
    auto list = read_json_file(file, [](std::string_view text) { return json::read_text<std::vector<T>>(text); });
    if (!list) return std::unexpected(std::move(list).error());
    auto tail = read_journal(journal_path_of(file));
    if (!tail) return std::unexpected(std::move(tail).error());
    fold_journal_lines(
        *list, *tail, [](std::string_view t) { return json::read_text<std::vector<T>>(t); }, key);
    // Items and mark change only once both reads have succeeded, so a failed read leaves the
    // earlier view whole.
    items = std::move(*list);
    m.journal_end = tail->valid_end;
    m.valid = true;
    mark = m;
    return {};
  }

  // Whether anything was read (the items may have changed).
  std::expected<bool, std::string> catch_up() {
    const auto again = [&]() -> std::expected<bool, std::string> {
      if (auto r = read_whole(); !r) return std::unexpected(r.error());
      return true;
    };
    // A replaced file may already contain the journal's old lines, so the stored offset means
    // nothing for it.
    if (!mark.valid || !(mark_of(file) == mark.file)) return again();
    const fs::path journal = journal_path_of(file);
    const std::uint64_t size = journal_bytes(journal);
    if (size == mark.journal_end) return false;
    // With journal_end at 800, a size of 800 means no news, 950 means reading on from byte 800,
    // and 300 means the journal was cut and everything is read again.
    if (size < mark.journal_end) return again();
    auto tail = read_journal(journal, mark.journal_end);
    if (!tail) return std::unexpected(std::move(tail).error());
    fold_journal_lines(
        items, *tail, [](std::string_view t) { return json::read_text<std::vector<T>>(t); }, key);
    // The end read_journal reports, not the size from stat: bytes beyond it still differ from the
    // mark and are looked at again next time.
    mark.journal_end = tail->valid_end;
    return !tail->lines.empty();
  }

  // After this view appended: the journal now ends at `end` and nothing else moved.
  void appended() { mark.journal_end = journal_bytes(journal_path_of(file)); }
  // The whole write folded the journal into the file, so reading starts from 0 again. If the file
  // cannot be seen now, the mark is invalid and the next catch_up() reads it whole.
  void rewritten() {
    mark.file = mark_of(file);
    mark.valid = mark.file.present;
    mark.journal_end = 0;
  }
};

}  // namespace

struct LiveTranslationFile::State {
  const StoreTables* tables = nullptr;
  fs::path job_dir;
  std::string id;
  ListView<TranslationSegment> entries;
  // Holds every record of the job, not just this file's, because write_whole() replaces the
  // complete list.
  ListView<VelmoraTranslationFile> records;
};

LiveTranslationFile::LiveTranslationFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The moves and the destructor are defaulted here because unique_ptr needs the complete State to
// delete it. A moved-from object has no state and can only be assigned to or destroyed.
LiveTranslationFile::LiveTranslationFile(LiveTranslationFile&&) noexcept = default;
LiveTranslationFile& LiveTranslationFile::operator=(LiveTranslationFile&&) noexcept = default;
LiveTranslationFile::~LiveTranslationFile() = default;

std::expected<LiveTranslationFile, std::string> LiveTranslationFile::open(const ScopedPathLock& job_lock,
                                                                          const fs::path& job_dir,
                                                                          std::string_view translation_file_id,
                                                                          const StoreTables& tables) {
  expect_job_lock(job_lock, job_dir);
  auto path = translation_segments_path(job_dir, translation_file_id);
  if (!path) return std::unexpected(std::move(path).error());
  auto state = std::make_unique<State>();
  state->tables = &tables;
  state->job_dir = job_dir;
  state->id = std::string(translation_file_id);
  state->entries.file = *path;
  state->records.file = job_dir / kTranslationFilesFileName;
  state->records.absent_ok = true;
  if (auto r = state->entries.read_whole(); !r) return std::unexpected(r.error());
  if (auto r = state->records.read_whole(); !r) return std::unexpected(r.error());
  return LiveTranslationFile(std::move(state));
}

// The answer covers the entries alone; a changed record is not reported, so callers fetch record()
// again afterwards.
std::expected<bool, std::string> LiveTranslationFile::refresh(const ScopedPathLock& job_lock) {
  expect_job_lock(job_lock, state_->job_dir);
  auto entries = state_->entries.catch_up();
  if (!entries) return entries;
  if (auto r = state_->records.catch_up(); !r) return r;
  return *entries;
}

// A refresh may replace or extend this vector, so references and positions taken from it do not
// outlast a refresh that answers true.
std::vector<TranslationSegment>& LiveTranslationFile::entries() { return state_->entries.items; }

// The pointer leads into the record list and may dangle after the next refresh.
const VelmoraTranslationFile* LiveTranslationFile::record() const {
  for (const VelmoraTranslationFile& f : state_->records.items) {
    if (f.id == state_->id) return &f;
  }
  return nullptr;
}

std::expected<void, std::string> LiveTranslationFile::append(const ScopedPathLock& job_lock,
                                                             std::span<const TranslationSegment> changed,
                                                             const VelmoraTranslationFile& record) {
  expect_job_lock(job_lock, state_->job_dir);
  // A change of the record alone, such as its status, leaves the entries' journal untouched.
  if (!changed.empty()) {
    if (auto r = append_translation_segments_change(state_->entries.file, changed, *state_->tables); !r) return r;
    // Skips the line just written, so the next refresh neither folds it again nor reports it as a
    // change. This happens before the record is appended: if that fails, the entries are stored
    // and the old record stands.
    state_->entries.appended();
  }
  if (auto r = append_translation_files_change(state_->job_dir, std::span(&record, 1), *state_->tables); !r) return r;
  state_->records.appended();
  // The mark has moved past the record's line, so no refresh will bring it in; the copy in memory
  // is updated by hand.
  for (VelmoraTranslationFile& f : state_->records.items) {
    if (f.id == record.id) f = record;
  }
  return {};
}

std::expected<void, std::string> LiveTranslationFile::write_whole(const ScopedPathLock& job_lock,
                                                                  const VelmoraTranslationFile& record,
                                                                  const StoreEnvironment& env) {
  expect_job_lock(job_lock, state_->job_dir);
  // Writes the entries as they stand in memory, including edits never passed to append().
  if (auto r = write_translation_segments_json(state_->entries.file, state_->entries.items, env); !r) return r;
  state_->entries.rewritten();
  for (VelmoraTranslationFile& f : state_->records.items) {
    if (f.id == record.id) f = record;
  }
  if (auto r = write_translation_files(state_->job_dir, state_->records.items, env); !r) return r;
  state_->records.rewritten();
  return {};
}

}  // namespace velmora::jobs
