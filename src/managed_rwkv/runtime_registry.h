// runtime_registry.h: the shared handle on the managed runtime process.
// So far no runtime process can be started, so the registry only records whether the runtime
// counts as stopped; the lifecycle subsystem adds the process and the stale-process clean-up.
#pragma once

#include <cstddef>
#include <expected>
#include <mutex>
#include <string>

namespace velmora::app {
class AppHandle;
}

namespace velmora::managed_rwkv {

// Shared state: the one managed runtime process, behind a lock. Built with no process
// registered.
class ManagedRwkvRuntimeRegistry {
 public:
  ManagedRwkvRuntimeRegistry() = default;

  std::mutex mutex;
  bool stopped = true;  // GUARDED_BY(mutex)
};

// Stops the registered runtime process, if any, and stale runtimes of this platform's
// profiles; the number of processes stopped, or the joined per-profile error texts.
std::expected<std::size_t, std::string> shutdown_managed_rwkv_runtime(ManagedRwkvRuntimeRegistry& registry,
                                                                      app::AppHandle& app);

}  // namespace velmora::managed_rwkv
