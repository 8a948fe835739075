#include "velmora_jobs/store/index_writes.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "velmora_jobs/store/atomic_json.h"
#include "velmora_jobs/store/job_paths.h"
#include "velmora_jobs/store/record_files.h"
#include "velmora_jobs/store/write_generations.h"

namespace velmora::jobs {

namespace fs = std::filesystem;

namespace {

struct FolderState {
  std::shared_ptr<const VelmoraJobIndex> pending;
  IndexWriteOutcome last;
  std::string failure;
};

struct Writes {
  std::mutex state_mutex;  // guards `folders`
  std::mutex write_mutex;  // one write of an index file at a time, in the order they were asked
  std::condition_variable wake;
  std::map<fs::path, FolderState> folders;
  bool worker_started = false;
};

// Never destroyed: the worker may still run while the process exits.
Writes& writes() {
  static Writes* w = new Writes;
  return *w;
}

// With the write lock held: writes `index`, then records the outcome.
void write_now(Writes& w, const fs::path& jobs_dir, const std::shared_ptr<const VelmoraJobIndex>& index) {
  note_written(jobs_dir);
  auto done = write_json_pieces_atomic(jobs_dir / kIndexFileName, [&](const std::function<void(std::string_view)>& put) {
    write_job_index_pieces(*index, put);
  });
  note_written(jobs_dir);
  IndexWriteOutcome outcome;
  if (done) outcome.written = index;
  outcome.mark = mark_of(jobs_dir / kIndexFileName);
  outcome.generation = written_generation(jobs_dir);
  if (done) remember_job_index(jobs_dir, outcome.mark, outcome.generation, index, true);
  std::lock_guard lock(w.state_mutex);
  FolderState& state = w.folders[jobs_dir];
  state.last = std::move(outcome);
  if (!done) state.failure = std::move(done).error();
}

// Takes the folder's handed-over index, if any, and writes it; the write lock is held.
void complete_locked(Writes& w, const fs::path& jobs_dir) {
  std::shared_ptr<const VelmoraJobIndex> index;
  {
    std::lock_guard lock(w.state_mutex);
    auto it = w.folders.find(jobs_dir);
    if (it == w.folders.end() || !it->second.pending) return;
    index = std::move(it->second.pending);
    it->second.pending.reset();
  }
  write_now(w, jobs_dir, index);
}

void worker_loop(Writes& w) {
  for (;;) {
    fs::path next;
    {
      std::unique_lock lock(w.state_mutex);
      w.wake.wait(lock, [&] {
        for (const auto& [dir, state] : w.folders) {
          if (state.pending) return true;
        }
        return false;
      });
      for (const auto& [dir, state] : w.folders) {
        if (state.pending) {
          next = dir;
          break;
        }
      }
    }
    std::lock_guard write_lock(w.write_mutex);
    complete_locked(w, next);
  }
}

fs::path key_of(const fs::path& jobs_dir) { return jobs_dir.lexically_normal(); }

}  // namespace

void schedule_index_write(const fs::path& jobs_dir, std::shared_ptr<const VelmoraJobIndex> index) {
  Writes& w = writes();
  std::lock_guard lock(w.state_mutex);
  w.folders[key_of(jobs_dir)].pending = std::move(index);
  if (!w.worker_started) {
    w.worker_started = true;
    std::thread([&w] { worker_loop(w); }).detach();
  }
  w.wake.notify_one();
}

std::expected<void, std::string> write_index_in_order(const fs::path& jobs_dir,
                                                      const std::function<std::expected<void, std::string>()>& write) {
  Writes& w = writes();
  const fs::path key = key_of(jobs_dir);
  std::lock_guard write_lock(w.write_mutex);
  complete_locked(w, key);
  auto done = write();
  IndexWriteOutcome outcome;
  outcome.mark = mark_of(key / kIndexFileName);
  outcome.generation = written_generation(key);
  std::lock_guard lock(w.state_mutex);
  w.folders[key].last = std::move(outcome);
  return done;
}

void flush_index_write(const fs::path& jobs_dir) {
  Writes& w = writes();
  std::lock_guard write_lock(w.write_mutex);
  complete_locked(w, key_of(jobs_dir));
}

void flush_all_index_writes() {
  Writes& w = writes();
  std::lock_guard write_lock(w.write_mutex);
  std::vector<fs::path> dirs;
  {
    std::lock_guard lock(w.state_mutex);
    for (const auto& [dir, state] : w.folders) {
      if (state.pending) dirs.push_back(dir);
    }
  }
  for (const fs::path& dir : dirs) complete_locked(w, dir);
}

IndexWriteOutcome last_index_write(const fs::path& jobs_dir) {
  Writes& w = writes();
  std::lock_guard lock(w.state_mutex);
  auto it = w.folders.find(key_of(jobs_dir));
  return it == w.folders.end() ? IndexWriteOutcome{} : it->second.last;
}

bool index_write_pending(const fs::path& jobs_dir, const VelmoraJobIndex* index) {
  Writes& w = writes();
  std::lock_guard lock(w.state_mutex);
  auto it = w.folders.find(key_of(jobs_dir));
  return it != w.folders.end() && it->second.pending && it->second.pending.get() == index;
}

std::string take_index_write_failure(const fs::path& jobs_dir) {
  Writes& w = writes();
  std::lock_guard lock(w.state_mutex);
  auto it = w.folders.find(key_of(jobs_dir));
  if (it == w.folders.end()) return {};
  return std::exchange(it->second.failure, std::string());
}

}  // namespace velmora::jobs
