/*
 * Puts index writes for each job folder in one order, whether they run on a single background
 * thread or in the caller's. A schedule call only stores the index or the fold request in the
 * folder's state and wakes the worker. The worker, the flush calls and write_index_in_order all go
 * through complete_locked, so whoever gets write_mutex first does the waiting write and the others
 * find nothing left. Disk work runs under write_mutex, except a fold's preparation. state_mutex
 * guards just the bookkeeping and is taken second, so handing over an index never waits for the
 * disk.
 */
#include "velmora_jobs/store/index_writes.h"

#include <condition_variable>
#include <map>
#include <thread>

#include "platform/mutex.h"
#include "platform/replace_file.h"
#include "platform/thread_annotations.h"
#include "velmora_jobs/store/atomic_json.h"
#include "velmora_jobs/store/job_paths.h"
#include "velmora_jobs/store/list_journal.h"
#include "velmora_jobs/store/record_files.h"
#include "velmora_jobs/store/write_generations.h"

namespace velmora::jobs {

namespace fs = std::filesystem;

namespace {

// Kept per normalised folder path. A null `pending` means no write waits; `last` and `failure`
// describe writes already tried. The environments are held as bare pointers, so they must live
// until the worker has used them.
struct FolderState {
  std::shared_ptr<const VelmoraJobIndex> pending;
  // The environments of the calls that asked for the write and the fold.
  const platform::Environment* pending_env = &platform::process_environment();
  bool fold_wanted = false;
  const platform::Environment* fold_env = &platform::process_environment();
  IndexWriteOutcome last;
  std::string failure;
};

}  // namespace

// The worker is joined by the writer's end (IndexWriter::stop), before the tables its writes
// reach are gone; writes still handed over then are dropped (the app completes them at exit).
struct IndexWriter::IndexWrites {
  explicit IndexWrites(const StoreTables& t) : tables(t) {}

