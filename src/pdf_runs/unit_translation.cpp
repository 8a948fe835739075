/*
 * Translates the units of a page window through the chosen model server and hands each finished
 * unit to the renderer as early as possible. Units with nothing to translate are forwarded first;
 * the others are cut into chunks and sent in batches, one request after another. After each answer
 * the translations are stored by chunk number, and units that have become complete are sent on.
 * Chat providers get a second chance when an answer was cut off, with smaller chunks. Any other
 * failure, or a stop request, ends the window with an error, though units already sent stay sent.
 */
#include "pdf_runs/unit_translation.h"

#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "pdf_runs/run_journal.h"
#include "pdf_runs/unit_chunks.h"
#include "platform/try.h"
#include "platform/unicode.h"
#include "rwkv_api/lightning_client.h"
#include "rwkv_providers/batch_planning.h"
#include "rwkv_providers/llama_cpp_chat.h"
#include "rwkv_providers/mobile_batch_chat.h"

namespace velmora::pdf_runs {
namespace {

constexpr std::string_view kCancelled = "PDF unit translation cancelled.";

// One round of split_retry: how small to cut, and the label its request is logged under.
struct SplitStep {
  ChunkLimits limits;
  std::string_view log_context;
};
// Tried in this order, the finer cut only if the first was cut off again. A chunk of cost 40 is
// within the first round's max of 44 and is sent whole once more; only the second round, with a
// max of 32, divides it.
constexpr SplitStep kSplitSteps[] = {
    {kFirstSplitRetryLimits, "pdf-unit-llama-split-retry"},
    {kFinalSplitRetryLimits, "pdf-unit-llama-final-split-retry"},
};

std::uint64_t chars_of(const std::vector<std::string>& texts) {
  std::uint64_t n = 0;
  // Counts characters and not bytes, so a Chinese character adds 1 and not 3.
  for (const std::string& t : texts) n += unicode::scalar_count(t);
  return n;
}

// Recognises an answer that hit the length limit by these marks in the error text. If the wording
// changed where the message is made, such answers would become plain failures and never reach the
// split retry.
bool is_cut(const std::string& message) {
  return message.find("truncated=true") != std::string::npos || message.find("stop_type=limit") != std::string::npos;
}

std::string count_mismatch(std::string_view what, std::size_t expected, std::size_t got) {
  return fmt::format("PDF unit {} count mismatch (expected {}, got {}).", what, expected, got);
}

// The chunk translations of a window and which are done, with the units already handed on.
struct WindowProgress {
  // Held by reference, like the sender below, so both must outlive the window.
  const std::vector<UnitText>& units;
  PreparedUnitChunks prepared;
  std::vector<std::string> translations;
  std::vector<bool> done;
  // Ids already handed on; collect_ready_units runs after every request and would otherwise send
  // the same unit again.
  std::set<std::string> sent;
  std::string_view target_lang;
  UnitSender& sender;

  void store(std::size_t index, std::string text) {
    translations[index] = std::move(text);
    done[index] = true;
  }

