// live_translation_file.h: a translation file as a run holds it: its entries and the job's
// records as they are on disk, caught up before every change and changed by appending to their
// journals (list_journal.h), so one batch costs what the batch holds, not the whole document.
//
// Every call but entries()/record() reads or writes the files, and takes the job folder's lock
// (path_locks.h) that the caller holds around it, as every other writer of these files does.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/environment.h"
#include "velmora_jobs/store/store_environment.h"
#include "velmora_jobs/records/translation_file.h"
#include "velmora_jobs/records/translation_segment.h"
#include "velmora_jobs/store/path_locks.h"

namespace velmora::jobs {

class LiveTranslationFile {
 public:
  // Reads translations/<id>.json and translation_files.json with their journals. The record
  // may be missing (record() is null); the entries' file must be there. `tables` (the app's)
  // outlive the object.
  static std::expected<LiveTranslationFile, std::string> open(const ScopedPathLock& job_lock,
                                                              const std::filesystem::path& job_dir,
                                                              std::string_view translation_file_id,
                                                              const StoreTables& tables);
  LiveTranslationFile(LiveTranslationFile&&) noexcept;
  LiveTranslationFile& operator=(LiveTranslationFile&&) noexcept;
  ~LiveTranslationFile();

  // Brings entries() and record() up to what others wrote since the last call: the journal's
  // new lines, or the whole files again when they were replaced. Answers whether entries()
  // may have changed (positions included); when not, it is exactly as the caller left it.
  std::expected<bool, std::string> refresh(const ScopedPathLock& job_lock);

  std::vector<TranslationSegment>& entries();
  const VelmoraTranslationFile* record() const;

  // Appends `changed` (entries already changed in entries()) and then `record` in place of the
  // stored record with its id.
  std::expected<void, std::string> append(const ScopedPathLock& job_lock, std::span<const TranslationSegment> changed,
                                          const VelmoraTranslationFile& record);
  // Writes both lists whole (folding their journals away) through `env`, with `record` in its
  // place.
  std::expected<void, std::string> write_whole(const ScopedPathLock& job_lock, const VelmoraTranslationFile& record,
                                               const StoreEnvironment& env);

 private:
  struct State;
  explicit LiveTranslationFile(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace velmora::jobs
