// install_lifecycle_hooks.cpp: the one place where the install meets the runtime lifecycle.
// Until the lifecycle's hardware check, registered-runtime stop and stale clean-up are there to
// call, these stand in with what the current runtime registry offers: no runtime process can
// be registered yet, and none of ours can be stale.
#include "managed_rwkv/install_command.h"
#include "managed_rwkv/runtime_registry.h"

namespace velmora::managed_rwkv {

RuntimeLifecycleHooks default_runtime_lifecycle_hooks() {
  RuntimeLifecycleHooks hooks;
  hooks.hardware_refusal = [](const ManagedRwkvRuntimeProfile& profile) -> std::optional<std::string> {
    if (profile.kind != ManagedRwkvRuntimeKind::RwkvLightning) return std::nullopt;
    return std::string("未检测到 NVIDIA 驱动。RWKV Lightning 需要 NVIDIA GPU，且计算能力不低于 SM75。");
  };
  hooks.stop_registered = [](ManagedRwkvRuntimeRegistry& registry, const ManagedRwkvRuntimeProfile&) {
    std::lock_guard lock(registry.mutex);
    registry.stopped = true;
  };
  hooks.cleanup_stale = [](const ManagedRwkvRuntimeProfile&, const std::optional<std::filesystem::path>&,
                           const std::optional<std::filesystem::path>&,
                           const std::filesystem::path&) -> std::expected<std::size_t, std::string> { return 0; };
  return hooks;
}

}  // namespace velmora::managed_rwkv
