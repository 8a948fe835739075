#include "velmora_jobs/store/listing_cache.h"

#include <string>
#include <unordered_map>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "velmora_jobs/store/job_paths.h"

namespace velmora::jobs {

namespace fs = std::filesystem;

struct ListingCache::Generations {
  platform::Mutex mutex;
  std::unordered_map<std::string, std::uint64_t> by_folder GUARDED_BY(mutex);
};

// The index as this app last read or wrote it. A large library's index takes longer to
// parse than any command that reads it has; the marks of the file and its journal and the
// folder's write generation tell that it is still what they hold (one program per data folder).
struct ListingCache::KeptIndex {
  platform::Mutex mutex;
  fs::path jobs_dir GUARDED_BY(mutex);
  JournaledMark mark GUARDED_BY(mutex);
  std::uint64_t generation GUARDED_BY(mutex) = 0;
  std::shared_ptr<const VelmoraJobIndex> index GUARDED_BY(mutex);
  bool written GUARDED_BY(mutex) = false;  // by this process's writer: the file holds exactly its text
};

// The answer text of the last listing. A listing that changed nothing hands back the same list
// (job_listing.h), and the text of a large library's list takes longer to write than the rest.
// The text is shared with the answers handed out, never copied: a changed list gets a new one.
struct ListingCache::ListAnswer {
  platform::Mutex mutex;
  SharedList list GUARDED_BY(mutex);
  std::shared_ptr<const std::string> text GUARDED_BY(mutex);
};

ListingCache::ListingCache()
    : generations_(std::make_shared<Generations>()),
      kept_(std::make_shared<KeptIndex>()),
      summary_texts_(std::make_shared<SummaryTexts>(append_indexed_summary_text)),
      listing_(make_listing_state()),
      list_text_(make_list_text()),
      answer_(std::make_shared<ListAnswer>()) {}

ListingCache::~ListingCache() = default;

void ListingCache::note_written(const fs::path& folder) const {
  Generations& g = *generations_;
  platform::MutexLock lock(g.mutex);
  ++g.by_folder[folder.lexically_normal().string()];
}

std::uint64_t ListingCache::written_generation(const fs::path& folder) const {
  Generations& g = *generations_;
  platform::MutexLock lock(g.mutex);
  auto it = g.by_folder.find(folder.lexically_normal().string());
  return it == g.by_folder.end() ? 0 : it->second;
}

bool ListingCache::holds_index(const fs::path& jobs_dir, const JournaledMark& mark, std::uint64_t generation) const {
  return generation == written_generation(jobs_dir) && mark == journaled_mark_of(jobs_dir / kIndexFileName);
}

void ListingCache::keep_index(const fs::path& jobs_dir, const JournaledMark& mark, std::uint64_t generation,
                              std::shared_ptr<const VelmoraJobIndex> index, bool written) const {
  KeptIndex& cache = *kept_;
  platform::MutexLock lock(cache.mutex);
  cache.written = written;
  cache.jobs_dir = jobs_dir;
  cache.mark = mark;
  cache.generation = generation;
  cache.index = std::move(index);
}

void ListingCache::note_index_moved(const fs::path& jobs_dir, const JournaledMark& from, const JournaledMark& to,
                                    std::uint64_t generation) const {
  KeptIndex& cache = *kept_;
  platform::MutexLock lock(cache.mutex);
  if (!cache.index || cache.jobs_dir != jobs_dir || cache.mark != from) return;
  cache.mark = to;
  cache.generation = generation;
  cache.written = true;  // the fold writes the file as the writer would
}

std::shared_ptr<const VelmoraJobIndex> ListingCache::kept_index(const fs::path& jobs_dir, bool only_written) const {
  KeptIndex& cache = *kept_;
  std::shared_ptr<const VelmoraJobIndex> index;
  JournaledMark mark;
  std::uint64_t generation = 0;
  {
    platform::MutexLock lock(cache.mutex);
    if (!cache.index || !cache.mark.file.present || cache.jobs_dir != jobs_dir || (only_written && !cache.written)) {
      return nullptr;
    }
    index = cache.index;
    mark = cache.mark;
    generation = cache.generation;
  }
  // The files are looked at without the lock: what is handed back is the index of that stamp.
  return holds_index(jobs_dir, mark, generation) ? index : nullptr;
}

std::shared_ptr<const std::string> ListingCache::list_answer(
    SharedList list,
    const std::function<std::shared_ptr<const std::string>(std::span<const VelmoraJobSummary>)>& text_of) const {
  ListAnswer* last = answer_.get();
  platform::MutexLock lock(last->mutex);
  if (last->list != list || last->text == nullptr) {
    last->list = std::move(list);
    last->text = text_of(*last->list);
  }
  return last->text;
}

}  // namespace velmora::jobs
