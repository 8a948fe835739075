#include "managed_rwkv/install_commands.h"

#include "managed_rwkv/install_command.h"
#include "managed_rwkv/install_options.h"
#include "managed_rwkv/install_registry.h"

namespace velmora::managed_rwkv {
namespace {

app::CommandResult install(const app::CommandContext& ctx, const app::CommandArgs& args) {
  return app::answer_with(install_managed_rwkv_runtime(ctx.app, *ctx.states.install_registry,
                                                       *ctx.states.runtime_registry,
                                                       args.opt_record<InstallOptions>("options"),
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
  registry.add({"install_managed_rwkv_runtime", install, {{"options", app::decode_refusing_repeats<InstallOptions>()}}});
  registry.add({"get_managed_rwkv_install_progress", progress, {}});
  registry.add({"cancel_managed_rwkv_install", cancel, {}});
}

}  // namespace velmora::managed_rwkv
