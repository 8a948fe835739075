// machine_store.h: the job store over this machine's own environment, for tests that use the
// real clock and files.
#pragma once

#include "platform/environment.h"
#include "velmora_jobs/store/store_environment.h"

namespace velmora::jobs {

inline const StoreEnvironment& machine_store() {
  static const StoreEnvironment store = store_environment(platform::process_environment());
  return store;
}

}  // namespace velmora::jobs
