// sidecar_cleanup.h: ending runtime processes: the registered one, and stale sidecars.
//
// A stale sidecar runs one of our profiles' runtimes but is not the registered process, e.g.
// one left by an earlier run of the application. It is found in a /proc scan of our own user's
// processes, in one of two ways: its argv[0] is byte-equal to the profile's sidecar path and its
// command line holds the model path (and tokenizer path) and the flags our launch writes; or it
// runs from the profile's runtime folder: its program lies inside that folder, or its current
// folder does and its command line holds the model path (what a wrapper script of the pack left
// behind when the program that started it was killed). Just before each
// kill the pid is read again and tested again, so a pid reused meanwhile is left alone. The kill
// is SIGKILL to the process group where the process leads one (pgid == pid), else to the process.
//
// Lock rule: the registered process is killed under the registry lock; the stop command and the
// shutdown run their stale clean-ups after releasing it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "managed_rwkv/runtime_profile.h"
#include "managed_rwkv/runtime_registry.h"
#include "platform/environment.h"
#include "platform/process.h"

namespace velmora::commands {
class AppHandle;
}

namespace velmora::managed_rwkv {

// What identifies one profile's sidecar.
struct SidecarIdentity {
  const ManagedRwkvRuntimeProfile* profile = nullptr;
  std::filesystem::path sidecar;
  std::optional<std::filesystem::path> tokenizer;
  std::filesystem::path model;
  // The pack's folder (the profile's runtime folder); none: only the command-line test applies.
  std::optional<std::filesystem::path> runtime_dir;
};

// Exit check, then takes the registered child out and kills it; `Stopped` in every case. True
// when a child was killed. Never fails.
bool stop_registered_sidecar(ManagedRwkvRuntimeRegistry& registry);

// Whether the path's text occurs in the command line, ASCII letter case ignored.
bool command_line_contains_path(std::string_view command_line, const std::filesystem::path& path);

bool is_stale_sidecar_process(const process::ProcessEntry& entry, const SidecarIdentity& identity);

// Whether the process runs from the identity's runtime folder (see above); reads /proc.
bool runs_from_runtime_folder(const process::ProcessEntry& entry, const SidecarIdentity& identity);

// SIGKILL to the stale process (its group where it leads one), after reading it again: a
// process that is gone, or that no longer matches, counts as done. The error names the pid.
[[nodiscard]] std::expected<void, std::string> kill_stale_process(pid_t pid, const SidecarIdentity& identity);

// Kills the identity's stale processes in two passes 800 ms apart (env's Wait::stale_runtime_pause);
// the number found in the first pass (logged as "[managed-rwkv] cleaned N stale sidecar process(es)"
// when above 0).
[[nodiscard]] std::expected<std::size_t, std::string> kill_stale_sidecars(const SidecarIdentity& identity,
                                                                          const platform::Environment& env);

// As kill_stale_sidecars; 0 without looking when the profile, sidecar or model is absent.
[[nodiscard]] std::expected<std::size_t, std::string> cleanup_stale_sidecars(
    const ManagedRwkvRuntimeProfile* profile, const std::optional<std::filesystem::path>& sidecar,
    const std::optional<std::filesystem::path>& tokenizer, const std::optional<std::filesystem::path>& model,
    const std::optional<std::filesystem::path>& runtime_dir, const platform::Environment& env);

// The stop command: one of the four messages, or the profile / static status / clean-up error.
[[nodiscard]] std::expected<std::string, std::string> stop_managed_rwkv_runtime(
    const commands::AppHandle& app, ManagedRwkvRuntimeRegistry& registry, const std::optional<std::string>& profile_id);

}  // namespace velmora::managed_rwkv
