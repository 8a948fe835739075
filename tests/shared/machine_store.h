// machine_store.h: a job store of a test's own, over this machine's environment (or the one
// given), with tables that no other test or app shares.
#pragma once

#include "platform/environment.h"
#include "velmora_jobs/store/store_environment.h"
#include "velmora_jobs/store/store_tables.h"

namespace velmora::jobs {

// Passes for the StoreEnvironment it holds. Neither copied nor moved: the environment points
// to the tables beside it.
struct OwnStore {
  explicit OwnStore(const platform::Environment& env = platform::process_environment())
      : store(store_environment(env, tables)) {}
  OwnStore(const OwnStore&) = delete;
  OwnStore& operator=(const OwnStore&) = delete;

  operator const StoreEnvironment&() const { return store; }
  const platform::Environment& env() const { return store.env(); }

  StoreTables tables;
  StoreEnvironment store;
};

// A fresh store over the real clock and files for each call: what one call caches or locks,
// the next does not see.
inline OwnStore machine_store() { return OwnStore(platform::process_environment()); }

}  // namespace velmora::jobs
