// The batch-chat text run: the shared run after a size query and the chat roles.
#include <algorithm>

#include "commands/process_log.h"
#include "rwkv_api/text_run.h"
#include "rwkv_providers/batch_planning.h"
#include "rwkv_providers/chat_runs.h"
#include "rwkv_providers/mobile_batch_chat.h"

namespace velmora::rwkv_providers {

using rwkv_api::TextRun;

// Each stage needs the one before it: prepare the run, ask for the sizes, set the roles, send the
// batches. Only a failure in prepare is returned directly; once the run exists, every exit goes
// through run.finish.
std::expected<rwkv_api::RwkvTranslationRunSnapshot, std::string> run_mobile_batch_chat_translation(
    const commands::AppHandle& app, rwkv_api::RwkvTranslationRunRegistry& registry,
    const rwkv_api::RwkvMobileBatchChatRunStartRequest& r) {
  auto prepared = TextRun::prepare(app, registry, rwkv_api::TextRunTarget::of(r));
  if (!prepared) return std::unexpected(std::move(prepared).error());
  TextRun& run = *prepared;
  if (run.nothing_pending()) return run.finish(run.complete_without_work());
  const rwkv_api::EndpointGuards& guards = rwkv_api::app_endpoint_guards(app);

  if (run.cancel_requested()) {
    commands::log_line("[rwkv-cancel] mobile_batch_chat: cancel set before query_supported_batch_sizes");
    return run.finish(run.stop({}));
  }
  // The query has its own 8 s limit and is not interrupted by a cancel.
  auto sizes = query_supported_batch_sizes(r.base_url, run.environment());
  if (!sizes) {
    // The query takes no cancel flag, so a cancel made meanwhile is looked at here only if the
    // query failed. After a success the flag is watched by the roles request instead.
    if (run.cancel_requested()) {
      commands::log_line("[rwkv-cancel] mobile_batch_chat: cancel during query_supported_batch_sizes");
      return run.finish(run.stop({}));
    }
    return run.finish(run.fail("无法获取 /v1/batch/supported_batch_sizes: " + sizes.error()));
  }
  // Dereferencing the maximum needs a non-empty list, which the query ensures by reporting an
  // empty one as a failure.
  const std::uint64_t largest = *std::max_element(sizes->begin(), sizes->end());
  // Zero asks for the largest size and larger wishes are capped: with 2, 4 and 8 on offer, 0 and
  // 16 both give 8, while 4 stays 4.
  const std::uint64_t wished = r.batch_size == 0 || r.batch_size > largest ? largest : r.batch_size;
  // A list holding only 0 still gives batches of one.
  const std::uint64_t batch_size = std::max<std::uint64_t>(wished, 1);

  if (auto roles = set_chat_roles_for_pair(r.base_url, r.timeout_ms, run.source_lang(), r.target_lang, guards,
                                           run.cancel_flag());
      !roles) {
    // A cancelled request also arrives as an error, so the flag is tested first; otherwise a
    // user's stop would be reported as a failure.
    if (run.cancel_requested()) {
      commands::log_line("[rwkv-cancel] mobile_batch_chat: cancel during set_chat_roles_for_pair");
      return run.finish(run.stop({}));
    }
    return run.finish(run.fail("设置 /v1/chat/roles 失败: " + roles.error()));
  }

  const auto batches = plan_adaptive_batches(run.pending(), batch_size);
  const std::string context = "mobile-run:" + r.run_id + ":" + r.job_id + ":" + r.translation_file_id;
  const rwkv_api::TextRunKind kind{.trace_name = "mobile_batch_chat", .mismatch_start = "RWKV /v1/batch/chat 返回 "};
  return run.finish(run.run_batches(batches, kind, [&](std::span<const std::string> texts) {
    return translate_batch_chat_texts(r.base_url, texts, r.target_lang, r.timeout_ms, run.cancel_flag(), context,
                                      run.environment(), guards);
  }));
}

}  // namespace velmora::rwkv_providers
