#include "managed_pdf2zh/install_commands.h"

#include "managed_pdf2zh/install_flow.h"
#include "managed_pdf2zh/pack_paths.h"
#include "managed_pdf2zh/status.h"
#include "managed_pdf2zh/worker_lifecycle.h"
#include "platform/clock.h"
#include "platform/try.h"

namespace velmora::managed_pdf2zh {
namespace {

app::CommandResult status_command(const app::CommandContext& ctx, const app::CommandArgs&) {
  VELMORA_TRY_ASSIGN(const Pdf2zhPaths paths, resolve_pdf2zh_paths(ctx.app));
  return app::Answer::json(build_pdf2zh_status(paths));
}

app::CommandResult install_command(const app::CommandContext& ctx, const app::CommandArgs& args) {
  return app::answer_with(install_pdf2zh_pack(ctx.app, *ctx.states.pdf2zh_install_registry,
                                              args.opt_record<Pdf2zhInstallOptions>("options")));
}

app::CommandResult progress_command(const app::CommandContext& ctx, const app::CommandArgs&) {
  return app::Answer::json(snapshot_pdf2zh_install_progress(*ctx.states.pdf2zh_install_registry));
}

app::CommandResult cancel_command(const app::CommandContext& ctx, const app::CommandArgs&) {
  return app::Answer::json(request_pdf2zh_install_cancel(*ctx.states.pdf2zh_install_registry));
}

}  // namespace

std::expected<Pdf2zhInstallResult, std::string> install_pdf2zh_pack(app::AppHandle& app, Pdf2zhInstallRegistry& registry,
                                                                    std::optional<Pdf2zhInstallOptions> given) {
  const Pdf2zhInstallOptions options = given.value_or(Pdf2zhInstallOptions{});
  const Pdf2zhPackProfile& profile = platform_pack_profile();
  VELMORA_TRY_ASSIGN(const Pdf2zhAppPaths paths, resolve_pdf2zh_app_paths(app, profile));

  Pdf2zhInstallProgress started = initial_pdf2zh_install_progress();
  started.phase = Pdf2zhInstallPhase::Preflight;
  started.bytes_total = resolve_pdf2zh_pack_size(profile, options).value_or(0);
  started.started_at = clock::unix_ms_text();
  started.message = "正在准备 PDF 版面处理组件安装…";
  VELMORA_TRY_ASSIGN(Pdf2zhInstallLease lease, registry.admit(std::move(started)));
  emit_pdf2zh_install_progress(app, registry);

  auto result = run_pdf2zh_install(app, registry, profile, paths, options, lease.flag());
  if (!result) {
    if (lease.cancelled()) {
      mark_pdf2zh_install_cancelled(registry);
    } else {
      const Pdf2zhInstallPhase phase = snapshot_pdf2zh_install_progress(registry).phase;
      if (phase != Pdf2zhInstallPhase::Failed && phase != Pdf2zhInstallPhase::Cancelled) {
        mark_pdf2zh_install_failed(registry, result.error());
      }
    }
    emit_pdf2zh_install_progress(app, registry);
  }
  // The prewarm starts after the installation: a cancel request no longer reaches it.
  lease.release();
  if (result && result->ready) prewarm_pdf2zh_worker_after_install(app);
  return result;
}

void register_pdf2zh_install_commands(app::CommandRegistry& registry) {
  registry.add({"get_pdf2zh_status", status_command, {}});
  registry.add({"install_pdf2zh_pack", install_command, {{"options", app::decode_refusing_repeats<Pdf2zhInstallOptions>()}}});
  registry.add({"get_pdf2zh_install_progress", progress_command, {}});
  registry.add({"cancel_pdf2zh_install", cancel_command, {}});
}

}  // namespace velmora::managed_pdf2zh
