// index_writes.h: the order of writes of jobs/index.json, and writes left to a background
// thread.
//
// A large library's index runs to a hundred megabytes; the job list need not keep the window
// waiting while it goes to disk. Nor does any other command: a change of a few summaries goes
// into the index's journal (record_files.h), which this writer folds into the file once it has
// grown, while commands go on appending. The listing may hand its index over to be written
// behind its answer; until that write is done every reader and writer of the file completes it
// first (read_job_index and write_job_index do), so nobody reads the older text or writes over
// the newer. A write-behind that fails is reported to the next listing, which writes in line.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/environment.h"
#include "velmora_jobs/records/job_index.h"
#include "velmora_jobs/store/file_marks.h"
#include "velmora_jobs/store/store_environment.h"

namespace velmora::jobs {

// Each of these works on the index writer (index_writer.h) of `env`'s (or `tables`') store.
// Hands `index` (no longer changed by anyone) to the background writer, which writes it through
// `env` (it outlives the write); a later hand-over for the same folder replaces one not yet
// written.
void schedule_index_write(const std::filesystem::path& jobs_dir, std::shared_ptr<const VelmoraJobIndex> index,
                          const StoreEnvironment& env);

// Runs `write` (a write of the index file) after any write handed over earlier for the folder
// is done, and not beside another write of it.
std::expected<void, std::string> write_index_in_order(const StoreTables& tables, const std::filesystem::path& jobs_dir,
                                                      const std::function<std::expected<void, std::string>()>& write);

// Asks for the folder's index journal to be folded into index.json behind the caller: the file
// is rewritten from the file and the journal's lines as they stand, then those lines are
// dropped from the journal (lines appended meanwhile stay). A kill at any point leaves a file
// and a journal that fold to the same list. The fold's files are replaced through `env` (which
// outlives it).
void schedule_index_fold(const std::filesystem::path& jobs_dir, const StoreEnvironment& env);
// Folds the folder's index journal now, in the caller's thread (tests); false when there was
// nothing to fold or it could not be done.
bool fold_index_journal_now(const std::filesystem::path& jobs_dir, const StoreEnvironment& env);

// Completes the handed-over write of the folder now, if there is one.
void flush_index_write(const StoreTables& tables, const std::filesystem::path& jobs_dir);
// Completes every handed-over write (at exit, before a reset).
void flush_all_index_writes(const StoreTables& tables);

// What the last write of the folder left: the index written (none when it was no handed-over
// one, or failed) and the marks of the file and its journal and the folder's write generation
// after it.
struct IndexWriteOutcome {
  std::weak_ptr<const VelmoraJobIndex> written;
  JournaledMark mark;
  std::uint64_t generation = 0;
};
IndexWriteOutcome last_index_write(const StoreTables& tables, const std::filesystem::path& jobs_dir);
// True when `index` is handed over and not yet written.
bool index_write_pending(const StoreTables& tables, const std::filesystem::path& jobs_dir,
                         const VelmoraJobIndex* index);
// The failure of the last write behind, once; empty when there was none.
std::string take_index_write_failure(const StoreTables& tables, const std::filesystem::path& jobs_dir);

}  // namespace velmora::jobs
