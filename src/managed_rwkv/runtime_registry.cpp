#include "managed_rwkv/runtime_registry.h"

namespace velmora::managed_rwkv {

std::expected<std::size_t, std::string> shutdown_managed_rwkv_runtime(ManagedRwkvRuntimeRegistry& registry,
                                                                      app::AppHandle&) {
  std::lock_guard lock(registry.mutex);
  registry.stopped = true;
  return 0;
}

}  // namespace velmora::managed_rwkv
