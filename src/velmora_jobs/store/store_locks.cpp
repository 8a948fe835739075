/*
 * Creates the four lock tables; handles sharing one may outlive this object.
 */
#include "velmora_jobs/store/store_locks.h"

namespace velmora::jobs {

StoreLocks::StoreLocks()
    : paths_(make_path_table()), work_(make_work_table()), runs_(make_run_table()), id_clock_(make_id_clock()) {}

StoreLocks::~StoreLocks() = default;

}  // namespace velmora::jobs
