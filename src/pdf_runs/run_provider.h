// run_provider.h: the model server of a PDF run, its page chunk size, and the source-language
// rules that the run and the pre-parse share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/environment.h"

namespace velmora::pdf_runs {

inline constexpr std::string_view kLightningProviderId = "rwkv-lightning-contents";
inline constexpr std::string_view kLlamaCppProviderId = "llama-cpp-chat-completions";
inline constexpr std::string_view kMobileBatchChatProviderId = "rwkv-mobile-batch-chat";

struct BatchCompletionsProvider {
  std::string base_url;
  std::string endpoint;
  std::string internal_token;  // empty when none was given
  std::string body_password;   // empty when none was given
  std::uint64_t timeout_ms = 0;
};

struct LlamaCppProvider {
  std::string base_url;
  std::uint64_t timeout_ms = 0;
};

struct BatchChatProvider {
  std::string base_url;
  std::uint64_t timeout_ms = 0;
};

// Exactly one kind; each has a fixed provider id.
using PdfRunProvider = std::variant<BatchCompletionsProvider, LlamaCppProvider, BatchChatProvider>;

[[nodiscard]] std::string_view provider_id_of(const PdfRunProvider& provider);

// The endpoint arrives trimmed (empty when none was given). Ids are matched exactly; an unknown
// id or none picks batch completions when there is an endpoint, else batch chat.
[[nodiscard]] PdfRunProvider resolve_pdf_run_provider(std::string base_url,
                                                      const std::optional<std::string>& provider_id,
                                                      std::string_view endpoint,
                                                      const std::optional<std::string>& internal_token,
                                                      const std::optional<std::string>& body_password,
                                                      std::uint64_t timeout_ms);

// Pages per engine call, at least 1. Batch completions honour
// VELMORA_PDF_LIGHTNING_PAGE_CHUNK_SIZE (1..1000), read at every call; otherwise 100 for runs of
// up to 30 pages and 10 beyond. Every other provider: 10.
[[nodiscard]] std::uint64_t pdf_page_chunk_size(const std::optional<std::string_view>& provider_id,
                                                std::uint64_t page_count, const platform::Environment& env);
[[nodiscard]] std::uint64_t pdf_page_chunk_size_for_run(const PdfRunProvider& provider, std::uint64_t page_count,
                                                        const platform::Environment& env);

// "auto" (exactly) means none.
[[nodiscard]] std::optional<std::string> normalize_auto_source_lang(std::optional<std::string> source_lang);
// None means English.
[[nodiscard]] std::string default_source_lang(std::optional<std::string> source_lang);

}  // namespace velmora::pdf_runs
