// model_install.h: the installation proper of one profile: its runtime pack when incomplete,
// then its model (kept when present and valid, else imported from a local file or downloaded
// from the ranked sources with resume), checked by size and SHA-256, unpacked when it is a ZIP,
// and recorded in the model folder's manifest.json.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "managed_rwkv/install_options.h"
#include "managed_rwkv/install_registry.h"
#include "managed_rwkv/runtime_environment.h"
#include "managed_rwkv/runtime_paths.h"
#include "managed_rwkv/runtime_profile.h"

namespace velmora::app {
class AppHandle;
}

namespace velmora::managed_rwkv {

struct InstallRun {
  app::AppHandle& app;
  InstallRegistry& registry;
  const ManagedRwkvRuntimeProfile& profile;
  const ManagedRwkvPaths& paths;
  const InstallOptions& options;
  const ResolvedModel& model;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::optional<std::string> proxy;
  DownloadTimeouts timeouts{};
};

// Ends with the result, or the error text of the step that ended it (progress marked and
// emitted where the step says so).
[[nodiscard]] std::expected<ManagedRwkvInstallResult, std::string> run_managed_rwkv_install(const InstallRun& run);

// Writes the model record directly over manifest.json; its path, or the error text.
[[nodiscard]] std::expected<std::string, std::string> write_model_manifest(const ManagedRwkvPaths& paths,
                                                                           const ManagedRwkvRuntimeProfile& profile,
                                                                           const ResolvedModel& model,
                                                                           const std::string& source);

}  // namespace velmora::managed_rwkv
