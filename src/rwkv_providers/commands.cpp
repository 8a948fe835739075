#include "rwkv_providers/commands.h"

#include "rwkv_api/request_records.h"
#include "rwkv_api/run_registry.h"
#include "rwkv_providers/chat_one_shot.h"
#include "rwkv_providers/chat_runs.h"

namespace velmora::rwkv_providers {

namespace {

using namespace velmora::rwkv_api;

app::CommandResult snapshot_answer(const std::expected<RwkvTranslationRunSnapshot, std::string>& snapshot) {
  if (!snapshot) return std::unexpected(snapshot.error());
  return app::Answer::raw_json(serialize_translation_run_snapshot(*snapshot));
}

app::CommandResult result_answer(const RwkvApiResult& result) {
  return app::Answer::raw_json(serialize_rwkv_api_result(result));
}

app::CommandResult start_llama_cpp_run(const app::CommandContext& ctx, const app::CommandArgs& args) {
  return snapshot_answer(run_llama_cpp_chat_translation(ctx.app, *ctx.states.run_registry,
                                                        args.record<RwkvLlamaCppChatRunStartRequest>("request")));
}

app::CommandResult start_mobile_run(const app::CommandContext& ctx, const app::CommandArgs& args) {
  return snapshot_answer(run_mobile_batch_chat_translation(ctx.app, *ctx.states.run_registry,
                                                           args.record<RwkvMobileBatchChatRunStartRequest>("request")));
}

template <class Request, RwkvApiResult (*Call)(const Request&)>
app::CommandResult one_shot(const app::CommandContext&, const app::CommandArgs& args) {
  return result_answer(Call(args.record<Request>("request")));
}

}  // namespace

void register_chat_provider_commands(app::CommandRegistry& registry) {
  registry.add({"start_rwkv_llama_cpp_chat_run", start_llama_cpp_run,
                {{"request", app::decode_as<RwkvLlamaCppChatRunStartRequest>()}}});
  registry.add({"translate_rwkv_llama_cpp_chat_texts",
                one_shot<RwkvLlamaCppChatTranslateRequest, translate_rwkv_llama_cpp_chat_texts>,
                {{"request", app::decode_as<RwkvLlamaCppChatTranslateRequest>()}}});
  registry.add({"probe_rwkv_llama_cpp_chat", one_shot<RwkvLlamaCppChatProbeRequest, probe_rwkv_llama_cpp_chat>,
                {{"request", app::decode_as<RwkvLlamaCppChatProbeRequest>()}}});
  registry.add({"start_rwkv_mobile_batch_chat_run", start_mobile_run,
                {{"request", app::decode_as<RwkvMobileBatchChatRunStartRequest>()}}});
  registry.add({"translate_rwkv_mobile_batch_chat_texts",
                one_shot<RwkvMobileBatchChatTranslateRequest, translate_rwkv_mobile_batch_chat_texts>,
                {{"request", app::decode_as<RwkvMobileBatchChatTranslateRequest>()}}});
  registry.add({"probe_rwkv_mobile_batch_chat",
                one_shot<RwkvMobileBatchChatProbeRequest, probe_rwkv_mobile_batch_chat>,
                {{"request", app::decode_as<RwkvMobileBatchChatProbeRequest>()}}});
}

}  // namespace velmora::rwkv_providers
