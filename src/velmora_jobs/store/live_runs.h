// live_runs.h: which translation files have a text run going in this process.
//
// One program holds a data folder at a time (the start-up lock), so a "translating" entry of a
// translation file that no run of this process holds was left by a run that no longer exists
// (the program was killed or the machine lost power): readers take it as "pending", and a
// record or summary built from such entries is not "translating".
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_jobs/records/segment.h"
#include "velmora_jobs/records/translation_file.h"
#include "velmora_jobs/records/translation_segment.h"
#include "velmora_jobs/store/store_locks.h"
#include "velmora_jobs/store/store_tables.h"

namespace velmora::jobs {

// Held by a run for as long as it may write the translation file. Movable.
class LiveRunClaim {
 public:
  LiveRunClaim() = default;
  LiveRunClaim(const StoreTables& tables, const std::filesystem::path& job_dir, std::string_view translation_file_id);
  LiveRunClaim(LiveRunClaim&& other) noexcept;
  LiveRunClaim& operator=(LiveRunClaim&& other) noexcept;
  LiveRunClaim(const LiveRunClaim&) = delete;
  LiveRunClaim& operator=(const LiveRunClaim&) = delete;
  ~LiveRunClaim();

 private:
  void release();
  // Kept, so a run that ends after the tables are gone still releases into a live table.
  std::shared_ptr<StoreLocks::RunTable> table_;
  std::string key_;
  std::string job_key_;
};

// Whether a run of this process holds translation file `id` of the job, or any of its files.
bool has_live_run(const StoreTables& tables, const std::filesystem::path& job_dir,
                  std::string_view translation_file_id);
bool job_has_live_run(const StoreTables& tables, const std::filesystem::path& job_dir);

// "translating" entries become "pending" (text and error kept as they are: none, after a mark).
// Returns whether anything changed.
bool settle_interrupted_entries(std::vector<TranslationSegment>& entries);
bool settle_interrupted_segments(std::vector<Segment>& segments);
// A record that says "translating" while no run holds it: its status from its counts, as if
// the interrupted entries were pending.
void settle_interrupted_records(const StoreTables& tables, const std::filesystem::path& job_dir,
                                std::vector<VelmoraTranslationFile>& files);

}  // namespace velmora::jobs
