/*
 * Binds the local chat providers' functions to command names. The two run commands take the app
 * and the shared run registry, and answer with a run snapshot or an error text. The one-shot
 * commands are built by one template from a request type and a function, and answer with an API
 * result. Each row runs as a task and reads its argument under "request".
 */
#include "rwkv_providers/commands.h"

#include "rwkv_api/commands.h"
#include "rwkv_api/endpoint_guard.h"
#include "rwkv_api/request_records.h"
#include "rwkv_api/run_registry.h"
#include "rwkv_providers/chat_one_shot.h"
#include "rwkv_providers/chat_runs.h"

namespace velmora::rwkv_providers {

namespace {

using namespace velmora::rwkv_api;

// A failed call is still a normal answer here: the caller has to look at the result's own ok
// field, as no command error is raised.
commands::CommandResult result_answer(const RwkvApiResult& result) {
  return commands::Answer::raw_json(serialize_rwkv_api_result(result));
}

// The same key declares the argument in the row and looks it up in the handler, so name and record
// type cannot drift apart.
constexpr commands::RecordArg<RwkvLlamaCppChatRunStartRequest> kLlamaCppRun{"request"};
constexpr commands::RecordArg<RwkvMobileBatchChatRunStartRequest> kMobileRun{"request"};

// Returns only when the run function does, so the task lasts as long as the whole run.
commands::CommandResult start_llama_cpp_run(const commands::CommandContext& ctx, const commands::CommandArgs& args) {
  return snapshot_answer(
      run_llama_cpp_chat_translation(ctx.app(), ctx.state(rwkv_api::kRunRegistryState), args[kLlamaCppRun]));
}

commands::CommandResult start_mobile_run(const commands::CommandContext& ctx, const commands::CommandArgs& args) {
  return snapshot_answer(
      run_mobile_batch_chat_translation(ctx.app(), ctx.state(rwkv_api::kRunRegistryState), args[kMobileRun]));
}

// A one-shot call's row: its request under "request", answered as an API result. The call is
// given the app's environment and endpoint guards.
template <class Request, auto Call>
commands::CommandRow one_shot(std::string_view name) {
  // Static, so the handler below can use it without a capture; each instantiation has its own key,
  // typed for its request.
  static constexpr commands::RecordArg<Request> kRequest{"request"};
  return {.name = name,
          .mode = commands::RunMode::Task,
          .states = {rwkv_api::kEndpointGuardsState.as("guards")},
          .args = {kRequest},
          .result = kApiResult,
          .handler = [](const commands::CommandContext& ctx, const commands::CommandArgs& args) {
            // Call is a template argument and needs no capture either. The guards fetched here are
            // the state declared in the row above.
            return result_answer(Call(args[kRequest], ctx.environment(), ctx.state(rwkv_api::kEndpointGuardsState)));
          }};
}

}  // namespace

void register_chat_provider_commands(commands::CommandRegistry& registry) {
  using commands::RunMode;
  // Both run rows declare this one registry state, the same one their handlers fetch.
  const auto runs = rwkv_api::kRunRegistryState.as("registry");
  registry.add({.name = "start_rwkv_llama_cpp_chat_run",
                .mode = RunMode::Task,
                .takes_app = true,
                .states = {runs},
                .args = {kLlamaCppRun},
                .result = kRunSnapshotResult,
                .handler = start_llama_cpp_run});
  registry.add(one_shot<RwkvLlamaCppChatTranslateRequest, translate_rwkv_llama_cpp_chat_texts>(
      "translate_rwkv_llama_cpp_chat_texts"));
  registry.add(one_shot<RwkvLlamaCppChatProbeRequest, probe_rwkv_llama_cpp_chat>("probe_rwkv_llama_cpp_chat"));
  registry.add({.name = "start_rwkv_mobile_batch_chat_run",
                .mode = RunMode::Task,
                .takes_app = true,
                .states = {runs},
                .args = {kMobileRun},
                .result = kRunSnapshotResult,
                .handler = start_mobile_run});
  registry.add(one_shot<RwkvMobileBatchChatTranslateRequest, translate_rwkv_mobile_batch_chat_texts>(
      "translate_rwkv_mobile_batch_chat_texts"));
  registry.add(one_shot<RwkvMobileBatchChatProbeRequest, probe_rwkv_mobile_batch_chat>("probe_rwkv_mobile_batch_chat"));
}

}  // namespace velmora::rwkv_providers
