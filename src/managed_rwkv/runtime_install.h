// runtime_install.h: `install_managed_rwkv_runtime`: refuse what cannot be installed, stop the
// runtime before its pack is replaced, admit one installation at a time, run it, and leave a
// final progress ("done", "failed" or "cancelled") readable until the next one.
//
// Locks: the runtime registry's lock is taken only inside the lifecycle hook that stops the
// registered runtime; the install registry's only for the short admission, failure and release
// sections. The two are never held together.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "managed_rwkv/install_options.h"
#include "managed_rwkv/install_registry.h"
#include "managed_rwkv/runtime_profile.h"
#include "platform/environment.h"

namespace velmora::commands {
class AppHandle;
}

namespace velmora::managed_rwkv {

class ManagedRwkvRuntimeRegistry;

// What the install needs of the runtime lifecycle.
struct RuntimeLifecycleHooks {
  // The hardware check of the profile: none when supported, else the message to refuse with.
  std::function<std::optional<std::string>(const ManagedRwkvRuntimeProfile&, const platform::Environment&)>
      hardware_refusal;
  // Under the runtime registry's lock: records the profile as the registry's, stops and reaps
  // the registered runtime whatever its profile, and marks the registry stopped.
  std::function<void(ManagedRwkvRuntimeRegistry&, const ManagedRwkvRuntimeProfile&)> stop_registered;
  // Kills stale sidecars of the profile (sidecar, tokenizer and model paths); how many, or the
  // error text that ends the install.
  std::function<std::expected<std::size_t, std::string>(
      const ManagedRwkvRuntimeProfile&, const std::optional<std::filesystem::path>& sidecar,
      const std::optional<std::filesystem::path>& tokenizer, const std::filesystem::path& model)>
      cleanup_stale;
};

// The hooks on the lifecycle subsystem's functions.
RuntimeLifecycleHooks default_runtime_lifecycle_hooks();

// The result once the installation has ended, or its failure (check_install_inputs' codes).
[[nodiscard]] std::expected<ManagedRwkvInstallResult, commands::CommandError> install_managed_rwkv_runtime(
    commands::AppHandle& app, InstallRegistry& registry, ManagedRwkvRuntimeRegistry& runtime_registry,
    const std::optional<InstallOptions>& options, const RuntimeLifecycleHooks& hooks);

}  // namespace velmora::managed_rwkv
