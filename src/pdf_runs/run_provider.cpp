/*
 * Turns the id and endpoint given for a run into one of three provider variants, and derives page
 * chunk sizes and source languages from small fixed rules. The mapping goes both ways: resolving
 * picks a variant from the id, and provider_id_of recovers the id from the variant. The chunk size
 * of a run therefore follows the provider that was really chosen, even when the id asked for was
 * unknown.
 */
#include "pdf_runs/run_provider.h"

#include <algorithm>

#include "platform/unicode.h"
#include "rwkv_providers/batch_planning.h"

namespace velmora::pdf_runs {
namespace {

BatchCompletionsProvider batch_completions(std::string base_url, std::string_view endpoint,
                                           const std::optional<std::string>& token,
                                           const std::optional<std::string>& password, std::uint64_t timeout_ms) {
  std::string_view trimmed = unicode::trim(endpoint);
  // Trimming serves the blank test only; an endpoint with any text is passed on as it came.
  return BatchCompletionsProvider{std::move(base_url),
                                  trimmed.empty() ? std::string("/v1/batch/completions") : std::string(endpoint),
                                  token.value_or(""), password.value_or(""), timeout_ms};
}

}  // namespace

std::string_view provider_id_of(const PdfRunProvider& provider) {
  // The indices follow the order of the alternatives in PdfRunProvider, so reordering the variant
  // means reordering these cases.
  switch (provider.index()) {
    case 0: return kLightningProviderId;
    case 1: return kLlamaCppProviderId;
    default: return kMobileBatchChatProviderId;
  }
}

PdfRunProvider resolve_pdf_run_provider(std::string base_url, const std::optional<std::string>& provider_id,
                                        std::string_view endpoint, const std::optional<std::string>& internal_token,
                                        const std::optional<std::string>& body_password, std::uint64_t timeout_ms) {
  // An empty optional compares unequal to every id, so a run without one falls through to the
  // endpoint rule below.
  if (provider_id == kLightningProviderId) {
    return batch_completions(std::move(base_url), endpoint, internal_token, body_password, timeout_ms);
  }
  if (provider_id == kLlamaCppProviderId) return LlamaCppProvider{std::move(base_url), timeout_ms};
  if (provider_id == kMobileBatchChatProviderId) return BatchChatProvider{std::move(base_url), timeout_ms};
  if (!unicode::trim(endpoint).empty()) {
    return batch_completions(std::move(base_url), endpoint, internal_token, body_password, timeout_ms);
  }
  return BatchChatProvider{std::move(base_url), timeout_ms};
}

std::uint64_t pdf_page_chunk_size(const std::optional<std::string_view>& provider_id, std::uint64_t page_count,
                                  const platform::Environment& env) {
  if (provider_id != kLightningProviderId) return 10;
  // 0 stands for unset or invalid here: a valid value is at least 1.
  if (std::uint64_t value = rwkv_providers::env_usize_or_default(env, "VELMORA_PDF_LIGHTNING_PAGE_CHUNK_SIZE", 0);
      value >= 1) {
    // A setting of 5000 gives 1000.
    return std::min<std::uint64_t>(value, 1000);
  }
  // A run of 30 pages fits in one call, while one of 31 pages takes four calls of at most 10.
  return page_count <= 30 ? 100 : 10;
}

std::uint64_t pdf_page_chunk_size_for_run(const PdfRunProvider& provider, std::uint64_t page_count,
                                          const platform::Environment& env) {
  return pdf_page_chunk_size(provider_id_of(provider), page_count, env);
}

std::optional<std::string> normalize_auto_source_lang(std::optional<std::string> source_lang) {
  if (source_lang == "auto") return std::nullopt;
  return source_lang;
}

std::string default_source_lang(std::optional<std::string> source_lang) {
  return source_lang ? std::move(*source_lang) : std::string("en");
}

}  // namespace velmora::pdf_runs
