// store_tables.h: the job store's in-memory tables, held by one object the app builds.
//
// The app builds one `StoreTables` at start-up and registers it under kStoreTablesState; every
// StoreEnvironment made for the app points to it, so every store call of one app shares its
// locks, caches and claims, and a test that builds its own tables shares nothing with another.
// Each table is defined in the file that uses it and takes its own lock, so the object may be
// used from any thread. The tables are held by shared pointers: a claim, a lock or a background
// writer that may end after the object is gone keeps the table it uses alive until it is done.
#pragma once

#include <memory>

#include "commands/state_store.h"

namespace velmora::jobs {

class StoreTables {
 public:
  // Every table empty.
  StoreTables();
  ~StoreTables();
  StoreTables(const StoreTables&) = delete;
  StoreTables& operator=(const StoreTables&) = delete;

  struct PathLocks;     // path_locks.cpp: one lock per path and role
  struct Generations;   // write_generations.cpp: the write generation of each folder
  struct IdClock;       // job_paths.cpp: the last millisecond handed out per slug
  struct WorkTable;     // job_work.cpp: the work claims on jobs and the stops waiting on them
  struct LiveRuns;      // live_runs.cpp: the runs writing a translation file
  class Journals;       // list_journal.cpp: the journals' known sizes and their flusher
  struct IndexWrites;   // index_writes.cpp: the index writes behind the listing
  struct IndexCache;    // record_files.cpp: the last index read or written
  struct SummaryTexts;  // record_files.cpp: the written text of each job summary
  struct ListingCache;  // job_listing.cpp: the listing's index and per-job marks
  struct JobListText;   // result_forms.cpp: the text of the last job list
  struct ListAnswer;    // commands.cpp: the last answer of the list command

  const std::shared_ptr<PathLocks>& path_locks() const { return path_locks_; }
  const std::shared_ptr<Generations>& generations() const { return generations_; }
  IdClock& id_clock() const { return *id_clock_; }
  const std::shared_ptr<WorkTable>& work() const { return work_; }
  const std::shared_ptr<LiveRuns>& live_runs() const { return live_runs_; }
  const std::shared_ptr<Journals>& journals() const { return journals_; }
  const std::shared_ptr<IndexWrites>& index_writes() const { return index_writes_; }
  IndexCache& index_cache() const { return *index_cache_; }
  SummaryTexts& summary_texts() const { return *summary_texts_; }
  ListingCache& listing_cache() const { return *listing_cache_; }
  JobListText& job_list_text() const { return *job_list_text_; }
  ListAnswer& list_answer() const { return *list_answer_; }

 private:
  // The ends of the tables with threads of their own (index_writes.cpp, list_journal.cpp).
  static void stop(IndexWrites& writes);
  static void stop(Journals& journals);
  // Each defined beside its table.
  static std::shared_ptr<PathLocks> make_path_locks();
  static std::shared_ptr<Generations> make_generations();
  static std::shared_ptr<IdClock> make_id_clock();
  static std::shared_ptr<WorkTable> make_work();
  static std::shared_ptr<LiveRuns> make_live_runs();
  static std::shared_ptr<Journals> make_journals();
  static std::shared_ptr<IndexWrites> make_index_writes(const StoreTables& tables);
  static std::shared_ptr<IndexCache> make_index_cache();
  static std::shared_ptr<SummaryTexts> make_summary_texts();
  static std::shared_ptr<ListingCache> make_listing_cache();
  static std::shared_ptr<JobListText> make_job_list_text();
  static std::shared_ptr<ListAnswer> make_list_answer();

  std::shared_ptr<PathLocks> path_locks_;
  std::shared_ptr<Generations> generations_;
  std::shared_ptr<IdClock> id_clock_;
  std::shared_ptr<WorkTable> work_;
  std::shared_ptr<LiveRuns> live_runs_;
  std::shared_ptr<Journals> journals_;
  std::shared_ptr<IndexWrites> index_writes_;
  std::shared_ptr<IndexCache> index_cache_;
  std::shared_ptr<SummaryTexts> summary_texts_;
  std::shared_ptr<ListingCache> listing_cache_;
  std::shared_ptr<JobListText> job_list_text_;
  std::shared_ptr<ListAnswer> list_answer_;
};

inline constexpr commands::StateKey<StoreTables> kStoreTablesState{"StoreTables"};

}  // namespace velmora::jobs
