// lifecycle_commands.h: the runtime lifecycle commands (start, stop, status, install plan,
// probe, log summary, hardware check, loopback diagnosis and repair) and their registration.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "commands/command.h"
#include "managed_rwkv/runtime_registry.h"
#include "managed_rwkv/sidecar_launch.h"

namespace velmora::managed_rwkv {

// The start command: refuses an unsupported or incompletely installed profile, stops whatever
// runs and sweeps stale runtimes of every profile of this platform, then launches. Each step is
// traced with "[rwkv-start]" lines. Starts run one at a time: a start while another start of the
// same profile runs answers with that start's result (ManagedRwkvRuntimeRegistry::run_start).
[[nodiscard]] std::expected<ManagedRwkvStartResult, std::string> start_managed_rwkv_runtime(
    commands::AppHandle& app, ManagedRwkvRuntimeRegistry& registry, const std::optional<std::string>& profile_id);

void register_managed_rwkv_lifecycle_commands(commands::CommandRegistry& registry);

}  // namespace velmora::managed_rwkv
