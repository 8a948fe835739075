// write_generations.h: a counter per folder that every writer of the job store's record files
// moves on (record_files.cpp), so the listing can tell, without reading, that nothing of a job
// or of the index was written since it last looked. One program holds a data folder at a time,
// so every write goes through this process; the listing checks the files' metadata as well.
// The counters are the listing cache's (listing_cache.h), whose invalidation rule they serve.
#pragma once

#include <cstdint>
#include <filesystem>

#include "velmora_jobs/store/store_tables.h"

namespace velmora::jobs {

// `folder` is the jobs folder (index.json) or a job folder (its record files).
void note_written(const StoreTables& tables, const std::filesystem::path& folder);
std::uint64_t written_generation(const StoreTables& tables, const std::filesystem::path& folder);

}  // namespace velmora::jobs
