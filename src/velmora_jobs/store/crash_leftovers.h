// crash_leftovers.h: what a killed program leaves in the jobs folder, swept at the next start.
//
// Only this program's own names are touched: the temporary siblings of replaced files
// ("<name>.<pid>-<n>-<8 hex>.tmp"), the temporary page copies of a save or a migration
// (".<name>.<ms>.tmp.pdf", ".<name>.<ms>.migrate.tmp.pdf") and of a PDF export's copy
// (".<name>.<ms>.tmp"), and the entries of the trash folder
// left by a killed deletion. A trash entry whose job the index still lists (the deletion was
// killed before its index write) goes back in place; every other one is removed. Runs only
// under the data folder's lock, when nothing else of the program writes there.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/environment.h"
#include "velmora_jobs/store/store_environment.h"

namespace velmora::jobs {

struct LeftoverSweep {
  int temporaries_removed = 0;
  int trash_removed = 0;
  int trash_restored = 0;
};

// Index rebuilds and removals go through `env`.
LeftoverSweep sweep_crash_leftovers(const std::filesystem::path& jobs_dir, const StoreEnvironment& env);

// "<name>.<digits>-<digits>-<8 hex>.tmp" (files::unique_temporary_sibling) and the three copies.
bool is_temporary_leftover_name(std::string_view name);

}  // namespace velmora::jobs
