/*
 * Takes one install request from its raw options to a result or an error. Profile, hardware,
 * paths, option values and the resolved model are settled first, and a refusal there returns
 * without publishing any progress. If the pack is to be replaced, the runtime is then stopped, and
 * only after that does the install registry admit the run and hand back a lease with the cancel
 * flag. What follows admission runs inside one lambda, so its failures reach a single place that
 * marks the progress failed unless the installation has already published its own end.
 */
#include "managed_rwkv/runtime_install.h"

#include "commands/process_log.h"
#include "managed_rwkv/model_install.h"
#include "managed_rwkv/runtime_paths.h"
#include "managed_rwkv/runtime_registry.h"
#include "platform/http_client.h"
#include "platform/try.h"

namespace velmora::managed_rwkv {
namespace {

using Phase = ManagedRwkvInstallPhase;

// Admission: exactly one of two concurrent calls gets through.
std::expected<ManagedRwkvInstallLease, std::string> begin_managed_rwkv_install(InstallRegistry& registry,
                                                                               std::uint64_t model_size,
                                                                               const platform::Environment& env) {
  // Built from a new object, so this progress starts without the last error of an earlier run.
  ManagedRwkvInstallProgress p;
  p.phase = Phase::Preflight;
  p.bytes_total = model_size;
  p.started_at = format_utc_timestamp(env);
  p.message = "正在准备下载…";
  return registry.admit(std::move(p));
}

// The steps before the installation proper end here; the installation publishes its own end,
// so an end already published is not sent again.
void finish_failed_managed_rwkv_install(commands::AppHandle& app, InstallRegistry& registry, const std::string& error) {
  commands::log_line("[rwkv-install] install failed: " + error);
  bool marked = false;
  // The test and the change go to the registry as one call. If the installation has already
  // published a cancelled or failed end, the phase is no longer in progress, the change is skipped
  // and marked stays false.
  registry.update_if([](const ManagedRwkvInstallProgress& p) { return phase_in_progress(p.phase); },
                     [&](ManagedRwkvInstallProgress& p) {
                       p.phase = Phase::Failed;
                       p.message = error;
                       p.last_error = error;
                       marked = true;
                     });
  if (marked) emit_managed_rwkv_install_progress(app, registry);
}

}  // namespace

std::expected<ManagedRwkvInstallResult, commands::CommandError> install_managed_rwkv_runtime(
    commands::AppHandle& app, InstallRegistry& registry, ManagedRwkvRuntimeRegistry& runtime_registry,
    const std::optional<InstallOptions>& given, const RuntimeLifecycleHooks& hooks) {
  // 1-3. Profile, hardware, paths.
  VELMORA_TRY_ASSIGN(const ManagedRwkvRuntimeProfile* found,
                     resolve_managed_rwkv_profile(given ? given->profile_id : std::nullopt));
  const ManagedRwkvRuntimeProfile& profile = *found;
  if (auto refusal = hooks.hardware_refusal(profile, app.environment())) return std::unexpected(*refusal);
  VELMORA_TRY_ASSIGN(const ManagedRwkvPaths paths, resolve_managed_rwkv_paths(app, profile));
  // Values this build cannot know are asked for before anything is touched; a picked local
  // file supplies its own.
  VELMORA_TRY_ASSIGN(const InstallOptions options,
                     with_local_file_values(profile, given.value_or(InstallOptions{}), app.environment()));
  // Resolved from the completed options and not from the given ones, so the values of a picked
  // local file reach the model. Its size is also the total shown at admission.
  const ResolvedModel model = resolve_model(profile, options, app.environment());
  VELMORA_TRY(check_install_inputs(profile, paths, options, model, app.environment()));
  // A second call while one runs must not stop the runtime under it; admission re-checks.
  if (registry.running()) return std::unexpected(std::string("已有安装任务在进行中。"));

  // 4. Stop the runtime before its pack is replaced.
  if (profile.runtime_pack_id && (options.repair || !runtime_pack_complete(paths, profile))) {
    commands::log_line("[rwkv-install] stopping managed sidecar before replacing runtime pack");
    hooks.stop_registered(runtime_registry, profile);
    std::optional<std::filesystem::path> tokenizer;
    if (paths.runtime_dir) tokenizer = *paths.runtime_dir / std::string(profile.tokenizer_file);
    const std::filesystem::path model_path = paths.model_extracted_dir.value_or(paths.model_file);
    // A failed cleanup ends the call before admission, so no lease is held and no progress needs
    // closing.
    VELMORA_TRY(hooks.cleanup_stale(profile, paths.sidecar, tokenizer, model_path));
  }

  // 5-6. Admission.
  VELMORA_TRY_ASSIGN(const ManagedRwkvInstallLease lease,
                     begin_managed_rwkv_install(registry, model.size_bytes, app.environment()));
  // The lease is a local of the whole function, so it is still held while the installation runs
  // and when its failure is published.
  const std::shared_ptr<std::atomic<bool>>& cancel = lease.flag();
  emit_managed_rwkv_install_progress(app, registry);

  // Inside the lambda VELMORA_TRY returns to the line below it, not to the caller, so a failure to
  // create or clean the folders is published too.
  auto outcome = [&]() -> std::expected<ManagedRwkvInstallResult, std::string> {
    VELMORA_TRY(ensure_managed_rwkv_dir(paths));
    // Cleaned only once admitted, so a refused call does not delete files a running installation
    // is using.
    if (options.repair) VELMORA_TRY(clean_managed_rwkv_install_files(paths, app.environment()));
    const std::optional<std::string> proxy = install_proxy_url(options);
    if (proxy) {
      commands::log_line("[rwkv-install] proxy source: user-configured (" + http::redact_proxy_credentials(*proxy) +
                         ")");
    } else {
      commands::log_line("[rwkv-install] proxy source: none (direct / HTTPS_PROXY env if set)");
    }
    return run_managed_rwkv_install(InstallRun{app, registry, profile, paths, options, model, cancel, proxy,
                                               runtime_registry.environment().timeouts});
  }();
  if (!outcome) finish_failed_managed_rwkv_install(app, registry, outcome.error());
  return outcome;
}

}  // namespace velmora::managed_rwkv
