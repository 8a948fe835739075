/*
 * Both calls forward to the listing cache in `tables`, so only callers given the same tables share
 * the counters.
 */
#include "velmora_jobs/store/write_generations.h"

namespace velmora::jobs {

void note_written(const StoreTables& tables, const std::filesystem::path& folder) {
  tables.listing().note_written(folder);
}

std::uint64_t written_generation(const StoreTables& tables, const std::filesystem::path& folder) {
  return tables.listing().written_generation(folder);
}

}  // namespace velmora::jobs
