// pdf_run.h: the translation of the selected pages of one PDF job into one target language.
//
// The run opens the job once (folders, language key, source and page count), checks it, works
// out which pages still need work, takes the process-wide run slot and walks those pages in
// chunks: one engine call per chunk prepares the window, translates its units and renders each
// finished page, which the page-result handler commits and saves at once. After every chunk the
// run record is saved, and the page state, the translation file and the index where the chunk
// changed them, so a pause, a crash or a failure leaves a run that a later one continues. One
// asynchronous task; its only wait is the engine call.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/app_handle.h"
#include "commands/command_error.h"
#include "pdf_pages/cancel_state.h"
#include "pdf_pages/page_state.h"

namespace velmora::pdf_runs {

struct PdfTranslationRequest {
  std::string job_id;
  std::string page_selection;
  std::string target_lang;
  std::string rwkv_base_url;
  std::optional<std::string> provider_id;
  std::optional<std::string> provider_endpoint;
  std::optional<std::string> provider_internal_token;
  std::optional<std::string> provider_body_password;
  std::optional<std::string> source_lang;
  std::optional<std::uint64_t> timeout_ms;
  bool force = false;
};

// The page state after the run, or the failure: a stop or a pause is `cancelled`, a run refused
// because another holds the one slot `pdf-run-busy`. The slot is free again when it returns.
[[nodiscard]] std::expected<pdf_pages::PdfPageTranslationState, commands::CommandError> run_pdf_translation(
    commands::AppHandle& app, pdf_pages::PdfTranslationCancelState& slot, const PdfTranslationRequest& request);

// The selected pages, in order, less (unless forced) every page that is done.
[[nodiscard]] std::vector<std::uint32_t> pages_to_process(const std::vector<std::uint32_t>& selected, bool force,
                                                          const pdf_pages::PdfPageTranslationState& state);
// Done: Translated with an artefact, or with nothing to render ("no_text").
[[nodiscard]] bool page_is_done(const pdf_pages::PdfPageTranslation& page);

void emit_pdf_page_progress(commands::AppHandle& app, std::string_view job_id, std::string_view target_lang,
                            std::string_view run_id, std::uint32_t page_number,
                            const pdf_pages::Recorded<pdf_pages::PageStatus>& status);

}  // namespace velmora::pdf_runs
