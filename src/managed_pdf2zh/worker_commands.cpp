#include "managed_pdf2zh/worker_commands.h"

#include "managed_pdf2zh/worker_lifecycle.h"
#include "managed_pdf2zh/worker_state.h"

namespace velmora::managed_pdf2zh {

namespace {

app::CommandResult prewarm(const app::CommandContext& ctx, const app::CommandArgs&) {
  return app::answer_with(prewarm_pdf2zh_worker(ctx.app()));
}

app::CommandResult worker_status(const app::CommandContext& ctx, const app::CommandArgs&) {
  return app::Answer::json(get_pdf2zh_worker_status(ctx.state(kWorkerState)));
}

app::CommandResult prepare_cache_status(const app::CommandContext& ctx, const app::CommandArgs&) {
  return app::Answer::json(get_pdf2zh_prepare_cache_status(ctx.state(kWorkerState)));
}

}  // namespace

void register_pdf2zh_worker_commands(app::CommandRegistry& registry) {
  using app::RunMode;
  const auto worker = kWorkerState.as("state");
  registry.add({.name = "prewarm_pdf2zh_worker", .mode = RunMode::Task, .takes_app = true, .result = app::returns<bool>(), .handler = prewarm});
  registry.add({.name = "get_pdf2zh_worker_status", .mode = RunMode::Sync, .states = {worker}, .result = app::returns<Pdf2zhWorkerStatus>(), .handler = worker_status});
  registry.add({.name = "get_pdf2zh_prepare_cache_status", .mode = RunMode::Sync, .states = {worker}, .result = app::returns<Pdf2zhPrepareCacheStatus>(), .handler = prepare_cache_status});
  registry.add_event({.name = kWorkerStatusEvent, .alias = "pdf2zhWorkerStatus", .payload = app::returns<Pdf2zhWorkerStatus>()});
  registry.add_event({.name = kPrepareCacheStatusEvent, .alias = "pdf2zhPrepareCacheStatus", .payload = app::returns<Pdf2zhPrepareCacheStatus>()});
}

}  // namespace velmora::managed_pdf2zh
