#include "velmora_jobs/store/store_tables.h"

namespace velmora::jobs {

StoreTables::StoreTables()
    : path_locks_(make_path_locks()),
      generations_(make_generations()),
      id_clock_(make_id_clock()),
      work_(make_work()),
      live_runs_(make_live_runs()),
      journals_(make_journals()),
      index_writes_(make_index_writes(*this)),
      index_cache_(make_index_cache()),
      summary_texts_(make_summary_texts()),
      listing_cache_(make_listing_cache()),
      job_list_text_(make_job_list_text()),
      list_answer_(make_list_answer()) {}

// The index writer is joined first: its writes reach the caches and the journals, which the
// members' own ends take away.
StoreTables::~StoreTables() {
  stop(*index_writes_);
  stop(*journals_);
}

}  // namespace velmora::jobs
