#include "velmora_jobs/store/write_generations.h"

#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace velmora::jobs {

namespace {

struct Generations {
  platform::Mutex mutex;
  std::unordered_map<std::string, std::uint64_t> by_folder GUARDED_BY(mutex);
};

Generations& generations() {
  static Generations* g = new Generations;  // writers may run while statics are torn down
  return *g;
}

}  // namespace

void note_written(const std::filesystem::path& folder) {
  Generations& g = generations();
  platform::MutexLock lock(g.mutex);
  ++g.by_folder[folder.lexically_normal().string()];
}

std::uint64_t written_generation(const std::filesystem::path& folder) {
  Generations& g = generations();
  platform::MutexLock lock(g.mutex);
  auto it = g.by_folder.find(folder.lexically_normal().string());
  return it == g.by_folder.end() ? 0 : it->second;
}

}  // namespace velmora::jobs
