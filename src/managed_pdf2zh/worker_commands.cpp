#include "managed_pdf2zh/worker_commands.h"

#include "managed_pdf2zh/worker_lifecycle.h"
#include "managed_pdf2zh/worker_state.h"

namespace velmora::managed_pdf2zh {

namespace {

app::CommandResult prewarm(const app::CommandContext& ctx, const app::CommandArgs&) {
  return app::answer_with(prewarm_pdf2zh_worker(ctx.app));
}

app::CommandResult worker_status(const app::CommandContext& ctx, const app::CommandArgs&) {
  return app::Answer::json(get_pdf2zh_worker_status(*ctx.states.worker_state));
}

app::CommandResult prepare_cache_status(const app::CommandContext& ctx, const app::CommandArgs&) {
  return app::Answer::json(get_pdf2zh_prepare_cache_status(*ctx.states.worker_state));
}

}  // namespace

void register_pdf2zh_worker_commands(app::CommandRegistry& registry) {
  registry.add({"prewarm_pdf2zh_worker", prewarm, {}});
  registry.add({"get_pdf2zh_worker_status", worker_status, {}});
  registry.add({"get_pdf2zh_prepare_cache_status", prepare_cache_status, {}});
}

}  // namespace velmora::managed_pdf2zh
