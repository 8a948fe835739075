/*
 * Registers the front end's commands for the PDF engine pack and carries out the install command
 * around the actual installation flow. The install, progress and cancel commands meet in one
 * shared registry state: installing admits a progress record and holds a lease, while the other
 * two read that record or ask for cancellation. The status command needs only the resolved paths.
 * An installation is admitted, announced, run, settled on failure, released, and only then
 * followed by the worker prewarm.
 */
#include "managed_pdf2zh/install_commands.h"

#include "managed_pdf2zh/install_flow.h"
#include "managed_pdf2zh/pack_paths.h"
#include "managed_pdf2zh/status.h"
#include "managed_pdf2zh/worker_lifecycle.h"
#include "platform/try.h"

// The phase is written as its text; the front end reads it as a string.
template <>
struct velmora::json::TypeDescription<velmora::managed_pdf2zh::Pdf2zhInstallPhase> : FixedDescription<kStringType> {};

namespace velmora::managed_pdf2zh {
namespace {

// Serves both as the argument's declaration in the command table and as the key that reads it in
// install_command, so the two cannot drift apart.
constexpr commands::OptRecordArg<Pdf2zhInstallOptions> kOptions{"options"};

commands::CommandResult status_command(const commands::CommandContext& ctx, const commands::CommandArgs&) {
  VELMORA_TRY_ASSIGN(const Pdf2zhPaths paths, resolve_pdf2zh_paths(ctx.app()));
  return commands::Answer::json(build_pdf2zh_status(paths));
}

commands::CommandResult install_command(const commands::CommandContext& ctx, const commands::CommandArgs& args) {
  return commands::answer_with(install_pdf2zh_pack(ctx.app(), ctx.state(kPdf2zhInstallRegistryState), args[kOptions]));
}

commands::CommandResult progress_command(const commands::CommandContext& ctx, const commands::CommandArgs&) {
  return commands::Answer::json(snapshot_pdf2zh_install_progress(ctx.state(kPdf2zhInstallRegistryState)));
}

commands::CommandResult cancel_command(const commands::CommandContext& ctx, const commands::CommandArgs&) {
  return commands::Answer::json(request_pdf2zh_install_cancel(ctx.state(kPdf2zhInstallRegistryState)));
}

}  // namespace

std::expected<Pdf2zhInstallResult, std::string> install_pdf2zh_pack(commands::AppHandle& app,
                                                                    Pdf2zhInstallRegistry& registry,
                                                                    std::optional<Pdf2zhInstallOptions> given) {
  const Pdf2zhInstallOptions options = given.value_or(Pdf2zhInstallOptions{});
  const Pdf2zhPackProfile& profile = platform_pack_profile();
  // Paths are resolved before admission, so a failure here returns without touching the registry
  // or emitting progress.
  VELMORA_TRY_ASSIGN(const Pdf2zhAppPaths paths, resolve_pdf2zh_app_paths(app, profile));

  Pdf2zhInstallProgress started = initial_pdf2zh_install_progress();
  started.phase = Pdf2zhInstallPhase::Preflight;
  // A size that cannot be determined is shown as 0 and does not stop the installation at this
  // point.
  started.bytes_total = resolve_pdf2zh_pack_size(profile, options, app.environment()).value_or(0);
  started.started_at = app.environment().unix_ms_text();
  started.message = "正在准备 PDF 版面处理组件安装…";
  // A refusal returns here, before the emit below, so the running installation's progress is not
  // announced again on behalf of the refused call.
  VELMORA_TRY_ASSIGN(Pdf2zhInstallLease lease, registry.admit(std::move(started)));
  emit_pdf2zh_install_progress(app, registry);

  auto result = run_pdf2zh_install(app, registry, profile, paths, options, lease.flag());
  if (!result) {
    // The lease's flag is asked before the error is looked at: once cancellation was requested, a
    // failure is recorded as cancelled whatever its text says.
    if (lease.cancelled()) {
      mark_pdf2zh_install_cancelled(registry);
    } else {
      const Pdf2zhInstallPhase phase = snapshot_pdf2zh_install_progress(registry).phase;
      // The flow may already have recorded its own end state. Marking again would replace that
      // record, so only a phase that is still open is settled with the returned error.
      if (phase != Pdf2zhInstallPhase::Failed && phase != Pdf2zhInstallPhase::Cancelled) {
        mark_pdf2zh_install_failed(registry, result.error());
      }
    }
    emit_pdf2zh_install_progress(app, registry);
  }
  // The prewarm starts after the installation: a cancel request no longer reaches it.
  lease.release();
  // A result can be a success and still not ready; the prewarm is started only for one that is
  // both.
  if (result && result->ready) prewarm_pdf2zh_worker_after_install(app);
  return result;
}

void register_pdf2zh_install_commands(commands::CommandRegistry& registry) {
  using commands::RunMode;
  const auto installs = kPdf2zhInstallRegistryState.as("installRegistry");
  registry.add({.name = "get_pdf2zh_status",
                .mode = RunMode::Task,
                .takes_app = true,
                .result = commands::returns<Pdf2zhStatus>(),
                .handler = status_command});
  registry.add({.name = "install_pdf2zh_pack",
                .mode = RunMode::Task,
                .takes_app = true,
                .states = {installs},
                .args = {kOptions},
                .result = commands::returns<Pdf2zhInstallResult>(),
                .handler = install_command});
  registry.add({.name = "get_pdf2zh_install_progress",
                .mode = RunMode::Task,
                .states = {installs},
                .result = commands::returns<Pdf2zhInstallProgress>(),
                .handler = progress_command});
  registry.add({.name = "cancel_pdf2zh_install",
                .mode = RunMode::Task,
                .states = {installs},
                .result = commands::returns<Pdf2zhInstallCancelResult>(),
                .handler = cancel_command});
  registry.add_event({.name = kInstallProgressEvent,
                      .alias = "pdf2zhInstallProgress",
                      .payload = commands::returns<Pdf2zhInstallProgress>()});
}

}  // namespace velmora::managed_pdf2zh
