// unit_translation.h: translating the text units of one page window through the run's provider,
// streaming each unit to the engine call as soon as its last chunk is back.
//
// Runs as a task of its own beside its engine call (a blocking function on a pool thread). It
// shares with the call the channel, its metrics and the stop flag, which it reads before every
// request. Requests go one at a time: 256 chunks per batch-completions request, the llama.cpp
// server's parallel slots, or the largest batch a batch-chat server accepts. A chat reply cut at
// the length limit is retried chunk by chunk, cut smaller twice.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "pdf_runs/engine_queue.h"
#include "pdf_runs/run_provider.h"
#include "rwkv_api/api_result.h"
#include "rwkv_api/endpoint_guard.h"
#include "pdf_pages/run_profile.h"
#include "pdf_pages/worker_exchange.h"

namespace velmora::pdf_runs {

inline constexpr std::size_t kBatchCompletionsChunksPerRequest = 256;

enum class ChatKind { LlamaCpp, BatchChat };

struct PdfUnitChatProvider {
  ChatKind kind = ChatKind::LlamaCpp;
  std::string base_url;
  std::uint64_t timeout_ms = 0;
};

// The whole task. Units that need no translation, and units whose text is blank, go out first
// with an empty text and never reach a server. On success
// the statistics of the window's requests; the sender is dropped whichever way it ends.
[[nodiscard]] std::expected<pdf_pages::PdfChunkRequestStats, std::string> translate_pdf_units(
    UnitSender sender, const std::atomic<bool>& stop, PdfRunProvider provider, std::string source_lang,
    std::string target_lang, std::vector<pdf_pages::PdfTranslationUnit> units, const platform::Environment& env,
    const rwkv_api::EndpointGuards& guards);

// One chat request (llama.cpp: one concurrent /completion per text; batch chat: one request).
[[nodiscard]] rwkv_api::RwkvApiResult send_pdf_unit_request(const PdfUnitChatProvider& provider,
                                                            const std::vector<std::string>& texts,
                                                            std::string_view source_lang, std::string_view target_lang,
                                                            std::string_view log_context, const std::atomic<bool>& stop,
                                                            const platform::Environment& env,
                                                            const rwkv_api::EndpointGuards& guards);

// Waits for room and sends; fails when the call no longer receives.
[[nodiscard]] std::expected<void, std::string> forward_units_to_renderer(UnitSender& sender, TranslatedUnit unit);

}  // namespace velmora::pdf_runs