  // Sends every unit whose chunks are all translated, in unit order, each once.
  std::expected<void, std::string> collect_ready_units() {
    // Skips over an unfinished unit without stopping, so a later one that needs no chunks can go
    // out ahead of it.
    for (const auto& [unit_id, source] : units) {
      if (sent.contains(unit_id)) continue;
      auto it = prepared.pieces.find(unit_id);
      if (it == prepared.pieces.end()) return std::unexpected("missing prepared chunks for unit " + unit_id);
      // Only translate pieces can hold a unit back. One made of placeholders and verbatim text
      // stays ready from the start.
      bool ready = true;
      for (const UnitPiece& piece : it->second) {
        if (const auto* translate = std::get_if<TranslatePiece>(&piece)) {
          for (std::size_t index : translate->chunk_indices) {
            if (index >= done.size() || !done[index]) ready = false;
          }
        }
      }
      if (!ready) continue;
      VELMORA_TRY_ASSIGN(std::string text, assemble_unit_text(it->second, translations, target_lang));
      sent.insert(unit_id);
      VELMORA_TRY(forward_units_to_renderer(sender, {unit_id, std::move(text)}));
    }
    return {};
  }
};

WindowProgress start_window(const std::vector<UnitText>& units, bool chat_mode, std::string_view target_lang,
                            UnitSender& sender) {
  PreparedUnitChunks prepared = prepare_unit_chunks(units, chat_mode);
  // Read before the chunks are moved away. Both vectors get one slot per chunk, which store relies
  // on when it writes by index.
  const std::size_t n = prepared.chunks.size();
  return WindowProgress{
      units, std::move(prepared), std::vector<std::string>(n), std::vector<bool>(n, false), {}, target_lang, sender};
}

// Sends the chunks in groups of fixed size, with no retry: the first failed or miscounted answer
// ends the window.
std::expected<std::vector<TranslatedUnit>, std::string> translate_batch_completions(
    const std::vector<UnitText>& units, const BatchCompletionsProvider& provider, std::string_view source_lang,
    std::string_view target_lang, const std::atomic<bool>& stop, UnitSender& sender,
    pdf_pages::PdfChunkRequestStats& stats, const rwkv_api::EndpointGuards& guards) {
  WindowProgress window = start_window(units, false, target_lang, sender);
  // Sends the units without chunks. If no unit has any, the loop below never runs and this is the
  // only call that sends them.
  VELMORA_TRY(window.collect_ready_units());
  const auto& chunks = window.prepared.chunks;
  for (std::size_t begin = 0; begin < chunks.size(); begin += kBatchCompletionsChunksPerRequest) {
    // The only point where a stop takes effect here, so it can wait for as long as one request
    // lasts.
    if (stop.load()) return std::unexpected(std::string(kCancelled));
    const std::size_t end = std::min(chunks.size(), begin + kBatchCompletionsChunksPerRequest);
    std::vector<std::string> texts;
    for (std::size_t i = begin; i < end; ++i) texts.push_back(chunks[i].text);
    const auto started = std::chrono::steady_clock::now();
    rwkv_api::LightningCall call{.base_url = provider.base_url,
                                 .endpoint = provider.endpoint,
                                 .internal_token = provider.internal_token,
                                 .body_password = provider.body_password,
                                 .source_lang = source_lang,
                                 .target_lang = target_lang,
                                 .texts = texts,
                                 .timeout_ms = provider.timeout_ms,
                                 .log_context = std::string_view("pdf-unit-lightning"),
                                 .guards = guards};
    // No stop flag: a request once sent runs to its answer or its time-out.
    rwkv_api::RwkvApiResult result = rwkv_api::send_rwkv_api_batch(call);
    const std::uint64_t ms = elapsed_ms_since(started);
    const std::uint64_t input = chars_of(texts);
    if (!result.ok) {
      pdf_pages::record_chunk_request(stats, texts.size(), ms, input, 0, true);
      return std::unexpected(result.message);
    }
    const std::uint64_t output = chars_of(result.translations);
    // Answers are matched to texts by position alone, so with a different count none of them can
    // be assigned.
    if (result.translations.size() != texts.size()) {
      pdf_pages::record_chunk_request(stats, texts.size(), ms, input, output, true);
      return std::unexpected(count_mismatch("translation", texts.size(), result.translations.size()));
    }
    pdf_pages::record_chunk_request(stats, texts.size(), ms, input, output, false);
    for (std::size_t i = begin; i < end; ++i) window.store(i, std::move(result.translations[i - begin]));
    VELMORA_TRY(window.collect_ready_units());
  }
  // The units have gone out by now; the list is built again for the caller, which counts the blank
  // texts in it.
  return assemble_unit_translations(units, window.prepared, window.translations, target_lang);
}

// Every chunk of a cut batch on its own, cut smaller at each step.
std::expected<std::vector<std::string>, std::string> split_retry(
    const std::vector<std::string>& batch_texts, const PdfUnitChatProvider& provider, std::string_view source_lang,
    std::string_view target_lang, const std::atomic<bool>& stop, pdf_pages::PdfChunkRequestStats& stats,
    const platform::Environment& env, const rwkv_api::EndpointGuards& guards) {
  // Gets one joined translation per input chunk, so the caller can store the result just like a
  // normal answer.
  std::vector<std::string> out;
  for (const std::string& chunk : batch_texts) {
    std::string cut_message;
    std::optional<std::string> translation;
    for (const SplitStep& step : kSplitSteps) {
      if (stop.load()) return std::unexpected(std::string(kCancelled));
      // Each round cuts the original chunk afresh and not the pieces of the round before.
      std::vector<std::string> sub = chunk_unit_text(chunk, step.limits.target, step.limits.max);
      const auto started = std::chrono::steady_clock::now();
      rwkv_api::RwkvApiResult result =
          send_pdf_unit_request(provider, sub, source_lang, target_lang, step.log_context, stop, env, guards);
      const std::uint64_t ms = elapsed_ms_since(started);
      // Every attempt counts as a request of its own, so one batch of four chunks that was cut can
      // add up to eight more.
      pdf_pages::record_chunk_request(stats, sub.size(), ms, chars_of(sub),
                                      result.ok ? chars_of(result.translations) : 0, !result.ok);
      if (result.ok) {
        if (result.translations.size() != sub.size()) {
          return std::unexpected(count_mismatch("split retry", sub.size(), result.translations.size()));
        }
        // The sub-chunks become one text again, since the unit's pieces know only the number of
        // the original chunk.
        translation = join_chunk_translations(result.translations, target_lang);
        break;
      }
      // A smaller cut helps only against the length limit; any other error is passed on at once.
      if (!is_cut(result.message)) return std::unexpected(result.message);
      ++stats.truncated_count;
      cut_message = result.message;
    }
    // Both rounds were cut off, and the message of the last one is reported.
    if (!translation) return std::unexpected(cut_message);
    out.push_back(std::move(*translation));
  }
  return out;
}

std::expected<std::vector<TranslatedUnit>, std::string> translate_pdf_units_chat(
    const std::vector<UnitText>& units, std::string_view source_lang, std::string_view target_lang,
    const std::atomic<bool>& stop, UnitSender& sender, pdf_pages::PdfChunkRequestStats& stats, std::uint64_t batch_size,
    const PdfUnitChatProvider& provider, const platform::Environment& env, const rwkv_api::EndpointGuards& guards) {
  WindowProgress window = start_window(units, true, target_lang, sender);
  VELMORA_TRY(window.collect_ready_units());
  const auto& chunks = window.prepared.chunks;
  // A size of zero would keep the loop below from ever advancing.
  batch_size = std::max<std::uint64_t>(batch_size, 1);
  const std::string_view log_context =
      provider.kind == ChatKind::LlamaCpp ? std::string_view("pdf-unit-llama") : std::string_view("pdf-unit-mobile");
  for (std::size_t begin = 0; begin < chunks.size(); begin += batch_size) {
    // Checked between requests; the flag is also handed to the request itself, so unlike batch
    // completions a running call can see it.
    if (stop.load()) return std::unexpected(std::string(kCancelled));
    const std::size_t end = std::min<std::size_t>(chunks.size(), begin + batch_size);
    std::vector<std::string> texts;
    for (std::size_t i = begin; i < end; ++i) texts.push_back(chunks[i].text);
    const auto started = std::chrono::steady_clock::now();
    rwkv_api::RwkvApiResult result =
        send_pdf_unit_request(provider, texts, source_lang, target_lang, log_context, stop, env, guards);
    const std::uint64_t ms = elapsed_ms_since(started);
    pdf_pages::record_chunk_request(stats, texts.size(), ms, chars_of(texts),
                                    result.ok ? chars_of(result.translations) : 0, !result.ok);
    std::vector<std::string> translations;
    if (!result.ok) {
      // A cut answer is discarded for the whole batch, and all its chunks are translated again one
      // at a time.
      if (!is_cut(result.message)) return std::unexpected(result.message);
      ++stats.truncated_count;
      VELMORA_TRY_ASSIGN(translations,
                         split_retry(texts, provider, source_lang, target_lang, stop, stats, env, guards));
    } else if (result.translations.size() != texts.size()) {
      ++stats.failed_request_count;  // counted as ok a moment ago
      return std::unexpected(count_mismatch("translation", texts.size(), result.translations.size()));
    } else {
      translations = std::move(result.translations);
    }
    // With a batch size of 8, the second request begins at chunk 8, and its answer at position 3
    // belongs to chunk 11.
    for (std::size_t i = begin; i < end; ++i) window.store(i, std::move(translations[i - begin]));
    VELMORA_TRY(window.collect_ready_units());
  }
  return assemble_unit_translations(units, window.prepared, window.translations, target_lang);
}

// The largest size the server accepts; 8 when they cannot be read.
std::uint64_t batch_chat_size(std::string_view base_url, const platform::Environment& env) {
  auto sizes = rwkv_providers::query_supported_batch_sizes(base_url, env);
  if (!sizes || sizes->empty()) return 8;
  // The lower bound covers a server that lists nothing but 0.
  return std::max<std::uint64_t>(*std::max_element(sizes->begin(), sizes->end()), 1);
}

}  // namespace

// The single place where the two chat servers differ per request, shared by the first attempt and
// the split retry.
rwkv_api::RwkvApiResult send_pdf_unit_request(const PdfUnitChatProvider& provider,
                                              const std::vector<std::string>& texts, std::string_view source_lang,
                                              std::string_view target_lang, std::string_view log_context,
                                              const std::atomic<bool>& stop, const platform::Environment& env,
                                              const rwkv_api::EndpointGuards& guards) {
  if (provider.kind == ChatKind::LlamaCpp) {
    return rwkv_providers::translate_llama_cpp_texts(env, guards, provider.base_url, texts, source_lang, target_lang,
                                                     provider.timeout_ms, &stop, log_context);
  }
  // Takes no source language; the server learns the pair from set_chat_roles_for_pair, which
  // translate_pdf_units calls beforehand.
  return rwkv_providers::translate_batch_chat_texts(provider.base_url, texts, target_lang, provider.timeout_ms, &stop,
                                                    log_context, env, guards);
}

std::expected<void, std::string> forward_units_to_renderer(UnitSender& sender, TranslatedUnit unit) {
  // A refused send means nobody takes the units any more, and the error keeps further requests
  // from being made for nothing.
  if (!sender.send(std::move(unit))) {
    return std::unexpected("PDF renderer stopped receiving translated units before translation completed.");
  }
  return {};
}

std::expected<pdf_pages::PdfChunkRequestStats, std::string> translate_pdf_units(
    UnitSender sender, const std::atomic<bool>& stop, PdfRunProvider provider, std::string source_lang,
    std::string target_lang, std::vector<pdf_pages::PdfTranslationUnit> units, const platform::Environment& env,
    const rwkv_api::EndpointGuards& guards) {
  std::vector<UnitText> to_translate;
  for (pdf_pages::PdfTranslationUnit& unit : units) {
    // A unit marked for translation whose text is blank passes through as well: its page
    // must still render.
    if (!unit.requires_translation || unicode::is_blank(unit.source_text)) {
      // These go out with empty text before any request, so units do not arrive at the renderer in
      // page order.
      VELMORA_TRY(forward_units_to_renderer(sender, {unit.unit_id, ""}));
    } else {
      to_translate.emplace_back(unit.unit_id, std::move(unit.source_text));
    }
  }
  pdf_pages::PdfChunkRequestStats stats;
  // Returns with all counts at zero and without contacting the server.
  if (to_translate.empty()) return stats;

  std::expected<std::vector<TranslatedUnit>, std::string> finals;
  if (const auto* batch = std::get_if<BatchCompletionsProvider>(&provider)) {
    finals = translate_batch_completions(to_translate, *batch, source_lang, target_lang, stop, sender, stats, guards);
  } else if (const auto* llama = std::get_if<LlamaCppProvider>(&provider)) {
    // The number of texts per request follows the parallel setting: 16 when it is unset, and at
    // least 1.
    const std::uint64_t batch_size =
        std::max<std::uint64_t>(rwkv_providers::env_usize_or_default(env, "VELMORA_MANAGED_LLAMA_CPP_PARALLEL", 16), 1);
    finals = translate_pdf_units_chat(to_translate, source_lang, target_lang, stop, sender, stats, batch_size,
                                      {ChatKind::LlamaCpp, llama->base_url, llama->timeout_ms}, env, guards);
  } else {
    // The last alternative is assumed here: std::get would throw if the variant gained a fourth
    // kind with no branch above.
    const auto& chat = std::get<BatchChatProvider>(provider);
    // Must come before the first request, as the roles apply to all that follow. A failure ends
    // the run before any chunk is sent.
    VELMORA_TRY(rwkv_providers::set_chat_roles_for_pair(chat.base_url, chat.timeout_ms, source_lang, target_lang,
                                                        guards, &stop));
    finals = translate_pdf_units_chat(to_translate, source_lang, target_lang, stop, sender, stats,
                                      batch_chat_size(chat.base_url, env),
                                      {ChatKind::BatchChat, chat.base_url, chat.timeout_ms}, env, guards);
  }
  // The counts gathered so far are lost on failure, because the result carries either the
  // statistics or the message.
  if (!finals) return std::unexpected(std::move(finals).error());
  // Counts units that were sent to translation and came back blank; those passed through with
  // empty text are not in this list.
  stats.empty_output_count = static_cast<std::uint64_t>(
      std::count_if(finals->begin(), finals->end(), [](const TranslatedUnit& u) { return unicode::is_blank(u.text); }));
  return stats;
}

}  // namespace velmora::pdf_runs
