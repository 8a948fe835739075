#include "velmora_jobs/store/write_generations.h"

#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace velmora::jobs {

struct StoreTables::Generations {
  platform::Mutex mutex;
  std::unordered_map<std::string, std::uint64_t> by_folder GUARDED_BY(mutex);
};

std::shared_ptr<StoreTables::Generations> StoreTables::make_generations() { return std::make_shared<Generations>(); }

void note_written(const StoreTables& tables, const std::filesystem::path& folder) {
  StoreTables::Generations& g = *tables.generations();
  platform::MutexLock lock(g.mutex);
  ++g.by_folder[folder.lexically_normal().string()];
}

std::uint64_t written_generation(const StoreTables& tables, const std::filesystem::path& folder) {
  StoreTables::Generations& g = *tables.generations();
  platform::MutexLock lock(g.mutex);
  auto it = g.by_folder.find(folder.lexically_normal().string());
  return it == g.by_folder.end() ? 0 : it->second;
}

}  // namespace velmora::jobs
