#include "rwkv_api/commands.h"

#include "rwkv_api/one_shot.h"
#include "rwkv_api/request_records.h"
#include "rwkv_api/run_registry.h"
#include "rwkv_api/text_run.h"

namespace velmora::rwkv_api {

namespace {

app::CommandResult snapshot_answer(const RwkvTranslationRunRegistry::Snapshot& snapshot) {
  if (!snapshot) return std::unexpected(snapshot.error());
  return app::Answer::raw_json(serialize_translation_run_snapshot(*snapshot));
}

app::CommandResult start_run(const app::CommandContext& ctx, const app::CommandArgs& args) {
  return snapshot_answer(start_rwkv_translation_run(ctx.app, *ctx.states.run_registry,
                                                    args.record<RwkvTranslationRunStartRequest>("request")));
}

app::CommandResult run_status(const app::CommandContext& ctx, const app::CommandArgs& args) {
  return snapshot_answer(ctx.states.run_registry->status(args.string("runId")));
}

app::CommandResult cancel_run(const app::CommandContext& ctx, const app::CommandArgs& args) {
  return snapshot_answer(ctx.states.run_registry->cancel(args.string("runId")));
}

app::CommandResult translate_texts(const app::CommandContext&, const app::CommandArgs& args) {
  return app::Answer::raw_json(
      serialize_rwkv_api_result(translate_rwkv_texts_with_api(args.record<RwkvTranslationApiTranslateRequest>("request"))));
}

app::CommandResult probe_api(const app::CommandContext&, const app::CommandArgs& args) {
  return app::Answer::raw_json(
      serialize_rwkv_api_result(probe_rwkv_translation_api(args.record<RwkvTranslationApiProbeRequest>("request"))));
}

}  // namespace

void register_rwkv_api_commands(app::CommandRegistry& registry) {
  registry.add({"start_rwkv_translation_run", start_run,
                {{"request", app::decode_as<RwkvTranslationRunStartRequest>()}}});
  registry.add({"get_rwkv_translation_run_status", run_status, {}});
  registry.add({"cancel_rwkv_translation_run", cancel_run, {}});
  registry.add({"translate_rwkv_texts_with_api", translate_texts,
                {{"request", app::decode_as<RwkvTranslationApiTranslateRequest>()}}});
  registry.add({"probe_rwkv_translation_api", probe_api,
                {{"request", app::decode_as<RwkvTranslationApiProbeRequest>()}}});
}

}  // namespace velmora::rwkv_api
