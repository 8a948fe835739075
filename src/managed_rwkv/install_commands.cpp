#include "managed_rwkv/install_commands.h"

#include "managed_rwkv/install_command.h"
#include "managed_rwkv/install_options.h"
#include "managed_rwkv/install_registry.h"

// The phase is written as its text; the front end reads it as a string.
template <>
struct velmora::json::TypeDescription<velmora::managed_rwkv::ManagedRwkvInstallPhase> : FixedDescription<kStringType> {};

namespace velmora::managed_rwkv {
namespace {

constexpr app::OptRecordArg<InstallOptions> kOptions{"options"};

app::CommandResult install(const app::CommandContext& ctx, const app::CommandArgs& args) {
  return app::answer_with(install_managed_rwkv_runtime(ctx.app, *ctx.states.install_registry,
                                                       *ctx.states.runtime_registry, args[kOptions],
                                                       default_runtime_lifecycle_hooks()));
}

app::CommandResult progress(const app::CommandContext& ctx, const app::CommandArgs&) {
  return app::Answer::json(snapshot_managed_rwkv_install_progress(*ctx.states.install_registry));
}

app::CommandResult cancel(const app::CommandContext& ctx, const app::CommandArgs&) {
  return app::Answer::json(request_managed_rwkv_install_cancel(*ctx.states.install_registry));
}

}  // namespace

void register_managed_rwkv_install_commands(app::CommandRegistry& registry) {
  using app::RunMode;
  const auto installs = app::install_registry("installRegistry");
  registry.add({.name = "install_managed_rwkv_runtime", .mode = RunMode::Task, .takes_app = true, .states = {installs, app::runtime_registry("runtimeRegistry")}, .args = {kOptions}, .result = app::returns<ManagedRwkvInstallResult>(), .handler = install});
  registry.add({.name = "get_managed_rwkv_install_progress", .mode = RunMode::Task, .states = {installs}, .result = app::returns<ManagedRwkvInstallProgress>(), .handler = progress});
  registry.add({.name = "cancel_managed_rwkv_install", .mode = RunMode::Task, .states = {installs}, .result = app::returns<ManagedRwkvInstallCancelResult>(), .handler = cancel});
  registry.add_event({.name = kInstallProgressEvent, .alias = "rwkvInstallProgress", .payload = app::returns<ManagedRwkvInstallProgress>()});
}

}  // namespace velmora::managed_rwkv
