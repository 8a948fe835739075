// store_environment.h: what the job store takes from the machine, and tests stand in for.
//
// Passed to every store function that needs it; there is no default one. The
// command handlers build theirs from the app's environment (store_environment()). Read only, from
// any thread; the environment it points to outlives every store call.
#pragma once

#include <cstdint>

#include "platform/environment.h"

namespace velmora::jobs {

struct StoreEnvironment {
  // The clock, the file replacements and removals, and the processes the store uses.
  // No default: a store call that forgot its environment does not compile.
  const platform::Environment& environment;
  // An index of at least this many bytes on disk may be written behind the listing's answer.
  std::uint64_t index_write_behind_bytes = std::uint64_t{8} << 20;

  const platform::Environment& env() const { return environment; }
};

// The store's environment over `env`, with the usual knobs.
inline StoreEnvironment store_environment(const platform::Environment& env) {
  return StoreEnvironment{.environment = env};
}

}  // namespace velmora::jobs
