// The llama.cpp text run: the shared run with batches capped by the server's parallel slots.
#include <algorithm>

#include "rwkv_api/text_run.h"
#include "rwkv_providers/batch_planning.h"
#include "rwkv_providers/chat_runs.h"
#include "rwkv_providers/llama_cpp_chat.h"

namespace velmora::rwkv_providers {

using rwkv_api::TextRun;

std::expected<rwkv_api::RwkvTranslationRunSnapshot, std::string> run_llama_cpp_chat_translation(
    const commands::AppHandle& app, rwkv_api::RwkvTranslationRunRegistry& registry,
    const rwkv_api::RwkvLlamaCppChatRunStartRequest& r) {
  auto prepared = TextRun::prepare(app, registry, rwkv_api::TextRunTarget::of(r));
  if (!prepared) return std::unexpected(std::move(prepared).error());
  TextRun& run = *prepared;
  if (run.nothing_pending()) return run.finish(run.complete_without_work());

  // Never more texts at once than the server has slots: the client sends them all together.
  const std::uint64_t slots = std::max<std::uint64_t>(managed_llama_cpp_limits(app.environment()).parallel, 1);
  const std::uint64_t batch_size = r.batch_size >= 1 && r.batch_size <= slots ? r.batch_size : slots;
  const auto batches = plan_adaptive_batches(run.pending(), batch_size);

  const std::string context = "llama-cpp-run:" + r.run_id + ":" + r.job_id + ":" + r.translation_file_id + ":" +
                              run.source_lang() + "->" + r.target_lang;
  const rwkv_api::TextRunKind kind{.trace_name = "llama_cpp_chat", .mismatch_start = "llama.cpp 返回 "};
  // One session for the whole run: its connections outlive the batches, and the server's slot
  // count paces each batch's requests.
  auto session = LlamaCppSession::open(r.base_url, r.timeout_ms, rwkv_api::app_endpoint_guards(app));
  if (!session) return run.finish(run.fail(session.error()));
  return run.finish(run.run_batches(batches, kind, [&](std::span<const std::string> texts) {
    return translate_llama_cpp_texts(*session, app.environment(), r.base_url, texts, run.source_lang(), r.target_lang,
                                     run.cancel_flag(), context);
  }));
}

}  // namespace velmora::rwkv_providers
