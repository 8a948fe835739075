// install_lifecycle_hooks.cpp: the one place where the install meets the runtime lifecycle.
#include "managed_rwkv/hardware_check.h"
#include "managed_rwkv/runtime_install.h"
#include "managed_rwkv/runtime_registry.h"
#include "managed_rwkv/sidecar_cleanup.h"

namespace velmora::managed_rwkv {

RuntimeLifecycleHooks default_runtime_lifecycle_hooks() {
  RuntimeLifecycleHooks hooks;
  hooks.hardware_refusal = [](const ManagedRwkvRuntimeProfile& profile,
                              const platform::Environment& env) -> std::optional<std::string> {
    ManagedRwkvHardwareSupport hardware = check_managed_rwkv_hardware(profile, env);
    if (hardware.supported) return std::nullopt;
    return std::move(hardware.message);
  };
  hooks.stop_registered = [](ManagedRwkvRuntimeRegistry& registry, const ManagedRwkvRuntimeProfile& profile) {
    (void)stop_registered_runtime_for_profile(registry, profile.id);
  };
  hooks.cleanup_stale = [](const ManagedRwkvRuntimeProfile& profile,
                           const std::optional<std::filesystem::path>& sidecar,
                           const std::optional<std::filesystem::path>& tokenizer,
                           const std::filesystem::path& model) -> std::expected<std::size_t, std::string> {
    // The install names the pack's own sidecar, which lies directly in the runtime folder.
    std::optional<std::filesystem::path> runtime_dir;
    if (sidecar) runtime_dir = sidecar->parent_path();
    // The install's hooks carry no environment: the process's, its waits unshortened.
    return cleanup_stale_sidecars(&profile, sidecar, tokenizer, model, runtime_dir, platform::process_environment());
  };
  return hooks;
}

}  // namespace velmora::managed_rwkv
