/*
 * Binds the worker's prewarm and two status queries to command names, and declares the two events
 * that carry the same status types. The handlers hold no logic: each passes the application or the
 * worker state on and wraps the result as an answer.
 */
#include "managed_pdf2zh/worker_commands.h"

#include "managed_pdf2zh/worker_lifecycle.h"
#include "managed_pdf2zh/worker_state.h"

namespace velmora::managed_pdf2zh {

namespace {

// Passes on either the bool or the start's error text. Prewarming can wait for the worker slot and
// start a process, so it is registered as a Task, while the two queries are Sync.
commands::CommandResult prewarm(const commands::CommandContext& ctx, const commands::CommandArgs&) {
  return commands::answer_with(prewarm_pdf2zh_worker(ctx.app()));
}

commands::CommandResult worker_status(const commands::CommandContext& ctx, const commands::CommandArgs&) {
  return commands::Answer::json(get_pdf2zh_worker_status(ctx.state(kWorkerState)));
}

commands::CommandResult prepare_cache_status(const commands::CommandContext& ctx, const commands::CommandArgs&) {
  return commands::Answer::json(get_pdf2zh_prepare_cache_status(ctx.state(kWorkerState)));
}

}  // namespace

void register_pdf2zh_worker_commands(commands::CommandRegistry& registry) {
  using commands::RunMode;
  // Both queries list this state because their handlers fetch it from the context; prewarm takes
  // the application instead.
  const auto worker = kWorkerState.as("state");
  registry.add({.name = "prewarm_pdf2zh_worker",
                .mode = RunMode::Task,
                .takes_app = true,
                .result = commands::returns<bool>(),
                .handler = prewarm});
  registry.add({.name = "get_pdf2zh_worker_status",
                .mode = RunMode::Sync,
                .states = {worker},
                .result = commands::returns<Pdf2zhWorkerStatus>(),
                .handler = worker_status});
  registry.add({.name = "get_pdf2zh_prepare_cache_status",
                .mode = RunMode::Sync,
                .states = {worker},
                .result = commands::returns<Pdf2zhPrepareCacheStatus>(),
                .handler = prepare_cache_status});
  // Each event's payload is the type its matching query returns, so a listener can handle both
  // alike.
  registry.add_event(
      {.name = kWorkerStatusEvent, .alias = "pdf2zhWorkerStatus", .payload = commands::returns<Pdf2zhWorkerStatus>()});
  registry.add_event({.name = kPrepareCacheStatusEvent,
                      .alias = "pdf2zhPrepareCacheStatus",
                      .payload = commands::returns<Pdf2zhPrepareCacheStatus>()});
}

}  // namespace velmora::managed_pdf2zh
