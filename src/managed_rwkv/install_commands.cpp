/*
 * Binds the three runtime installation commands and the progress event to the command registry.
 * The handlers are thin: each takes the shared install registry from the command context and
 * passes it on, so progress and cancel act on the same object the installation was given. Only
 * install also needs the app handle, the runtime registry and the options.
 */
#include "managed_rwkv/install_commands.h"

#include "managed_rwkv/runtime_install.h"
#include "managed_rwkv/install_options.h"
#include "managed_rwkv/install_registry.h"
#include "managed_rwkv/runtime_registry.h"

// The phase is written as its text; the front end reads it as a string.
template <>
struct velmora::json::TypeDescription<velmora::managed_rwkv::ManagedRwkvInstallPhase> : FixedDescription<kStringType> {
};

namespace velmora::managed_rwkv {
namespace {

// Used both by the handler, to read the argument, and by the registration below, to declare it, so
// the two cannot disagree on the name.
constexpr commands::OptRecordArg<InstallOptions> kOptions{"options"};

commands::CommandResult install(const commands::CommandContext& ctx, const commands::CommandArgs& args) {
  return commands::answer_with(install_managed_rwkv_runtime(ctx.app(), ctx.state(kInstallRegistryState),
                                                            ctx.state(kRuntimeRegistryState), args[kOptions],
                                                            default_runtime_lifecycle_hooks()));
}

commands::CommandResult progress(const commands::CommandContext& ctx, const commands::CommandArgs&) {
  return commands::Answer::json(snapshot_managed_rwkv_install_progress(ctx.state(kInstallRegistryState)));
}

// Only asks for the stop and answers without waiting, so the installation may still be running
// when the caller gets the result.
commands::CommandResult cancel(const commands::CommandContext& ctx, const commands::CommandArgs&) {
  return commands::Answer::json(request_managed_rwkv_install_cancel(ctx.state(kInstallRegistryState)));
}

}  // namespace

void register_managed_rwkv_install_commands(commands::CommandRegistry& registry) {
  using commands::RunMode;
  const auto installs = kInstallRegistryState.as("installRegistry");
  // The only entry with takes_app, because its handler is the only one that calls ctx.app().
  registry.add({.name = "install_managed_rwkv_runtime",
                .mode = RunMode::Task,
                .takes_app = true,
                .states = {installs, kRuntimeRegistryState.as("runtimeRegistry")},
                .args = {kOptions},
                .result = commands::returns<ManagedRwkvInstallResult>(),
                .handler = install});
  registry.add({.name = "get_managed_rwkv_install_progress",
                .mode = RunMode::Task,
                .states = {installs},
                .result = commands::returns<ManagedRwkvInstallProgress>(),
                .handler = progress});
  registry.add({.name = "cancel_managed_rwkv_install",
                .mode = RunMode::Task,
                .states = {installs},
                .result = commands::returns<ManagedRwkvInstallCancelResult>(),
                .handler = cancel});
  // The payload is the record get_managed_rwkv_install_progress returns, so polled and pushed
  // progress have the same shape.
  registry.add_event({.name = kInstallProgressEvent,
                      .alias = "rwkvInstallProgress",
                      .payload = commands::returns<ManagedRwkvInstallProgress>()});
}

}  // namespace velmora::managed_rwkv