  const StoreTables& tables;
  platform::Mutex state_mutex;
  // One write of an index file (or of its journal) at a time, in the order they were asked.
  // Ranks before state_mutex.
  platform::Mutex write_mutex;
  std::condition_variable wake;
  std::map<fs::path, FolderState> folders GUARDED_BY(state_mutex);
  bool stopping GUARDED_BY(state_mutex) = false;
  std::thread worker GUARDED_BY(state_mutex);
};

namespace {

using Writes = IndexWriter::IndexWrites;

void start_worker(Writes& w) REQUIRES(w.state_mutex);

// With the write lock held: writes `index` (as a journal line when it takes one), then records
// the outcome.
void write_now(Writes& w, const fs::path& jobs_dir, const std::shared_ptr<const VelmoraJobIndex>& index,
               const platform::Environment& env) REQUIRES(w.write_mutex) {
  const StoreEnvironment store = store_environment(env, w.tables);
  // An empty optional means the change was not taken as a journal line, and only then is the whole
  // file written. An append that was tried and failed is the final outcome, with no second attempt
  // by a whole write.
  std::optional<Done> appended = append_job_index_change(jobs_dir, index, store);
  Done done = appended ? std::move(*appended) : write_job_index_whole(jobs_dir, index, store);
  IndexWriteOutcome outcome;
  if (done) outcome.written = index;
  // Read while write_mutex is still held, so no other write made through this writer can slip in
  // between the write and the marks recorded for it.
  outcome.mark = journaled_mark_of(jobs_dir / kIndexFileName);
  outcome.generation = written_generation(w.tables, jobs_dir);
  platform::MutexLock lock(w.state_mutex);
  FolderState& state = w.folders[jobs_dir];
  state.last = std::move(outcome);
  // A later success does not clear an earlier failure; it stays until take_index_write_failure
  // collects it.
  if (!done) state.failure = std::move(done).error();
}

// Takes the folder's handed-over index, if any, and writes it; the write lock is held.
void complete_locked(Writes& w, const fs::path& jobs_dir) REQUIRES(w.write_mutex) {
  std::shared_ptr<const VelmoraJobIndex> index;
  const platform::Environment* env = nullptr;
  {
    platform::MutexLock lock(w.state_mutex);
    auto it = w.folders.find(jobs_dir);
    if (it == w.folders.end() || !it->second.pending) return;
    // Taken out under state_mutex but written after its release, so a newer index can be handed
    // over during the write and becomes the next pending one. From here index_write_pending
    // answers false although the write may still be running; a flush waits for it on write_mutex.
    index = std::move(it->second.pending);
    it->second.pending.reset();
    env = it->second.pending_env;
  }
  write_now(w, jobs_dir, index, *env);
}

// The fold: the new file is written beside the old one without the write lock, so commands
// keep appending; it replaces the old one, and the folded lines leave the journal, under the
// lock, and only while nobody else replaced the file or the journal meanwhile.
bool fold(Writes& w, const fs::path& jobs_dir, const platform::Environment& platform_env) {
  const StoreEnvironment env = store_environment(platform_env, w.tables);
  const fs::path file = jobs_dir / kIndexFileName;
  const fs::path journal = journal_path_of(file);
  auto base = index_fold_base(jobs_dir);
  if (!base || base->journal_end == 0) return false;
  const fs::path written = files::unique_temporary_sibling(file);
  auto made = replace_file_contents_pieces(
      written, [&](const std::function<void(std::string_view)>& put) { put_job_index_text(*base->index, put); },
      platform_env);
  if (!made) return false;
  platform::MutexLock write_lock(w.write_mutex);
  const JournaledMark now = journaled_mark_of(file);
  // Growth of the journal is fine, replacement or shrinking is not. With journal_end 400, a
  // journal now at 520 bytes passes and its last 120 bytes stay behind; one at 300 bytes, or with
  // another inode, makes the prepared file useless and it is removed.
  const bool same = now.file == base->mark.file && now.journal.present && now.journal.ino == base->mark.journal.ino &&
                    static_cast<std::uint64_t>(now.journal.size) >= base->journal_end;
  std::error_code ec;
  if (!same) {
    fs::remove(written, ec);
    return false;
  }
  note_written(w.tables, jobs_dir);
  auto committed = files::commit_written_file(written, file);
  bool dropped = false;
  if (committed) dropped = drop_journal_front(journal, base->journal_end, env).has_value();
  else fs::remove(written, ec);
  note_written(w.tables, jobs_dir);
  if (!committed) return false;
  // The list is the same; only where it lies changed. Unknown after a failed drop: read again.
  if (dropped) {
    note_job_index_moved(w.tables, jobs_dir, now, journaled_mark_of(file), written_generation(w.tables, jobs_dir));
  }
  // True once the new file is in place, even if the journal's front could not be dropped.
  return true;
}

void worker_loop(Writes& w) {
  for (;;) {
    fs::path next;
    bool folding = false;
    const platform::Environment* fold_env = nullptr;
    {
      platform::MutexLock lock(w.state_mutex);
      lock.wait(w.wake, [&] {
        w.state_mutex.assert_held();
        if (w.stopping) return true;
        for (const auto& [dir, state] : w.folders) {
          if (state.pending || state.fold_wanted) return true;
        }
        return false;
      });
      if (w.stopping) return;
      // Waiting writes go before folds, in path order of the folders rather than order of request.
      // One folder is handled per round, then the state is looked at afresh.
      for (auto& [dir, state] : w.folders) {
        if (state.pending) {
          next = dir;
          break;
        }
      }
      if (next.empty()) {
        for (auto& [dir, state] : w.folders) {
          if (state.fold_wanted) {
            next = dir;
            // Cleared before the fold runs, so a request arriving during it leads to another
            // round. A fold that fails is not retried until someone asks again.
            state.fold_wanted = false;
            fold_env = state.fold_env;
            folding = true;
            break;
          }
        }
      }
    }
    // fold takes write_mutex itself, and only for its last part, so it must be called without it.
    if (folding) {
      (void)fold(w, next, *fold_env);
      continue;
    }
    platform::MutexLock write_lock(w.write_mutex);
    // A flush may have done this write since the folder was chosen; complete_locked then finds
    // nothing pending and returns.
    complete_locked(w, next);
  }
}

void start_worker(Writes& w) {
  // Started on first use. Once stopping is set no thread may start, since nobody would join it and
  // destroying a joinable std::thread ends the process.
  if (w.worker.joinable() || w.stopping) return;
  w.worker = std::thread([&w] { worker_loop(w); });
}

// Makes spellings such as "data/x/../jobs" and "data/jobs" share one state. It works on the text
// alone, so links are not resolved.
fs::path key_of(const fs::path& jobs_dir) { return jobs_dir.lexically_normal(); }

}  // namespace

std::shared_ptr<IndexWriter::IndexWrites> IndexWriter::make_index_writes(const StoreTables& tables) {
  return std::make_shared<IndexWrites>(tables);
}

void IndexWriter::stop(IndexWrites& w) {
  std::thread worker;
  {
    platform::MutexLock lock(w.state_mutex);
    w.stopping = true;
    // Moved out so the join happens without state_mutex, which the worker needs in order to wake
    // and see `stopping`. A second call finds no thread to join.
    worker = std::move(w.worker);
  }
  w.wake.notify_all();
  if (worker.joinable()) worker.join();
}

void schedule_index_write(const fs::path& jobs_dir, std::shared_ptr<const VelmoraJobIndex> index,
                          const StoreEnvironment& env) {
  Writes& w = *env.tables.index_writer().writes_;
  platform::MutexLock lock(w.state_mutex);
  FolderState& state = w.folders[key_of(jobs_dir)];
  // Two hand-overs before the worker gets to the folder cost one write: the first index is dropped
  // unwritten.
  state.pending = std::move(index);
  state.pending_env = &env.env();
  start_worker(w);
  w.wake.notify_one();
}

void schedule_index_fold(const fs::path& jobs_dir, const StoreEnvironment& env) {
  Writes& w = *env.tables.index_writer().writes_;
  platform::MutexLock lock(w.state_mutex);
  FolderState& state = w.folders[key_of(jobs_dir)];
  state.fold_wanted = true;
  state.fold_env = &env.env();
  start_worker(w);
  w.wake.notify_one();
}

bool fold_index_journal_now(const fs::path& jobs_dir, const StoreEnvironment& env) {
  return fold(*env.tables.index_writer().writes_, key_of(jobs_dir), env.env());
}

std::expected<void, std::string> write_index_in_order(const StoreTables& tables, const fs::path& jobs_dir,
                                                      const std::function<std::expected<void, std::string>()>& write) {
  Writes& w = *tables.index_writer().writes_;
  const fs::path key = key_of(jobs_dir);
  platform::MutexLock write_lock(w.write_mutex);
  // A failure of this earlier write does not stop `write`; it is kept for
  // take_index_write_failure.
  complete_locked(w, key);
  auto done = write();
  IndexWriteOutcome outcome;
  outcome.mark = journaled_mark_of(key / kIndexFileName);
  outcome.generation = written_generation(tables, key);
  platform::MutexLock lock(w.state_mutex);
  w.folders[key].last = std::move(outcome);
  return done;
}

void flush_index_write(const StoreTables& tables, const fs::path& jobs_dir) {
  Writes& w = *tables.index_writer().writes_;
  platform::MutexLock write_lock(w.write_mutex);
  complete_locked(w, key_of(jobs_dir));
}

void flush_all_index_writes(const StoreTables& tables) {
  Writes& w = *tables.index_writer().writes_;
  platform::MutexLock write_lock(w.write_mutex);
  // Folders are listed first because complete_locked locks state_mutex itself. One that gets its
  // first pending index after this is left to the worker.
  std::vector<fs::path> dirs;
  {
    platform::MutexLock lock(w.state_mutex);
    for (const auto& [dir, state] : w.folders) {
      if (state.pending) dirs.push_back(dir);
    }
  }
  for (const fs::path& dir : dirs) complete_locked(w, dir);
}

IndexWriteOutcome last_index_write(const StoreTables& tables, const fs::path& jobs_dir) {
  Writes& w = *tables.index_writer().writes_;
  platform::MutexLock lock(w.state_mutex);
  auto it = w.folders.find(key_of(jobs_dir));
  return it == w.folders.end() ? IndexWriteOutcome{} : it->second.last;
}

bool index_write_pending(const StoreTables& tables, const fs::path& jobs_dir, const VelmoraJobIndex* index) {
  Writes& w = *tables.index_writer().writes_;
  platform::MutexLock lock(w.state_mutex);
  auto it = w.folders.find(key_of(jobs_dir));
  // Compares identity, not content: an equal copy of the pending index does not count.
  return it != w.folders.end() && it->second.pending && it->second.pending.get() == index;
}

std::string take_index_write_failure(const StoreTables& tables, const fs::path& jobs_dir) {
  Writes& w = *tables.index_writer().writes_;
  platform::MutexLock lock(w.state_mutex);
  auto it = w.folders.find(key_of(jobs_dir));
  if (it == w.folders.end()) return {};
  return std::exchange(it->second.failure, std::string());
}

}  // namespace velmora::jobs
