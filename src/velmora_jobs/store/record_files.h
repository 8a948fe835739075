// record_files.h: one reader and one writer per stored file of the job store, over
// atomic_json.h. Writers store the pretty form. The readers of index.json,
// translation_files.json and translation_revisions.json give their default when the file's
// metadata cannot be read; a file that is there but unreadable or malformed is always an error.
// Callers hold the cycle locks of path_locks.h around read-change-write sequences.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/environment.h"
#include "velmora_jobs/records/cleanup_task.h"
#include "velmora_jobs/store/file_marks.h"
#include "velmora_jobs/store/list_journal.h"
#include "velmora_jobs/store/store_environment.h"
#include "velmora_jobs/records/document.h"
#include "velmora_jobs/records/job_index.h"
#include "velmora_jobs/records/revision.h"
#include "velmora_jobs/records/segment.h"
#include "velmora_jobs/records/translation_file.h"
#include "velmora_jobs/records/translation_segment.h"

namespace velmora::jobs {

using Done = std::expected<void, std::string>;

// "index.json" in the jobs folder, with its journal "index.json.journal" (list_journal.h)
// folded over it: a change of a few summaries is appended there as one line ("P" the added or
// changed summaries, "R" the ids removed) instead of rewriting the whole file, and the journal
// is folded into the file behind the command once it has grown (index_writes.h). Absent or
// unreadable, or with a damaged journal line, the file is rebuilt from the job folders
// (index_rebuild.h; absent with no job
// folder: schemaVersion 1, no jobs, nothing written). The list last read or written by this
// process is not read again while the file and the journal are unchanged. A rebuild stamps and
// writes through `env`.
[[nodiscard]] std::expected<VelmoraJobIndex, std::string> read_job_index(const std::filesystem::path& jobs_dir,
                                                                         const StoreEnvironment& env);
// read_job_index without copying the list: the one this process keeps while the file and the
// journal are unchanged (a start's clean-up and its first listing parse the file once). The
// object itself is not const: its last holder may change it.
[[nodiscard]] std::expected<std::shared_ptr<const VelmoraJobIndex>, std::string> read_job_index_shared(
    const std::filesystem::path& jobs_dir, const StoreEnvironment& env);
// The summary of one job from the index, or none; read_job_index without copying the list.
[[nodiscard]] std::expected<std::optional<VelmoraJobSummary>, std::string> read_job_summary(
    const std::filesystem::path& jobs_dir, std::string_view job_id, const StoreEnvironment& env);
// The file and its journal alone: absent reads as schemaVersion 1 and no jobs, unreadable
// fails; no rebuild. A write handed over to `tables`' writer is completed first.
[[nodiscard]] std::expected<VelmoraJobIndex, std::string> read_job_index_file(const std::filesystem::path& jobs_dir,
                                                                              const StoreTables& tables);
// Writes `index`: as one journal line when it differs from the stored list by summaries added
// or changed, or by summaries removed, and keeps its order; otherwise the whole file.
[[nodiscard]] Done write_job_index(const std::filesystem::path& jobs_dir, const VelmoraJobIndex& index,
                                   const StoreEnvironment& env);

// For the writers of index_writes.cpp, which hold the index write order (write_index_in_order):
// The whole file, folding any journal away (write_list_folding_journal).
[[nodiscard]] Done write_job_index_whole(const std::filesystem::path& jobs_dir,
                                         std::shared_ptr<const VelmoraJobIndex> index, const StoreEnvironment& env);
// The change to `index` as one journal line, flushed; none when it takes the whole file.
std::optional<Done> append_job_index_change(const std::filesystem::path& jobs_dir,
                                            const std::shared_ptr<const VelmoraJobIndex>& index,
                                            const StoreEnvironment& env);
// What a fold writes: the file and the journal's complete lines up to `journal_end`, folded,
// with the marks they had before they were read.
struct IndexFoldBase {
  JournaledMark mark;
  std::uint64_t journal_end = 0;
  std::shared_ptr<const VelmoraJobIndex> index;
};
std::expected<IndexFoldBase, std::string> index_fold_base(const std::filesystem::path& jobs_dir);
// The index's file text in pieces, with no state shared with the other writers.
void put_job_index_text(const VelmoraJobIndex& index, const std::function<void(std::string_view)>& put);
// The journal's lines folded over a list read from the file (the listing reads it itself);
// false when a line of it is damaged (the index is then rebuilt, see read_job_index).
[[nodiscard]] bool fold_job_index_journal(VelmoraJobIndex& index, const JournalTail& tail);
// The message of a damaged index journal.
std::string damaged_journal_message(const std::filesystem::path& jobs_dir);

// The index kept in `tables`' listing cache (listing_cache.h), the list last read or written:
// Notes that index.json and its journal, with `mark` after the write of generation
// `generation`, hold `index` (for the writers that write it another way).
void remember_job_index(const StoreTables& tables, const std::filesystem::path& jobs_dir, const JournaledMark& mark,
                        std::uint64_t generation, std::shared_ptr<const VelmoraJobIndex> index, bool written);
// After a fold: the list kept for `from` is what the file and journal hold at `to`.
void note_job_index_moved(const StoreTables& tables, const std::filesystem::path& jobs_dir, const JournaledMark& from,
                          const JournaledMark& to, std::uint64_t generation);
// The index this app last wrote while index.json and its journal still hold it, else null.
std::shared_ptr<const VelmoraJobIndex> job_index_as_written(const StoreTables& tables,
                                                            const std::filesystem::path& jobs_dir);

// "delete_cleanup_tasks.json" by full path; absent is a read failure (callers test first).
[[nodiscard]]
std::expected<std::vector<DeleteCleanupTask>, std::string> read_cleanup_tasks_json(const std::filesystem::path& path);
[[nodiscard]]
Done write_cleanup_tasks_json(const std::filesystem::path& path, std::span<const DeleteCleanupTask> tasks,
                              const platform::Environment& env);

// "document.json" and "segments.json" by full path; absent is a read failure.
[[nodiscard]] std::expected<VelmoraDocument, std::string> read_document_json(const std::filesystem::path& path);
// The readers of segments and translation entries take a run's claims from `tables`.
[[nodiscard]] Done write_document_json(const std::filesystem::path& path, const VelmoraDocument& document,
                                       const StoreEnvironment& env);
[[nodiscard]] std::expected<std::vector<Segment>, std::string> read_segments_json(const std::filesystem::path& path,
                                                                                  const StoreTables& tables);
[[nodiscard]] Done write_segments_json(const std::filesystem::path& path, std::span<const Segment> segments,
                                       const StoreEnvironment& env);

// "translation_files.json" in the job folder; absent: an empty list.
// These two lists may have a journal beside them (list_journal.h): the readers fold it in, the
// whole writers fold it away, and the append_* functions add one change (the given records or
// entries in place of the stored ones with the same id) without rewriting the file.
[[nodiscard]]
std::expected<std::vector<VelmoraTranslationFile>, std::string> read_translation_files(
    const std::filesystem::path& job_dir, const StoreTables& tables);
[[nodiscard]]
Done write_translation_files(const std::filesystem::path& job_dir, std::span<const VelmoraTranslationFile> files,
                             const StoreEnvironment& env);
Done append_translation_files_change(const std::filesystem::path& job_dir,
                                     std::span<const VelmoraTranslationFile> changed, const StoreTables& tables);

// "translations/<id>.json" by full path; absent is a read failure (a journal without its file
// is not read).
[[nodiscard]]
std::expected<std::vector<TranslationSegment>, std::string> read_translation_segments_json(
    const std::filesystem::path& path, const StoreTables& tables);
[[nodiscard]]
Done write_translation_segments_json(const std::filesystem::path& path, std::span<const TranslationSegment> segments,
                                     const StoreEnvironment& env);
Done append_translation_segments_change(const std::filesystem::path& path, std::span<const TranslationSegment> changed,
                                        const StoreTables& tables);

// "translation_revisions.json" in the job folder; absent: an empty list. write_revisions_json
// takes the full path (job creation).
[[nodiscard]]
std::expected<std::vector<TranslationRevision>, std::string> read_translation_revisions(
    const std::filesystem::path& job_dir);
[[nodiscard]]
Done write_translation_revisions(const std::filesystem::path& job_dir, std::span<const TranslationRevision> revisions,
                                 const platform::Environment& env);
[[nodiscard]]
Done write_revisions_json(const std::filesystem::path& path, std::span<const TranslationRevision> revisions,
                          const platform::Environment& env);

}  // namespace velmora::jobs
