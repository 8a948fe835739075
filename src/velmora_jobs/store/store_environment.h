// store_environment.h: what the job store takes from the machine, and tests stand in for.
//
// Passed to every store function that needs it; there is no default one. The
// command handlers build theirs from the app's environment and the app's tables
// (store_environment()). Read only, from any thread; the environment and the tables it points to
// outlive every store call.
#pragma once

#include <cstdint>

#include "platform/environment.h"
#include "velmora_jobs/store/store_tables.h"

namespace velmora::jobs {

struct StoreEnvironment {
  // The clock, the file replacements and removals, and the processes the store uses.
  // No default: a store call that forgot its environment does not compile.
  const platform::Environment& environment;
  // The locks, caches and claims every store call of one app shares (store_tables.h).
  const StoreTables& tables;
  // An index of at least this many bytes on disk may be written behind the listing's answer.
  std::uint64_t index_write_behind_bytes = std::uint64_t{8} << 20;

  const platform::Environment& env() const { return environment; }
};

// The store's environment over `env` and `tables`, with the usual knobs.
inline StoreEnvironment store_environment(const platform::Environment& env, const StoreTables& tables) {
  return StoreEnvironment{.environment = env, .tables = tables};
}

}  // namespace velmora::jobs
