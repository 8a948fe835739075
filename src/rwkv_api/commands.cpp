/*
 * Connects the front end's translation commands to the run registry and to the one-shot API calls.
 * Each handler takes its arguments and shared state from the command context, calls one function
 * and wraps what comes back as raw JSON. Run commands all pass through snapshot_answer, which also
 * turns registry failures into command errors, while one-shot commands serialize their result
 * whether it succeeded or not. Registration ties each handler to its name, mode, states and
 * arguments.
 */
#include "rwkv_api/commands.h"

#include "rwkv_api/endpoint_guard.h"
#include "rwkv_api/one_shot.h"
#include "rwkv_api/request_records.h"
#include "rwkv_api/run_registry.h"
#include "rwkv_api/text_run.h"

namespace velmora::rwkv_api {

commands::CommandResult snapshot_answer(const RwkvTranslationRunRegistry::Snapshot& snapshot) {
  // The registry reports failures as plain text, so an unknown id is recognised by comparing with
  // kRunNotFoundMessage. Rewording that failure anywhere but in the constant would lose the
  // RunNotFound code.
  if (!snapshot && snapshot.error() == kRunNotFoundMessage)
    return std::unexpected(commands::CommandError(commands::ErrorCode::RunNotFound, snapshot.error()));
  // Any other failure passes on its message with no code chosen here.
  if (!snapshot) return std::unexpected(snapshot.error());
  return commands::Answer::raw_json(serialize_translation_run_snapshot(*snapshot));
}

namespace {

// These descriptors serve twice, in the registration as the declared arguments and in the handlers
// as keys into args, so both sides use the same name and type.
constexpr commands::RecordArg<RwkvTranslationRunStartRequest> kStartRequest{"request"};
constexpr commands::RecordArg<RwkvTranslationApiTranslateRequest> kTranslateRequest{"request"};
constexpr commands::RecordArg<RwkvTranslationApiProbeRequest> kProbeRequest{"request"};
constexpr commands::StringArg kRunId{"runId"};

// Answers with the snapshot that starting the run returns; later progress is fetched through
// run_status.
commands::CommandResult start_run(const commands::CommandContext& ctx, const commands::CommandArgs& args) {
  return snapshot_answer(start_rwkv_translation_run(ctx.app(), ctx.state(kRunRegistryState), args[kStartRequest]));
}

commands::CommandResult run_status(const commands::CommandContext& ctx, const commands::CommandArgs& args) {
  return snapshot_answer(ctx.state(kRunRegistryState).status(args[kRunId]));
}

commands::CommandResult cancel_run(const commands::CommandContext& ctx, const commands::CommandArgs& args) {
  return snapshot_answer(ctx.state(kRunRegistryState).cancel(args[kRunId]));
}

// A failed API call is still an answered command: the failure travels inside the JSON as ok false
// with its message, not as a command error.
commands::CommandResult translate_texts(const commands::CommandContext& ctx, const commands::CommandArgs& args) {
  return commands::Answer::raw_json(serialize_rwkv_api_result(
      translate_rwkv_texts_with_api(args[kTranslateRequest], ctx.environment(), ctx.state(kEndpointGuardsState))));
}

// Reports failure the same way as translate_texts, inside the result.
commands::CommandResult probe_api(const commands::CommandContext& ctx, const commands::CommandArgs& args) {
  return commands::Answer::raw_json(serialize_rwkv_api_result(
      probe_rwkv_translation_api(args[kProbeRequest], ctx.environment(), ctx.state(kEndpointGuardsState))));
}

}  // namespace

void register_rwkv_api_commands(commands::CommandRegistry& registry) {
  using commands::RunMode;
  // The states are given the parameter names "registry" and "guards" for the declarations below.
  // What an entry lists must match what its handler fetches with ctx.state.
  const auto runs = kRunRegistryState.as("registry");
  const auto guards = kEndpointGuardsState.as("guards");
  // The only entry with takes_app, as start_run is the only handler that calls ctx.app().
  registry.add({.name = "start_rwkv_translation_run",
                .mode = RunMode::Task,
                .takes_app = true,
                .states = {runs},
                .args = {kStartRequest},
                .result = kRunSnapshotResult,
                .handler = start_run});
  // Status and cancel run in Sync mode: their handlers call only the registry and make no API
  // request themselves.
  registry.add({.name = "get_rwkv_translation_run_status",
                .mode = RunMode::Sync,
                .states = {runs},
                .args = {kRunId},
                .result = kRunSnapshotResult,
                .handler = run_status});
  registry.add({.name = "cancel_rwkv_translation_run",
                .mode = RunMode::Sync,
                .states = {runs},
                .args = {kRunId},
                .result = kRunSnapshotResult,
                .handler = cancel_run});
  // Task mode, because the handler waits for the whole API call before it answers.
  registry.add({.name = "translate_rwkv_texts_with_api",
                .mode = RunMode::Task,
                .states = {guards},
                .args = {kTranslateRequest},
                .result = kApiResult,
                .handler = translate_texts});
  registry.add({.name = "probe_rwkv_translation_api",
                .mode = RunMode::Task,
                .states = {guards},
                .args = {kProbeRequest},
                .result = kApiResult,
                .handler = probe_api});
}

}  // namespace velmora::rwkv_api
